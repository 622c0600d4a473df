// Host maths: vectors, 3x3 matrices, rigid transformations and quaternions.
#include "KEPMaths.h"

#include <cmath>

double KEPCDS3Vector::Norm() const { return std::sqrt(m_v[0] * m_v[0] + m_v[1] * m_v[1] + m_v[2] * m_v[2]); }

KEPCDS3x3Matrix KEPCDS3x3Matrix::operator*(const KEPCDS3x3Matrix& o) const {
  KEPCDS3x3Matrix r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r.m_m[i][j] = m_m[i][0] * o.m_m[0][j] + m_m[i][1] * o.m_m[1][j] + m_m[i][2] * o.m_m[2][j];
    }
  }
  return r;
}

void KEPCDS3x3Matrix::MultFromLeftBy(const KEPCDS3x3Matrix& m) { *this = m * *this; }

double KEPCDS3x3Matrix::Determinant() const {
  return m_m[0][0] * (m_m[1][1] * m_m[2][2] - m_m[1][2] * m_m[2][1]) -
         m_m[0][1] * (m_m[1][0] * m_m[2][2] - m_m[1][2] * m_m[2][0]) +
         m_m[0][2] * (m_m[1][0] * m_m[2][1] - m_m[1][1] * m_m[2][0]);
}

bool KEPCDS3x3Matrix::Invert(KEPCDS3x3Matrix& out) const {
  const double det = Determinant();
  if (det == 0.0 || !std::isfinite(det)) {
    out = KEPCDS3x3Matrix();
    return false;
  }
  const double (&a)[3][3] = m_m;
  KEPCDS3x3Matrix r;
  // The adjugate (transposed cofactors) over the determinant.
  r.m_m[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
  r.m_m[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
  r.m_m[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
  r.m_m[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
  r.m_m[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
  r.m_m[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
  r.m_m[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
  r.m_m[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
  r.m_m[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
  // A determinant that is tiny but not zero can still overflow the entries.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(r.m_m[i][j])) {
        out = KEPCDS3x3Matrix();
        return false;
      }
    }
  }
  out = r;
  return true;
}

KEPCDS3Vector operator*(const KEPCDS3x3Matrix& m, const KEPCDS3Vector& v) {
  return KEPCDS3Vector(m(0, 0) * v[0] + m(0, 1) * v[1] + m(0, 2) * v[2],
                       m(1, 0) * v[0] + m(1, 1) * v[1] + m(1, 2) * v[2],
                       m(2, 0) * v[0] + m(2, 1) * v[1] + m(2, 2) * v[2]);
}

void KEPCDSTransformation::Inverse(KEPCDSTransformation& out) const {
  KEPCDS3x3Matrix inverse;
  if (!m_matrix.Invert(inverse)) {
    out = KEPCDSTransformation(KEPCDS3x3Matrix(), KEPCDS3Vector(-m_vector[0], -m_vector[1], -m_vector[2]));
    return;
  }
  const KEPCDS3Vector t = inverse * m_vector;
  out = KEPCDSTransformation(inverse, KEPCDS3Vector(-t[0], -t[1], -t[2]));
}

KEPCDSTransformation KEPCDSTransformation::operator*(const KEPCDSTransformation& o) const {
  // (this ∘ o)(p) = M·(Mo·p + to) + t
  return KEPCDSTransformation(m_matrix * o.m_matrix, m_matrix * o.m_vector + m_vector);
}

void KEPCDSQuaternion::ImportMatrix(const KEPCDS3x3Matrix& r) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(r(i, j))) {
        m_q[0] = 1.0;
        m_q[1] = m_q[2] = m_q[3] = 0.0;
        return;
      }
    }
  }
  // Shepperd: of 4w², 4x², 4y², 4z² (each from the trace and one diagonal entry) take the
  // largest, so that the one square root and the divisions by it stay well conditioned even at
  // half turns, where the trace alone loses every digit.
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  const double candidates[4] = {1.0 + trace, 1.0 + r(0, 0) - r(1, 1) - r(2, 2),
                                1.0 - r(0, 0) + r(1, 1) - r(2, 2), 1.0 - r(0, 0) - r(1, 1) + r(2, 2)};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (candidates[i] > candidates[best]) best = i;
  }
  if (!(candidates[best] > 0.0)) {
    // Only a degenerate (e.g. zero) matrix gets here: it has no nearest rotation to speak of.
    m_q[0] = 1.0;
    m_q[1] = m_q[2] = m_q[3] = 0.0;
    return;
  }
  const double s = 2.0 * std::sqrt(candidates[best]);  // 4 times the chosen component
  double w, x, y, z;
  switch (best) {
    case 0:
      w = s / 4.0;
      x = (r(2, 1) - r(1, 2)) / s;
      y = (r(0, 2) - r(2, 0)) / s;
      z = (r(1, 0) - r(0, 1)) / s;
      break;
    case 1:
      x = s / 4.0;
      w = (r(2, 1) - r(1, 2)) / s;
      y = (r(0, 1) + r(1, 0)) / s;
      z = (r(0, 2) + r(2, 0)) / s;
      break;
    case 2:
      y = s / 4.0;
      w = (r(0, 2) - r(2, 0)) / s;
      x = (r(0, 1) + r(1, 0)) / s;
      z = (r(1, 2) + r(2, 1)) / s;
      break;
    default:
      z = s / 4.0;
      w = (r(1, 0) - r(0, 1)) / s;
      x = (r(0, 2) + r(2, 0)) / s;
      y = (r(1, 2) + r(2, 1)) / s;
      break;
  }
  // One hemisphere for every rotation: w >= 0.
  if (w < 0.0) {
    w = -w;
    x = -x;
    y = -y;
    z = -z;
  }
  m_q[0] = w;
  m_q[1] = x;
  m_q[2] = y;
  m_q[3] = z;
}

void KEPCDSQuaternion::Get(double q[4], bool normalized) const {
  if (!normalized) {
    for (int i = 0; i < 4; ++i) q[i] = m_q[i];
    return;
  }
  const double n = std::sqrt(m_q[0] * m_q[0] + m_q[1] * m_q[1] + m_q[2] * m_q[2] + m_q[3] * m_q[3]);
  if (!(n > 0.0) || !std::isfinite(n)) {
    // No direction to keep: the identity is the one rotation a zero quaternion can mean.
    q[0] = 1.0;
    q[1] = q[2] = q[3] = 0.0;
    return;
  }
  for (int i = 0; i < 4; ++i) q[i] = m_q[i] / n;
}

void KEPCDSQuaternion::ExportMatrix(KEPCDS3x3Matrix& r) const {
  double q[4];
  Get(q, true);
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  r(0, 0) = 1.0 - 2.0 * (y * y + z * z);
  r(0, 1) = 2.0 * (x * y - w * z);
  r(0, 2) = 2.0 * (x * z + w * y);
  r(1, 0) = 2.0 * (x * y + w * z);
  r(1, 1) = 1.0 - 2.0 * (x * x + z * z);
  r(1, 2) = 2.0 * (y * z - w * x);
  r(2, 0) = 2.0 * (x * z - w * y);
  r(2, 1) = 2.0 * (y * z + w * x);
  r(2, 2) = 1.0 - 2.0 * (x * x + y * y);
}
