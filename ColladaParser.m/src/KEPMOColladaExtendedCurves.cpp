// The maths of the extended import's animations: target addresses, interpolation, cursors over
// curves, decomposed matrices and the frame rules (KEPMOColladaExtendedCurves.h).
#include "KEPMOColladaExtendedCurves.h"

#include <cmath>
#include <cstring>

using namespace kepmo::detail;

// ---- Target addresses ---------------------------------------------------------------------

namespace {

// A non-negative decimal integer that fits an int, from text[pos] up to (not including) the
// first character that is not a digit; pos is moved past it. False without digits.
bool ReadIndex(const std::string& text, size_t& pos, int& value) {
  const size_t begin = pos;
  long long v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos] - '0');
    if (v > 0x7fffffff) return false;
    ++pos;
  }
  value = static_cast<int>(v);
  return pos > begin;
}

bool SameLetters(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

bool kepmo::detail::ParseTargetAddress(const std::string& target, TargetAddress& address) {
  address = TargetAddress();
  const size_t slash = target.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  address.nodeId = target.substr(0, slash);
  std::string rest = target.substr(slash + 1);
  const size_t bracket = rest.find('(');
  if (bracket != std::string::npos) {
    size_t pos = bracket;
    while (pos < rest.size()) {
      if (rest[pos] != '(' || address.indexCount == 2) return false;
      ++pos;
      if (!ReadIndex(rest, pos, address.index[address.indexCount])) return false;
      if (pos >= rest.size() || rest[pos] != ')') return false;
      ++pos;
      ++address.indexCount;
    }
    rest.resize(bracket);
  }
  // The member is what follows the last dot (member names have none; a sid with a dot in it
  // then reads as a sid and a member, as the address syntax cannot tell them apart).
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos) {
    if (address.indexCount > 0) return false;
    address.member = rest.substr(dot + 1);
    rest.resize(dot);
    if (address.member.empty()) return false;
  }
  if (rest.empty()) return false;
  address.sid = rest;
  return true;
}

bool kepmo::detail::SelectStepValues(StepKind kind, const TargetAddress& address, int& first, int& width) {
  const int count = StepValueCount(kind);
  if (!address.member.empty()) {
    // Member names are compared without letter case: "angle" is read as ANGLE.
    static const char* const kMembers[] = {"X", "Y", "Z", "ANGLE"};
    const int members = kind == StepKind::Rotate ? 4 : kind == StepKind::Translate || kind == StepKind::Scale ? 3 : 0;
    for (int m = 0; m < members; ++m)
      if (SameLetters(address.member, kMembers[m])) {
        first = m;
        width = 1;
        return true;
      }
    return false;
  }
  if (address.indexCount == 0) {
    first = 0;
    width = count;
    return true;
  }
  int index = address.index[0];
  if (address.indexCount == 2) {
    // (i)(j) is column i of row j, the element 4j + i of the matrix as the document lists it:
    // so the exporters that write these channels mean it (the first key of such a channel is the
    // node's own matrix at row j, column i; the translation column is (3)(0), (3)(1), (3)(2)),
    // and so Assimp reads it.
    if (kind != StepKind::Matrix || address.index[0] > 3 || address.index[1] > 3) return false;
    index = 4 * address.index[1] + address.index[0];
  }
  if (index >= count) return false;
  first = index;
  width = 1;
  return true;
}

// ---- Interpolation --------------------------------------------------------------------------

bool kepmo::detail::InterpolationOfName(const char* name, size_t length, Interpolation& kind) {
  struct Named {
    const char* name;
    Interpolation kind;
  };
  static const Named kNames[] = {{"LINEAR", Interpolation::Linear},
                                 {"STEP", Interpolation::Step},
                                 {"BEZIER", Interpolation::Bezier},
                                 {"HERMITE", Interpolation::Hermite}};
  for (const Named& n : kNames)
    if (std::strlen(n.name) == length && std::memcmp(n.name, name, length) == 0) {
      kind = n.kind;
      return true;
    }
  return false;
}

