// KEPMO4x4Matrix: a 4x4 matrix of doubles, row-major (element (r, c) is value 4r + c), as COLLADA
// lists them. A rigid placement keeps its translation in column 3. A new matrix is the identity.
#ifndef KEPMO_4X4_MATRIX_H
#define KEPMO_4X4_MATRIX_H

#include "../../HostInterfaces/KEPMaths.h"

struct KEPMO4x4Matrix {
  double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  double& operator()(int r, int c) { return m[4 * r + c]; }
  double operator()(int r, int c) const { return m[4 * r + c]; }

  // P = a · b
  static KEPMO4x4Matrix Product(const KEPMO4x4Matrix& a, const KEPMO4x4Matrix& b) {
    KEPMO4x4Matrix p;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        double s = 0.0;
        for (int k = 0; k < 4; ++k) s += a(r, k) * b(k, c);
        p(r, c) = s;
      }
    return p;
  }

  // Splits the matrix into a rigid transformation and the scale of each of its first three
  // columns: each column is divided by its length. Row 3 is not read.
  // A column of zero (or non-finite) length has no direction, so such a matrix has no rotation
  // to speak of: it gives the identity rotation, rather than the non-finite values the division
  // would make. Its translation is kept and the scale still reports each column's length.
  void Split(KEPCDSTransformation& t, KEPCDS3Vector& scale) const {
    bool degenerate = false;
    for (int c = 0; c < 3; ++c) {
      scale[c] = KEPCDS3Vector((*this)(0, c), (*this)(1, c), (*this)(2, c)).Norm();
      // The comparison is also false for NaN.
      if (!(scale[c] > 0.0 && scale[c] <= 1.7976931348623157e308)) degenerate = true;
    }
    KEPCDS3x3Matrix& r = t.GetMatrix();
    r = KEPCDS3x3Matrix();
    if (!degenerate) {
      for (int c = 0; c < 3; ++c) {
        const double inv = 1.0 / scale[c];
        for (int row = 0; row < 3; ++row) r(row, c) = (*this)(row, c) * inv;
      }
    }
    t.GetVector() = KEPCDS3Vector((*this)(0, 3), (*this)(1, 3), (*this)(2, 3));
  }

  // The matrix of a transformation: rotation in rows and columns 0-2, translation in column 3,
  // row 3 = (0, 0, 0, 1).
  static KEPMO4x4Matrix Compose(const KEPCDSTransformation& t) {
    KEPMO4x4Matrix m;
    const KEPCDS3x3Matrix& r = t.GetMatrix();
    for (int row = 0; row < 3; ++row) {
      for (int c = 0; c < 3; ++c) m(row, c) = r(row, c);
      m(row, 3) = t.GetVector()[row];
    }
    return m;
  }
};

#endif
