// Host maths: matrix products, inverses, composition of rigid transformations and the
// matrix <-> quaternion conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KEPMaths.h"

namespace {

const double kPi = 3.14159265358979323846;

// Values are read row by row: v[5] lands in row 1, column 2.
KEPCDS3x3Matrix M(const double (&v)[9]) {
  KEPCDS3x3Matrix m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = v[i];
  return m;
}

// A tolerance of 0 demands equal values, though 0 and -0 still match.
void ExpectMatrixNear(const KEPCDS3x3Matrix& a, const KEPCDS3x3Matrix& b, double tol) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "(" << r << "," << c << ")";
  }
}

void ExpectVectorNear(const KEPCDS3Vector& a, const KEPCDS3Vector& b, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "[" << i << "]";
}

// The matrix acts first and the vector is added afterwards, so the vector itself is neither
// rotated nor scaled.
KEPCDS3Vector Apply(const KEPCDSTransformation& t, const KEPCDS3Vector& p) {
  return t.GetMatrix() * p + t.GetVector();
}

// A rotation by angle about a unit axis, written out with Rodrigues' formula so that it does
// not depend on the quaternion code under test.
KEPCDS3x3Matrix Rotation(double ax, double ay, double az, double angle) {
  // Dividing by the length lets callers pass an axis of any length except zero, which would divide
  // by zero.
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double x = ax / n, y = ay / n, z = az / n;
  const double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
  return M({c + x * x * k, x * y * k - z * s, x * z * k + y * s,  //
            y * x * k + z * s, c + y * y * k, y * z * k - x * s,  //
            z * x * k - y * s, z * y * k + x * s, c + z * z * k});
}

TEST(KEPMaths, NormAndMatrixVectorProduct) {
  EXPECT_DOUBLE_EQ(KEPCDS3Vector(3, 4, 12).Norm(), 13.0);
  EXPECT_DOUBLE_EQ(KEPCDS3Vector().Norm(), 0.0);
  const KEPCDS3x3Matrix m = M({1, 2, 3, 4, 5, 6, 7, 8, 10});
  // First entry: 1*1 + 2*(-1) + 3*2 = 5. Small integers keep the arithmetic exact, hence tolerance
  // 0.
  ExpectVectorNear(m * KEPCDS3Vector(1, -1, 2), KEPCDS3Vector(5, 11, 19), 0);
}

TEST(KEPMaths, MultFromLeftByPutsTheArgumentOnTheLeft) {
  // a is a quarter turn about z. On the left it acts on the rows of b, on the right on its
  // columns, so the two orders give different matrices.
  const KEPCDS3x3Matrix a = M({0, -1, 0, 1, 0, 0, 0, 0, 1});
  const KEPCDS3x3Matrix b = M({2, 0, 0, 0, 3, 1, 0, 0, 1});
  KEPCDS3x3Matrix m = b;
  m.MultFromLeftBy(a);  // a · b
  ExpectMatrixNear(m, M({0, -3, -1, 2, 0, 0, 0, 0, 1}), 0);
  ExpectMatrixNear(a * b, m, 0);
  ExpectMatrixNear(b * a, M({0, -2, 0, 3, 0, 1, 0, 0, 1}), 0);
}