namespace {

double Bezier(double p0, double p1, double p2, double p3, double s) {
  const double r = 1.0 - s;
  return r * r * r * p0 + 3.0 * r * r * s * p1 + 3.0 * r * s * s * p2 + s * s * s * p3;
}

double BezierSlope(double p0, double p1, double p2, double p3, double s) {
  const double r = 1.0 - s;
  return 3.0 * (r * r * (p1 - p0) + 2.0 * r * s * (p2 - p1) + s * s * (p3 - p2));
}

// The parameter at which the time curve x0 .. x3 reaches t, for x0 < t < x3: Newton's steps
// kept within a bracket that halves where a step would leave it, so it converges for any
// control times within [x0, x3] (the curve then crosses t at least once).
double SolveBezierTime(double x0, double x1, double x2, double x3, double t) {
  double lo = 0.0, hi = 1.0;
  double s = (t - x0) / (x3 - x0);
  for (int iteration = 0; iteration < 100; ++iteration) {
    const double f = Bezier(x0, x1, x2, x3, s) - t;
    if (f == 0.0) return s;
    if (f < 0.0)
      lo = s;
    else
      hi = s;
    const double slope = BezierSlope(x0, x1, x2, x3, s);
    double next = slope != 0.0 ? s - f / slope : lo;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - s) <= 1e-15 || hi - lo <= 1e-15) return next;
    s = next;
  }
  return s;
}

// A control point's time kept within the segment (NaN reads as its start).
double WithinSegment(double time, double t0, double t1) {
  if (!(time >= t0)) return t0;
  if (!(time <= t1)) return t1;
  return time;
}

void QuaternionOf(const Matrix3& r, double q[4]) {
  KEPCDS3x3Matrix m;
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) m(row, c) = r(row, c);
  KEPCDSQuaternion quaternion;
  quaternion.ImportMatrix(m);
  quaternion.Get(q, true);
}

// The rotation of a 4x4 matrix's upper 3x3 as a unit quaternion, and the rest (R^T A).
void Decompose(const double* m, double q[4], Matrix3& rest) {
  Matrix3 a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = m[4 * r + c];
  Matrix3 rotation;
  bool identityRest = false;
  RotationPart(a, rotation, rest, identityRest);
  QuaternionOf(rotation, q);
}

void Slerp(const double a[4], const double b[4], double s, double out[4]) {
  double cosine = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // The shorter way round: q and -q are the same rotation.
  double sign = 1.0;
  if (cosine < 0.0) cosine = -cosine, sign = -1.0;
  double wa = 1.0 - s, wb = s;
  if (cosine < 0.9999999) {
    const double angle = std::acos(cosine);
    const double sine = std::sin(angle);
    wa = std::sin((1.0 - s) * angle) / sine;
    wb = std::sin(s * angle) / sine;
  }
  double length = 0.0;
  for (int i = 0; i < 4; ++i) {
    out[i] = wa * a[i] + sign * wb * b[i];
    length += out[i] * out[i];
  }
  length = std::sqrt(length);
  if (length > 0.0 && std::isfinite(length))
    for (int i = 0; i < 4; ++i) out[i] /= length;
}

void Compose(const double* a, const double* b, const double qa[4], const double qb[4], const Matrix3& ra,
             const Matrix3& rb, double s, double* out) {
  double q[4];
  Slerp(qa, qb, s, q);
  KEPCDSQuaternion quaternion;
  quaternion.Set(q);
  KEPCDS3x3Matrix r;
  quaternion.ExportMatrix(r);
  Matrix3 rest;
  for (int i = 0; i < 9; ++i) rest.m[i] = (1.0 - s) * ra.m[i] + s * rb.m[i];
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) out[4 * row + c] = r(row, 0) * rest(0, c) + r(row, 1) * rest(1, c) + r(row, 2) * rest(2, c);
    out[4 * row + 3] = (1.0 - s) * a[4 * row + 3] + s * b[4 * row + 3];
  }
  for (int c = 0; c < 4; ++c) out[12 + c] = (1.0 - s) * a[12 + c] + s * b[12 + c];
}

}  // namespace

void kepmo::detail::InterpolateMatrix(const double a[16], const double b[16], double s, double out[16]) {
  double qa[4], qb[4];
  Matrix3 ra, rb;
  Decompose(a, qa, ra);
  Decompose(b, qb, rb);
  Compose(a, b, qa, qb, ra, rb, s, out);
}

void CurveCursor::MatrixBetween(int segment, double s, double* out) {
  const double* a = m_curve.values + static_cast<size_t>(segment) * 16;
  const double* b = a + 16;
  if (m_decomposed != segment) {
    Decompose(a, m_q[0], m_rest[0]);
    Decompose(b, m_q[1], m_rest[1]);
    m_decomposed = segment;
  }
  Compose(a, b, m_q[0], m_q[1], m_rest[0], m_rest[1], s, out);
}

