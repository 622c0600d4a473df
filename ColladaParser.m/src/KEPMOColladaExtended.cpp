// The COLLADA step of the extended import, the unit look-up (both modes) and the maths of
// transformation steps and rigid parts that the extended readers share.
#include "KEPMOColladaExtended.h"

#include "../../HostInterfaces/KEPTextScan.h"

#include <cmath>
#include <cstring>

using namespace kepmo::detail;

// ---- The COLLADA step -------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessExtended_COLLADA(KEPIDOMNode_var collada, const KEPUnicodeString& fileId) {
  // The sections in the default's order, each failing at the default's section point, so that a
  // host reads the chains of both modes alike. The memory limit ends the import at the section
  // in which it was reached, as in the default.
  ExtendedReading reading(*this, collada, fileId);
  if (!reading.ReadScene() || m_meter.Reached()) return Fail(m_xml, Failure::VisualScenesSection);
  if (!reading.ReadAnimations() || m_meter.Reached()) return Fail(m_xml, Failure::AnimationsSection);
  if (!reading.ReadGeometries() || m_meter.Reached()) return Fail(m_xml, Failure::GeometriesSection);
  if (!reading.ReadControllers() || m_meter.Reached()) return Fail(m_xml, Failure::ControllersSection);
  if (!ProcessNode_asset(collada, m_skeletonDescription)) return Fail(m_xml, Failure::AssetSection);
  return 1;
}

// ---- Arrays -----------------------------------------------------------------------------

bool kepmo::detail::ArrayValuesRead(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& array, long long held,
                                    bool quiet, long long& values) {
  values = held;
  KEPUnicodeString text;
  if (!xml.GetNodeAttribute(array, "count", text)) return true;
  int count = 0;
  if (!xml.GetNodeIntAttribute(array, "count", count) || count < 0) return false;
  if (count < held) {
    values = count;
    if (!quiet) {
      KEPUnicodeString id;
      xml.GetNodeAttribute(array, "id", id);
      const KEPUnicodeString element = array->GetNodeName();
      ConsolePrintf("%s \"%s\" holds %lld values, more than its count %d: the first %d are read\n",
                    element.ConvertToChar(), id.ConvertToChar(), held, count, count);
    }
  }
  return true;
}

size_t kepmo::detail::LeadingTokensLength(const char* text, size_t length, long long tokens) {
  size_t i = 0;
  for (long long t = 0; t < tokens && i < length; ++t) {
    while (i < length && KEPTextScan::IsXmlSpace(text[i])) ++i;
    while (i < length && !KEPTextScan::IsXmlSpace(text[i])) ++i;
  }
  return i;
}

// ---- Unit -------------------------------------------------------------------------------

void KEPMOColladaParser::ReadUnit(KEPIDOMNode_var document, const KEPUnicodeString& fileId) {
  // Read quietly: the unit is information for the host, and a document whose unit does not
  // read is imported all the same (as if it recorded none).
  FILE* errorOut = m_xml.GetErrorOut();
  m_xml.SetErrorOut(nullptr);
  KEPIDOMNode_var collada = m_xml.FindNode(document, "COLLADA", 0, 0, nullptr);
  KEPIDOMNode_var asset = collada.IsNull() ? collada : m_xml.FindNode(collada, "asset", 0, 0, nullptr);
  KEPIDOMNode_var unit = asset.IsNull() ? asset : m_xml.FindNode(asset, "unit", 0, 0, nullptr);
  m_xml.SetErrorOut(errorOut);
  if (unit.IsNull()) return;
  KEPUnicodeString meterText, name;
  m_xml.GetNodeAttribute(unit, "meter", meterText);
  m_xml.GetNodeAttribute(unit, "name", name);
  meterText.Strip(3);
  double meter = 0.0;
  const char* begin = meterText.ConvertToChar();
  if (meterText.IsEmpty() || !KEPMOXMLParserUtils::ConvertDouble(begin, begin + meterText.Std().size(), meter) ||
      !(meter > 0.0) || !std::isfinite(meter))
    return;
  RecordedUnit& recorded = m_units[fileId.Std()];
  recorded.meter = meter;
  recorded.name = name.Std();
}

bool KEPMOColladaParser::GetUnit(const KEPUnicodeString& fileId, double& meter, KEPUnicodeString& name) const {
  const auto found = m_units.find(fileId.Std());
  if (found == m_units.end()) {
    meter = 1.0;
    name = KEPUnicodeString("meter");
    return false;
  }
  meter = found->second.meter;
  name = KEPUnicodeString(found->second.name.c_str());
  return true;
}

// ---- Transformation steps ---------------------------------------------------------------

