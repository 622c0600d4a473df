// The maths of the extended import's animations, apart from any document: channel target
// addresses, the interpolation of keys (LINEAR, STEP, BEZIER, HERMITE and decomposed matrices),
// the evaluation of a curve over rising times with a moving cursor, and the frame rules.
#ifndef KEPMO_COLLADA_EXTENDED_CURVES_H
#define KEPMO_COLLADA_EXTENDED_CURVES_H

#include <cstddef>
#include <string>

#include "KEPMOColladaExtended.h"

namespace kepmo {
namespace detail {

// ---- Target addresses ---------------------------------------------------------------------

// A channel target of COLLADA 1.4.1 addressing, taken apart: "id/sid", "id/sid.MEMBER",
// "id/sid(i)" or "id/sid(i)(j)".
struct TargetAddress {
  std::string nodeId;  // before the first "/"
  std::string sid;     // after it, up to the member or the first index
  std::string member;  // after ".", empty when there is none
  int indexCount = 0;  // 0, 1 or 2 indices
  int index[2] = {0, 0};
};

// Splits a target. False for a text that is not of one of the forms above (no "/", an empty
// id or sid, an index that is not a non-negative integer, more than two indices, a member and
// indices together, anything after the indices).
bool ParseTargetAddress(const std::string& target, TargetAddress& address);

// The values of a transformation step of `kind` that an address selects, as the first value
// and their number (the whole step: all of its values). Members: X, Y, Z of translate and
// scale; X, Y, Z, ANGLE of rotate (axis, then angle); none of the others. One index: the
// index-th value of the step as the document lists it (for a matrix, row-major); two indices,
// only of a matrix: (column)(row), the value 4 * row + column. False when the address selects
// nothing of such a step.
bool SelectStepValues(StepKind kind, const TargetAddress& address, int& first, int& width);

// ---- Interpolation --------------------------------------------------------------------------

enum class Interpolation : unsigned char { Linear, Step, Bezier, Hermite };

// The interpolation a Name_array token names; false for a name this import does not read.
bool InterpolationOfName(const char* name, size_t length, Interpolation& kind);

// One channel's keys, as views into arrays that the caller keeps.
struct Curve {
  int keyCount = 0;
  int width = 1;                         // numbers per key value
  const double* times = nullptr;         // keyCount times, not decreasing
  const double* values = nullptr;        // keyCount * width
  const unsigned char* kinds = nullptr;  // keyCount Interpolation values; null: all LINEAR
  // The tangents of BEZIER and HERMITE keys, tangentWidth numbers per key: (time, value) for
  // each value (2 * width), or values only (width). 0: none given.
  int tangentWidth = 0;
  const double* inTangents = nullptr;
  const double* outTangents = nullptr;
  // The 16 values are one 4x4 matrix (row-major): between keys it is interpolated decomposed.
  bool matrix = false;
};

// A cursor over a curve: its values at times that do not decrease from one call to the next,
// each found from the segment of the call before (evaluating F rising times costs keys + F
// steps of the cursor in all).
//
// Before the first key the first key's values hold, after the last key the last one's. Between
// keys k and k + 1 the interpolation of key k applies, over s = (t - t_k) / (t_k+1 - t_k):
//   STEP     key k's values.
//   LINEAR   (1 - s) v_k + s v_k+1.
//   BEZIER   the cubic through (t_k, v_k), key k's OUT_TANGENT, key k+1's IN_TANGENT and
//            (t_k+1, v_k+1) as 2-D control points (time, value), the time of the curve solved
//            for t. Tangents of values only (older exporters write them so) are taken as the
//            values of control points at one third and two thirds of the segment's time.
//   HERMITE  the cubic Hermite curve of COLLADA 1.4.1 with tangents T_k (key k's OUT_TANGENT)
//            and T_k+1 (key k+1's IN_TANGENT) over s, that is the Bezier curve of control points
//            P_k + T_k / 3 and P_k+1 - T_k+1 / 3; tangents of values only are derivatives of the
//            value over s (the time then runs linearly over the segment).
//   The time of a control point is kept within the segment (as animation programs keep it), so
//   that the curve gives one value at each time.
// A matrix curve holds at STEP keys; any other key interpolates the keys' decomposed parts:
// translation (and the bottom row) and the rest of the rotation (scale, shear) linearly, the
// rotation by slerp (tangents are not used). At a key's time the key's values come as they
// stand.
class CurveCursor {
 public:
  explicit CurveCursor(const Curve& curve) : m_curve(curve) {}
  void Evaluate(double t, double* out);

 private:
  void MatrixBetween(int segment, double s, double* out);
  const Curve& m_curve;
  int m_segment = 0;  // the last key at or before the time of the last call
  // The decomposed ends of the matrix segment m_decomposed.
  int m_decomposed = -1;
  double m_q[2][4] = {};
  Matrix3 m_rest[2];
};

// The matrix between two 4x4 matrices (row-major) at s in [0, 1], as CurveCursor interpolates
// matrix keys.
void InterpolateMatrix(const double a[16], const double b[16], double s, double out[16]);

// ---- Frames ---------------------------------------------------------------------------------

// The most frames a sampled motion may have (about nine hours at 30 per second).
constexpr int kMaxSampledFrames = 1000000;

// The rate of evenly spaced key times: (count - 1) / (last - first) when every spacing is the
// same within the rounding of times written with 6 or 7 significant digits; a rate within
// that rounding of a whole number is that number. False for fewer than two keys, times that do
// not rise, or spacings that differ.
bool EvenKeyRate(const double* times, int count, double& rate);

// Frames at `rate` per second from `first` to `last`: the last one at or after `last` (a
// frame that falls short of it by rounding only is not added). False when the count is not
// finite or passes maxFrames.
bool SampledFrameCount(double first, double last, double rate, int maxFrames, int& count);
// The time of frame f of `count`: first + f / rate, the last frame no earlier than `last`.
double SampledFrameTime(double first, double last, double rate, int frame, int count);

}  // namespace detail
}  // namespace kepmo

#endif