void CurveCursor::Evaluate(double t, double* out) {
  const Curve& c = m_curve;
  const int n = c.keyCount;
  const int w = c.width;
  if (n <= 0) return;
  auto key = [&](int k) {
    const double* v = c.values + static_cast<size_t>(k) * w;
    for (int d = 0; d < w; ++d) out[d] = v[d];
  };
  // Held before the first key (and at a time that is not a number) and after the last.
  if (!(t > c.times[0])) return key(0);
  if (t >= c.times[n - 1]) return key(n - 1);
  // Times come rising; one that went back starts the search anew.
  if (c.times[m_segment] > t) m_segment = 0;
  while (c.times[m_segment + 1] <= t) ++m_segment;
  const int k = m_segment;
  const double t0 = c.times[k], t1 = c.times[k + 1];
  if (t == t0) return key(k);
  const double span = t1 - t0;
  const double s = (t - t0) / span;
  const Interpolation kind = c.kinds ? static_cast<Interpolation>(c.kinds[k]) : Interpolation::Linear;
  if (kind == Interpolation::Step) return key(k);
  const double* v0 = c.values + static_cast<size_t>(k) * w;
  const double* v1 = v0 + w;
  if (c.matrix) return MatrixBetween(k, s, out);
  const bool cubic = (kind == Interpolation::Bezier || kind == Interpolation::Hermite) && c.tangentWidth > 0 &&
                     c.inTangents && c.outTangents;
  if (!cubic) {
    for (int d = 0; d < w; ++d) out[d] = (1.0 - s) * v0[d] + s * v1[d];
    return;
  }
  const int tw = c.tangentWidth;
  const bool pairs = tw == 2 * w;
  const double* outTangent = c.outTangents + static_cast<size_t>(k) * tw;
  const double* inTangent = c.inTangents + static_cast<size_t>(k + 1) * tw;
  for (int d = 0; d < w; ++d) {
    double c0t = t0 + span / 3.0, c1t = t1 - span / 3.0, c0v = 0.0, c1v = 0.0;
    if (pairs) {
      const double ot = outTangent[2 * d], ov = outTangent[2 * d + 1];
      const double it = inTangent[2 * d], iv = inTangent[2 * d + 1];
      if (kind == Interpolation::Bezier) {
        c0t = ot, c0v = ov, c1t = it, c1v = iv;
      } else {
        c0t = t0 + ot / 3.0, c0v = v0[d] + ov / 3.0;
        c1t = t1 - it / 3.0, c1v = v1[d] - iv / 3.0;
      }
    } else if (kind == Interpolation::Bezier) {
      c0v = outTangent[d], c1v = inTangent[d];
    } else {
      c0v = v0[d] + outTangent[d] / 3.0, c1v = v1[d] - inTangent[d] / 3.0;
    }
    c0t = WithinSegment(c0t, t0, t1);
    c1t = WithinSegment(c1t, t0, t1);
    // Control times at the thirds make the time run linearly: s itself is the parameter.
    const double u = pairs ? SolveBezierTime(t0, c0t, c1t, t1, t) : s;
    out[d] = Bezier(v0[d], c0v, c1v, v1[d], u);
  }
}

// ---- Frames ---------------------------------------------------------------------------------

bool kepmo::detail::EvenKeyRate(const double* times, int count, double& rate) {
  if (count < 2) return false;
  const double span = times[count - 1] - times[0];
  if (!(span > 0.0) || !std::isfinite(span)) return false;
  const double spacing = span / (count - 1);
  // Times written with 6 or 7 significant digits are off by up to a few parts in 10^7 of their
  // size; spacings are compared within that and a thousandth of the spacing.
  const double size = std::fmax(std::fabs(times[0]), std::fabs(times[count - 1]));
  const double tolerance = 1e-3 * spacing + 1e-6 * size;
  for (int i = 0; i + 1 < count; ++i)
    if (!(std::fabs(times[i + 1] - times[i] - spacing) <= tolerance)) return false;
  rate = (count - 1) / span;
  const double whole = std::round(rate);
  if (whole >= 1.0 && std::fabs(rate - whole) <= 1e-4 * rate) rate = whole;
  return true;
}

bool kepmo::detail::SampledFrameCount(double first, double last, double rate, int maxFrames, int& count) {
  if (!(rate > 0.0) || !std::isfinite(rate) || !std::isfinite(first) || !std::isfinite(last) || last < first)
    return false;
  const double steps = (last - first) * rate;
  if (!std::isfinite(steps) || steps >= static_cast<double>(maxFrames)) return false;
  // A frame that the last key passes by rounding only (a millionth of a frame) is not added.
  double intervals = std::ceil(steps - 1e-6);
  if (intervals < 0.0) intervals = 0.0;
  if (intervals + 1.0 > static_cast<double>(maxFrames)) return false;
  count = static_cast<int>(intervals) + 1;
  return true;
}

double kepmo::detail::SampledFrameTime(double first, double last, double rate, int frame, int count) {
  const double t = first + frame / rate;
  return frame == count - 1 && t < last ? last : t;
}