TEST(KEPMaths, GeneralInverse) {
  const KEPCDS3x3Matrix m = M({2, 1, 0, 0.5, 3, -1, 4, 0, 0.25});
  KEPCDS3x3Matrix inv;
  ASSERT_TRUE(m.Invert(inv));
  ExpectMatrixNear(m * inv, KEPCDS3x3Matrix(), 1e-14);
  ExpectMatrixNear(inv * m, KEPCDS3x3Matrix(), 1e-14);
  // Expansion along the first row: 1.5 - 4.125 = -2.625.
  EXPECT_NEAR(m.Determinant(), 2 * 0.75 - 1 * (0.125 + 4), 1e-15);

  // Starts as a non-identity matrix, so the check below proves that a refused inversion overwrites
  // its output with the identity.
  KEPCDS3x3Matrix out = m;
  // The second row is twice the first, so the determinant is 0.
  EXPECT_FALSE(M({1, 2, 3, 2, 4, 6, 0, 0, 1}).Invert(out));
  ExpectMatrixNear(out, KEPCDS3x3Matrix(), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(M({nan, 0, 0, 0, 1, 0, 0, 0, 1}).Invert(out));
  EXPECT_FALSE(M({1e-200, 0, 0, 0, 1e-200, 0, 0, 0, 1e-200}).Invert(out));  // det underflows to 0
}

TEST(KEPMaths, TransformationInverseAndComposition) {
  // A non-rigid placement (scale and shear) so that a transpose would not pass for the inverse.
  const KEPCDSTransformation a(M({1, 0.5, 0, 0, 2, 0, 0, 0, 3}), KEPCDS3Vector(1, 2, 3));
  const KEPCDSTransformation b(Rotation(1, 2, 3, 0.7), KEPCDS3Vector(-4, 0.5, 2));
  const KEPCDS3Vector p(0.3, -1.2, 5.0);

  ExpectVectorNear(Apply(a * b, p), Apply(a, Apply(b, p)), 1e-13);  // b first, then a

  KEPCDSTransformation inv;
  a.Inverse(inv);
  ExpectVectorNear(Apply(inv, Apply(a, p)), p, 1e-13);
  const KEPCDSTransformation id = a * inv;
  ExpectMatrixNear(id.GetMatrix(), KEPCDS3x3Matrix(), 1e-14);
  ExpectVectorNear(id.GetVector(), KEPCDS3Vector(), 1e-14);

  // The zero first row cannot be inverted. The identity then stands in for the inverse matrix, and
  // the vector is simply negated.
  KEPCDSTransformation singular(M({0, 0, 0, 0, 1, 0, 0, 0, 1}), KEPCDS3Vector(1, -2, 3));
  // inv still holds the inverse of a here, so both of its parts must be rewritten for the checks
  // to pass.
  singular.Inverse(inv);
  ExpectMatrixNear(inv.GetMatrix(), KEPCDS3x3Matrix(), 0);
  ExpectVectorNear(inv.GetVector(), KEPCDS3Vector(-1, 2, -3), 0);

  const KEPCDSTransformation identity;
  ExpectVectorNear(Apply(identity, p), p, 0);
}

// Each of the twelve numbers alone, made infinite or NaN, makes the transformation not finite.
TEST(KEPMaths, IsFiniteLooksAtEveryEntry) {
  const KEPCDSTransformation base(M({1, 0.5, 0, 0, 2, 0, 0, 0, 3}), KEPCDS3Vector(1, 2, 3));
  EXPECT_TRUE(IsFinite(base));
  EXPECT_TRUE(IsFinite(KEPCDSTransformation()));
  // Large entries are still finite. A test that squared the entries or summed their magnitudes
  // would overflow here and wrongly refuse them.
  EXPECT_TRUE(IsFinite(KEPCDSTransformation(M({1e308, 0, 0, 0, 1, 0, 0, 0, 1}), KEPCDS3Vector(-1e308, 0, 0))));
  for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    for (int i = 0; i < 12; ++i) {
      // A fresh copy each time leaves exactly one bad entry; indices 9 to 11 are the vector, so 10
      // is its second component.
      KEPCDSTransformation t = base;
      if (i < 9)
        t.GetMatrix()(i / 3, i % 3) = bad;
      else
        t.GetVector()[i - 9] = bad;
      EXPECT_FALSE(IsFinite(t)) << "entry " << i << " = " << bad;
    }
  }
}

struct RotationCase {
  double ax, ay, az, degrees;
};

class RigidRoundTrip : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RigidRoundTrip, MatrixToQuaternionToMatrix) {
  const RotationCase c = GetParam();
  const double angle = c.degrees * kPi / 180.0;
  const KEPCDS3x3Matrix r = Rotation(c.ax, c.ay, c.az, angle);