namespace {

constexpr double kPi = 3.14159265358979323846;

struct StepKindName {
  StepKind kind;
  const char* name;
  int count;
};
constexpr StepKindName kStepKinds[] = {
    {StepKind::Matrix, "matrix", 16}, {StepKind::Translate, "translate", 3}, {StepKind::Rotate, "rotate", 4},
    {StepKind::Scale, "scale", 3},    {StepKind::Lookat, "lookat", 9},       {StepKind::Skew, "skew", 7},
};

// The rotation of `degrees` about a unit axis (Rodrigues), into the upper 3x3 of m.
void AxisRotation(double x, double y, double z, double degrees, KEPMO4x4Matrix& m) {
  const double length = std::sqrt(x * x + y * y + z * z);
  // An axis of no length (or not finite) turns nothing.
  if (!(length > 0.0) || !std::isfinite(length)) return;
  x /= length, y /= length, z /= length;
  // Divided first: a huge angle times pi would overflow before the division.
  const double a = degrees / 180.0 * kPi;
  const double c = std::cos(a), s = std::sin(a), t = 1.0 - c;
  m(0, 0) = t * x * x + c, m(0, 1) = t * x * y - s * z, m(0, 2) = t * x * z + s * y;
  m(1, 0) = t * x * y + s * z, m(1, 1) = t * y * y + c, m(1, 2) = t * y * z - s * x;
  m(2, 0) = t * x * z - s * y, m(2, 1) = t * y * z + s * x, m(2, 2) = t * z * z + c;
}

void Normalize3(double v[3]) {
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (length > 0.0 && std::isfinite(length)) v[0] /= length, v[1] /= length, v[2] /= length;
}

void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

}  // namespace

int kepmo::detail::StepValueCount(StepKind kind) {
  for (const StepKindName& k : kStepKinds)
    if (k.kind == kind) return k.count;
  return 0;
}

const char* kepmo::detail::StepElementName(StepKind kind) {
  for (const StepKindName& k : kStepKinds)
    if (k.kind == kind) return k.name;
  return "";
}

bool kepmo::detail::StepKindOfElement(const char* name, StepKind& kind) {
  for (const StepKindName& k : kStepKinds)
    if (std::strcmp(k.name, name) == 0) {
      kind = k.kind;
      return true;
    }
  return false;
}

KEPMO4x4Matrix kepmo::detail::StepMatrix(const TransformStep& step) {
  KEPMO4x4Matrix m;
  const double* v = step.values;
  switch (step.kind) {
    case StepKind::Matrix:
      for (int i = 0; i < 16; ++i) m.m[i] = v[i];
      break;
    case StepKind::Translate:
      m(0, 3) = v[0], m(1, 3) = v[1], m(2, 3) = v[2];
      break;
    case StepKind::Rotate:
      AxisRotation(v[0], v[1], v[2], v[3], m);
      break;
    case StepKind::Scale:
      m(0, 0) = v[0], m(1, 1) = v[1], m(2, 2) = v[2];
      break;
    case StepKind::Lookat: {
      // COLLADA 1.4.1: the camera at eye looks at interest with the given up; the matrix takes
      // the local frame (looking down -Z, Y up) to the eye's: columns side, up, -forward, eye.
      const double eye[3] = {v[0], v[1], v[2]};
      double forward[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]};
      double up[3] = {v[6], v[7], v[8]};
      Normalize3(forward);
      double side[3];
      Cross(forward, up, side);
      Normalize3(side);
      Cross(side, forward, up);
      for (int r = 0; r < 3; ++r) {
        m(r, 0) = side[r];
        m(r, 1) = up[r];
        m(r, 2) = -forward[r];
        m(r, 3) = eye[r];
      }
      break;
    }
    case StepKind::Skew: {
      // COLLADA 1.4.1 takes the skew from RenderMan: points move parallel to the translation
      // axis t, so that the rotation axis a is turned by the angle toward t. With n the unit
      // part of a perpendicular to t and alpha the angle a already makes with n:
      // M = I + (tan(alpha + angle) - tan(alpha)) t n^T.
      double a[3] = {v[1], v[2], v[3]};
      double t[3] = {v[4], v[5], v[6]};
      Normalize3(t);
      const double along = a[0] * t[0] + a[1] * t[1] + a[2] * t[2];
      double n[3] = {a[0] - along * t[0], a[1] - along * t[1], a[2] - along * t[2]};
      const double across = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // An axis along t (or of no length) leaves nothing to turn.
      if (!(across > 0.0) || !std::isfinite(across)) break;
      for (double& c : n) c /= across;
      const double alpha = std::atan2(along, across);
      const double k = std::tan(alpha + v[0] / 180.0 * kPi) - along / across;
      if (!std::isfinite(k)) break;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) += k * t[r] * n[c];
      break;
    }
  }
  return m;
}

KEPMO4x4Matrix kepmo::detail::StepsMatrix(const TransformStep* steps, int count) {
  // A single step (a node with one matrix) is its matrix as it stands, with no product.
  if (count <= 0) return KEPMO4x4Matrix();
  KEPMO4x4Matrix result = StepMatrix(steps[0]);
  for (int i = 1; i < count; ++i) result = KEPMO4x4Matrix::Product(result, StepMatrix(steps[i]));
  return result;
}

