// Host maths: 3-vectors, 3x3 matrices, rigid transformations and quaternions.
//
// A KEPCDSTransformation is a 3x3 matrix M (row-major) and a translation t; applied to a point
// p it gives M·p + t. The default transformation is the identity.
#ifndef KEP_MATHS_H
#define KEP_MATHS_H

#include <cmath>

#include "KEPSystemTypes.h"

class KEP_HOST_API KEPCDS3Vector {
 public:
  KEPCDS3Vector() = default;
  KEPCDS3Vector(double x, double y, double z) : m_v{x, y, z} {}
  double& operator[](int i) { return m_v[i]; }
  double operator[](int i) const { return m_v[i]; }
  double X() const { return m_v[0]; }
  double Y() const { return m_v[1]; }
  double Z() const { return m_v[2]; }
  // Euclidean length.
  double Norm() const;
  KEPCDS3Vector operator+(const KEPCDS3Vector& o) const {
    return KEPCDS3Vector(m_v[0] + o.m_v[0], m_v[1] + o.m_v[1], m_v[2] + o.m_v[2]);
  }

 private:
  double m_v[3] = {0.0, 0.0, 0.0};
};

class KEP_HOST_API KEPCDS3x3Matrix {
 public:
  // The identity.
  KEPCDS3x3Matrix() = default;
  double& operator()(int r, int c) { return m_m[r][c]; }
  double operator()(int r, int c) const { return m_m[r][c]; }
  // this = m · this
  void MultFromLeftBy(const KEPCDS3x3Matrix& m);
  KEPCDS3x3Matrix operator*(const KEPCDS3x3Matrix& o) const;
  double Determinant() const;
  // The inverse into `out`; false, with the identity in `out`, when the matrix is singular (or
  // its inverse is not finite). This matrix is not changed.
  bool Invert(KEPCDS3x3Matrix& out) const;

 private:
  double m_m[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
};

KEP_HOST_API KEPCDS3Vector operator*(const KEPCDS3x3Matrix& m, const KEPCDS3Vector& v);

class KEP_HOST_API KEPCDSTransformation {
 public:
  KEPCDSTransformation() = default;
  KEPCDSTransformation(const KEPCDS3x3Matrix& m, const KEPCDS3Vector& t) : m_matrix(m), m_vector(t) {}
  KEPCDS3x3Matrix& GetMatrix() { return m_matrix; }
  const KEPCDS3x3Matrix& GetMatrix() const { return m_matrix; }
  KEPCDS3Vector& GetVector() { return m_vector; }
  const KEPCDS3Vector& GetVector() const { return m_vector; }
  void SetMatrix(const KEPCDS3x3Matrix& m) { m_matrix = m; }
  void SetVector(const KEPCDS3Vector& v) { m_vector = v; }
  // out = this^-1 (general 3x3 inverse: M^-1 and -M^-1·t). A singular matrix gives the
  // identity matrix in `out` with translation -t.
  void Inverse(KEPCDSTransformation& out) const;
  // this ∘ o: apply o first, then this.
  KEPCDSTransformation operator*(const KEPCDSTransformation& o) const;

 private:
  KEPCDS3x3Matrix m_matrix;
  KEPCDS3Vector m_vector;
};

// True when every entry of the matrix and of the translation is finite.
inline bool IsFinite(const KEPCDSTransformation& t) {
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(t.GetVector()[r])) return false;
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(t.GetMatrix()(r, c))) return false;
  }
  return true;
}

// A rotation quaternion, components in the order (w, x, y, z).
class KEP_HOST_API KEPCDSQuaternion {
 public:
  KEPCDSQuaternion(double w = 1.0, double x = 0.0, double y = 0.0, double z = 0.0) : m_q{w, x, y, z} {}
  // The quaternion of a rotation matrix, with w >= 0 (Shepperd's form of the trace method,
  // accurate at half turns too). A matrix that is not orthonormal gives the quaternion of its
  // nearest rotation as far as that method finds it; a matrix with non-finite entries (or no
  // rotation part at all, as the zero matrix) gives the identity quaternion.
  void ImportMatrix(const KEPCDS3x3Matrix& rotation);
  // Four doubles (w, x, y, z). With `normalized` true the quaternion is scaled to unit length.
  void Get(double q[4], bool normalized) const;
  void Set(const double q[4]) {
    for (int i = 0; i < 4; ++i) m_q[i] = q[i];
  }
  // The rotation matrix of the (normalised) quaternion.
  void ExportMatrix(KEPCDS3x3Matrix& rotation) const;

 private:
  double m_q[4];
};

#endif