  KEPCDSQuaternion q;
  q.ImportMatrix(r);
  double v[4];
  q.Get(v, true);
  EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3], 1.0, 1e-15);

  // Against the axis-angle quaternion, up to its sign.
  const double n = std::sqrt(c.ax * c.ax + c.ay * c.ay + c.az * c.az);
  const double e[4] = {std::cos(angle / 2), std::sin(angle / 2) * c.ax / n, std::sin(angle / 2) * c.ay / n,
                       std::sin(angle / 2) * c.az / n};
  // q and -q describe the same rotation. The dot product picks the sign, because at 180 degrees
  // the scalar part is about 0 and its own sign says nothing.
  const double sign = (v[0] * e[0] + v[1] * e[1] + v[2] * e[2] + v[3] * e[3]) < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], sign * e[i], 1e-12) << i;

  KEPCDS3x3Matrix back;
  // Rebuilding from the four numbers, rather than exporting q, also checks that Get and the
  // constructor agree on their order, scalar first.
  KEPCDSQuaternion(v[0], v[1], v[2], v[3]).ExportMatrix(back);
  ExpectMatrixNear(back, r, 1e-12);
}

// At 180 degrees the trace is -1 and the scalar part vanishes, so the axis must come from the
// other entries; the different axes make different components the largest. At 271 degrees the half
// angle is 135.5, whose cosine is negative, which exercises the sign choice.
INSTANTIATE_TEST_SUITE_P(Rotations, RigidRoundTrip,
                         ::testing::Values(RotationCase{1, 0, 0, 0}, RotationCase{1, 0, 0, 90},
                                           RotationCase{0, 1, 0, 90}, RotationCase{0, 0, 1, -90},
                                           RotationCase{1, 0, 0, 180}, RotationCase{0, 1, 0, 180},
                                           RotationCase{0, 0, 1, 180}, RotationCase{1, 1, 0, 180},
                                           RotationCase{1, 1, 1, 180}, RotationCase{-1, 2, 0.5, 180},
                                           RotationCase{0, 0, 1, 179.9999999}, RotationCase{1, 2, 3, 37},
                                           RotationCase{-3, 1, 2, 271}, RotationCase{0.2, -0.1, 1, 1e-7}));

TEST(KEPMaths, QuaternionEdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  // Starts away from the identity, so the import of a non-finite matrix must visibly reset it to
  // (1, 0, 0, 0).
  KEPCDSQuaternion q(0.5, 0.5, 0.5, 0.5);
  q.ImportMatrix(M({inf, 0, 0, 0, 1, 0, 0, 0, 1}));
  double v[4];
  q.Get(v, false);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1] + v[2] + v[3], 0.0);

  KEPCDSQuaternion raw(2, 0, 0, 0);
  // With false the stored numbers come back as they are; with true they are divided by the length,
  // here 2.
  raw.Get(v, false);
  EXPECT_EQ(v[0], 2.0);
  raw.Get(v, true);
  EXPECT_EQ(v[0], 1.0);

  // A zero quaternion has no length to divide by, so both Get with true and ExportMatrix answer
  // with the identity.
  KEPCDSQuaternion zero(0, 0, 0, 0);
  zero.Get(v, true);
  EXPECT_EQ(v[0], 1.0);
  // Filled with nines so that any entry the export failed to write would show.
  KEPCDS3x3Matrix m = M({9, 9, 9, 9, 9, 9, 9, 9, 9});
  zero.ExportMatrix(m);
  ExpectMatrixNear(m, KEPCDS3x3Matrix(), 0);

  // A scaled rotation gives the rotation's quaternion.
  KEPCDS3x3Matrix scaled = Rotation(0, 0, 1, kPi / 2);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scaled(r, c) *= 1.0 + 1e-9;
  }
  KEPCDSQuaternion s;
  s.ImportMatrix(scaled);
  s.Get(v, true);
  // A quarter turn about z has cos 45 and sin 45 degrees as its scalar and z parts. The tolerance
  // is wider than the 1e-9 scaling.
  EXPECT_NEAR(v[0], std::sqrt(0.5), 1e-8);
  EXPECT_NEAR(v[3], std::sqrt(0.5), 1e-8);
}

}  // namespace