// ---- Rigid parts ------------------------------------------------------------------------

namespace {

Matrix3 TransposeTimes(const Matrix3& a, const Matrix3& b) {
  Matrix3 p;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p(r, c) = a(0, r) * b(0, c) + a(1, r) * b(1, c) + a(2, r) * b(2, c);
  return p;
}

double Determinant(const Matrix3& a) {
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

// The inverse transpose, false when singular.
bool InverseTranspose(const Matrix3& a, Matrix3& out) {
  const double det = Determinant(a);
  if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
  const double inv = 1.0 / det;
  // (A^-1)^T is the cofactor matrix divided by the determinant.
  out(0, 0) = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) * inv;
  out(0, 1) = (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) * inv;
  out(0, 2) = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) * inv;
  out(1, 0) = (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) * inv;
  out(1, 1) = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) * inv;
  out(1, 2) = (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) * inv;
  out(2, 0) = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) * inv;
  out(2, 1) = (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) * inv;
  out(2, 2) = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) * inv;
  return true;
}

// Within the rounding of matrices written with six or seven significant digits, as exporters
// write them: such a matrix gives its columns divided by their lengths, as KEPMO4x4Matrix::Split
// gives them, so that a document the default import reads gives the same placements.
constexpr double kRigidTolerance = 1e-5;

}  // namespace

void kepmo::detail::RotationPart(const Matrix3& a, Matrix3& rotation, Matrix3& rest, bool& identityRest) {
  identityRest = false;
  double norms[3];
  bool degenerate = false;
  for (int c = 0; c < 3; ++c) {
    norms[c] = std::sqrt(a(0, c) * a(0, c) + a(1, c) * a(1, c) + a(2, c) * a(2, c));
    if (!(norms[c] > 0.0 && norms[c] <= 1.7976931348623157e308)) degenerate = true;
  }
  for (double v : a.m)
    if (!std::isfinite(v)) degenerate = true;
  if (degenerate) {
    rotation = Matrix3();
    rest = a;
    return;
  }
  // Columns divided by their lengths, as KEPMO4x4Matrix::Split divides them.
  Matrix3 r;
  for (int c = 0; c < 3; ++c) {
    const double inv = 1.0 / norms[c];
    for (int row = 0; row < 3; ++row) r(row, c) = a(row, c) * inv;
  }
  const double d01 = r(0, 0) * r(0, 1) + r(1, 0) * r(1, 1) + r(2, 0) * r(2, 1);
  const double d02 = r(0, 0) * r(0, 2) + r(1, 0) * r(1, 2) + r(2, 0) * r(2, 2);
  const double d12 = r(0, 1) * r(0, 2) + r(1, 1) * r(1, 2) + r(2, 1) * r(2, 2);
  const bool orthogonal =
      std::fabs(d01) < kRigidTolerance && std::fabs(d02) < kRigidTolerance && std::fabs(d12) < kRigidTolerance;
  const double det = Determinant(r);
  if (orthogonal && det > 0.0) {
    rotation = r;
    const bool unit = std::fabs(norms[0] - 1.0) < kRigidTolerance && std::fabs(norms[1] - 1.0) < kRigidTolerance &&
                      std::fabs(norms[2] - 1.0) < kRigidTolerance;
    if (unit) {
      rest = Matrix3();
      identityRest = true;
    } else {
      // rotation⁻¹ · a, not rotationᵀ · a: the columns divided by their lengths are at right
      // angles only within the rounding, and the transpose would carry that rounding, times
      // the scale, into every translation below (a hundredfold armature whose bones move far
      // ends up off by parts in 10⁵ of its extent). With the true inverse, rotation · rest is
      // the matrix itself and the joints below keep their world positions.
      Matrix3 inverseTranspose;
      rest = InverseTranspose(rotation, inverseTranspose) ? TransposeTimes(inverseTranspose, a)
                                                          : TransposeTimes(rotation, a);
    }
    return;
  }
  // The polar factor by Newton's iteration X <- (X + X^-T) / 2, which converges quadratically
  // from any non-singular start; a mirror (negative determinant) is taken out first.
  Matrix3 x = a;
  if (Determinant(a) < 0.0)
    for (double& v : x.m) v = -v;
  for (int iteration = 0; iteration < 64; ++iteration) {
    Matrix3 inverseTranspose;
    if (!InverseTranspose(x, inverseTranspose)) {
      rotation = Matrix3();
      rest = a;
      return;
    }
    double change = 0.0;
    for (int i = 0; i < 9; ++i) {
      const double next = 0.5 * (x.m[i] + inverseTranspose.m[i]);
      change = std::fmax(change, std::fabs(next - x.m[i]));
      x.m[i] = next;
    }
    if (change < 1e-15) break;
  }
  rotation = x;
  rest = TransposeTimes(rotation, a);
}
