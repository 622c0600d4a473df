// Rigid placements as 16 numbers, row-major (rotation in rows and columns 0-2, translation in
// column 3, last row 0 0 0 1), for the expected values of tests: composition, inversion, the
// rigid part of a scaled matrix, and the text of a matrix in a document.
#ifndef KEPMO_RIGID_MATRIX_H
#define KEPMO_RIGID_MATRIX_H

#include <string>
#include <vector>

class KEPMOBasicMotion;

namespace kepmo_test {

typedef std::vector<double> Matrix;  // 16 numbers, row-major

extern const Matrix kIdentityMatrix;

// a · b, the full 4x4 product.
Matrix Product(const Matrix& a, const Matrix& b);

// A matrix as the import keeps it: its first three columns divided by their lengths (the
// scale dropped), last row 0 0 0 1.
Matrix Rigid(Matrix m);

// Inverse of a rigid matrix: transposed rotation, rotated negated translation.
Matrix InverseRigid(const Matrix& m);

// A rotation by angle (radians) about axis 0, 1 or 2 (x, y, z), then the translation (x, y, z).
Matrix Rotation(int axis, double angle, double x, double y, double z);

// The translation (x, y, z) without rotation.
Matrix Translation(double x, double y, double z);

// The world placement of joint `joint` in frame `frame` of a motion: the motion's placements
// composed down the hierarchy (a failing expectation for a joint without a placement).
Matrix World(KEPMOBasicMotion* motion, int frame, int joint);

// Row-major text of the 16 numbers ("%.17g", space-separated), the rotation part scaled by
// `scale`.
std::string Matrix16(const Matrix& m, double scale = 1.0);

}  // namespace kepmo_test

#endif
