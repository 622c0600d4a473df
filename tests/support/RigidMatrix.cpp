/*
 * Computes the expected placements of tests in plain double arithmetic, with row r, column c at
 * index 4 * r + c. Vectors are columns, so the right factor of a Product acts first. Rotation
 * fills in a copy of kIdentityMatrix, Translation is Rotation by a zero angle, and World chains a
 * motion's joint placements with Product. Sizes are not checked: a Matrix passed in must hold its
 * 16 numbers.
 */
#include "RigidMatrix.h"

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "KEPMotionFramework.h"

namespace kepmo_test {

const Matrix kIdentityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Matrix Product(const Matrix& a, const Matrix& b) {
  Matrix p(16, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) p[static_cast<size_t>(4 * r + c)] += a[static_cast<size_t>(4 * r + k)] * b[static_cast<size_t>(4 * k + c)];
  return p;
}

Matrix Rigid(Matrix m) {
  for (int c = 0; c < 3; ++c) {
    // Lengths are positive, so a mirrored matrix stays mirrored.
    const double len = std::sqrt(m[c] * m[c] + m[4 + c] * m[4 + c] + m[8 + c] * m[8 + c]);
    for (int r = 0; r < 3; ++r) m[static_cast<size_t>(4 * r + c)] /= len;
  }
  m[12] = m[13] = m[14] = 0.0;
  m[15] = 1.0;
  return m;
}

Matrix InverseRigid(const Matrix& m) {
  Matrix inv(16, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) inv[static_cast<size_t>(4 * r + c)] = m[static_cast<size_t>(4 * c + r)];
    double t = 0.0;
    // Column r of m against its translation, negated. A quarter turn about z with translation (1,
    // 2, 3) gives (-2, 1, -3).
    for (int k = 0; k < 3; ++k) t -= m[static_cast<size_t>(4 * k + r)] * m[static_cast<size_t>(4 * k + 3)];
    inv[static_cast<size_t>(4 * r + 3)] = t;
  }
  inv[15] = 1.0;
  return inv;
}

Matrix Rotation(int axis, double angle, double x, double y, double z) {
  Matrix m = kIdentityMatrix;
  const double c = std::cos(angle), s = std::sin(angle);
  // The two other axes in cyclic order, which fixes the signs: axis 1 gives a = 2 and b = 0, so -s
  // goes to row 2, column 0.
  const size_t a = static_cast<size_t>((axis + 1) % 3), b = static_cast<size_t>((axis + 2) % 3);
  m[4 * a + a] = c;
  m[4 * a + b] = -s;
  m[4 * b + a] = s;
  m[4 * b + b] = c;
  m[3] = x;
  m[7] = y;
  m[11] = z;
  return m;
}

std::string Matrix16(const Matrix& m, double scale) {
  std::string text;
  char number[40];
  for (size_t row = 0; row < 3; ++row) {
    for (size_t c = 0; c < 3; ++c) {
      std::snprintf(number, sizeof number, "%.17g ", m[4 * row + c] * scale);
      text += number;
    }
    std::snprintf(number, sizeof number, "%.17g ", m[4 * row + 3]);
    text += number;
  }
  return text + "0 0 0 1";
}

Matrix Translation(double x, double y, double z) { return Rotation(0, 0.0, x, y, z); }

Matrix World(KEPMOBasicMotion* motion, int frame, int joint) {
  const KEPMOSkeletonDescription* d = motion->GetSkeletonDescription();
  Matrix m = kIdentityMatrix;
  for (const KEPMOSkeletonJointDescription* j = d->GetJoint(joint); j; j = j->GetParent()) {
    KEPCDSTransformation t;
    EXPECT_TRUE(motion->GetPlacement(frame, j->GetIndex(), t));
    Matrix local = kIdentityMatrix;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) local[static_cast<size_t>(4 * r + c)] = t.GetMatrix()(r, c);
      local[static_cast<size_t>(4 * r + 3)] = t.GetVector()[r];
    }
    // The walk goes upwards, so each parent multiplies from the left: a hand below an arm ends as
    // arm · hand.
    m = Product(local, m);
  }
  return m;
}

}  // namespace kepmo_test
