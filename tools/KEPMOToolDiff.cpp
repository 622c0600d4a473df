// diff: imports two documents and compares their skeletons and motions, the check to run after
// convert. Each document has a parser (and host) of its own: through one parser the second
// document would be read against the first one's skeleton, and a skeleton that came out wrong
// would go unnoticed.
//
// Joints are matched by name when every joint of both documents has one and no name repeats
// within a document; otherwise by index. Motions are compared by the joints' world
// transformations, frame by frame: a joint's placement may be split differently between it and
// its parent and still put every joint in the same place. The skins of both documents are
// compared as well (KEPMOToolDiffSkins.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "KEPMOTool.h"
#include "KEPMOToolDiffSkins.h"
#include "KEPMOToolPose.h"

namespace kepmo_tool {

namespace {

// Frame rates are read as float: two rates agree when they differ by less than this share.
constexpr double kRateTolerance = 1e-6;
// Rows of each list of largest differences in the summary.
constexpr size_t kListedJoints = 10;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One imported document and what the comparison reads of it.
struct Document {
  std::string file;
  std::unique_ptr<ToolHost> host;
  ParseCapture capture;
  const KEPMOSkeletonDescription* description = nullptr;  // null when it has no joint hierarchy
  const KEPMOBasicMotion* motion = nullptr;                // of the description, or null
  KEPMOColladaParserSkin* skins = nullptr;                 // the skin container, or null
  int frames = 0;
  float frameRate = -1.0f;
  int upAxis = 2;
  bool extended = false;            // read by the extended import
  double unitMeter = 1.0;           // GetUnit: the unit's meter value and name, and whether
  std::string unitName = "meter";   // the document records one
  bool unitRecorded = false;
  std::string clip;                 // the clip compared (--clip), "" for the document's motion
  std::string clipProblem;          // --clip named no clip this document has
  bool hasClips = false;            // the document has animation clips
  std::vector<std::string> names;   // "" where a joint has none
  std::vector<unsigned char> named;
  std::vector<int> parents;         // -1 for a root

  bool Parsed() const { return capture.result == 0; }
  bool Comparable() const { return Parsed() && description && description->GetNbJoints() > 0; }
  int Joints() const { return static_cast<int>(parents.size()); }
  std::string Name(int j) const {
    return named[static_cast<size_t>(j)] ? names[static_cast<size_t>(j)] : "joint " + std::to_string(j);
  }
};

void LoadDocument(const std::string& file, const ImportOptions& import, Document& doc) {
  doc.file = file;
  doc.host.reset(new ToolHost);
  KEPMOColladaParser& parser = doc.host->Parser();
  ApplyImportOptions(import, parser);
  doc.extended = parser.GetExtendedImport() != 0;
  doc.capture = ParseCaptured(parser, file, file);
  {
    KEPUnicodeString unitName;
    doc.unitRecorded = parser.GetUnit(KEPUnicodeString(file.data(), file.size()), doc.unitMeter, unitName);
    doc.unitName = unitName.Std();
  }
  // Standard output carries the comparison (and may be JSON): the module's lines go to the
  // error stream.
  for (const std::string& line : doc.capture.console) std::fprintf(stderr, "%s\n", line.c_str());
  if (!doc.Parsed()) return;
  const KEPUnicodeString key(file.data(), file.size());
  // With --clip, a document that has clips gives that clip's motion; one without any gives its
  // own (the document `convert --clip` wrote compares with the clip of its source).
  doc.hasClips = parser.GetNbClips(key) > 0;
  ImportOptions choose = import;
  choose.hasClip = import.hasClip && doc.hasClips;
  MotionChoice choice;
  if (!ChooseMotion(parser, file, file, choose, choice, doc.clipProblem)) return;
  if (choice.clip) doc.clip = import.clip;
  KEPMOBasicMotion* motion = choice.motion;
  doc.description = motion && motion->GetSkeletonDescription() ? motion->GetSkeletonDescription()
                                                                : parser.GetSkeletonDescription();
  if (motion && motion->GetSkeletonDescription() == doc.description) {
    doc.motion = motion;
    doc.frames = motion->GetNbFrames();
  }
  doc.frameRate = choice.frameRate;
  doc.skins = parser.GetSkinFromFileId(key);
  if (!doc.description) return;
  doc.upAxis = doc.description->GetUpAxis();
  for (int j = 0; j < doc.description->GetNbJoints(); ++j) {
    const KEPMOSkeletonJointDescription* joint = doc.description->GetJoint(j);
    const KEPUnicodeString* name = joint ? joint->GetName() : nullptr;
    doc.names.push_back(name ? name->Std() : "");
    doc.named.push_back(name ? 1 : 0);
    doc.parents.push_back(joint && joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
  }
}

const char* UpAxisName(int axis) { return axis == 0 ? "X_UP" : axis == 1 ? "Y_UP" : "Z_UP"; }

// The largest difference of one kind over the frames, and the first frame where it occurs.
struct Largest {
  double value = 0.0;  // infinite where a transformation was not finite
  int frame = -1;
  void Take(double v, int f) {
    if (frame < 0 || v > value) value = v, frame = f;
  }
};

struct JointDifference {
  int a, b;  // joint indices
  Largest position, rotation;
};

struct ParentDifference {
  int a, b;              // the joint in A and in B
  int parentA, parentB;  // their parents' indices, -1 for none
};

struct Comparison {
  bool byName = false;
  std::vector<JointDifference> joints;  // matched joints, in A's order
  std::vector<int> onlyInA, onlyInB;
  std::vector<ParentDifference> parents;
  int framesCompared = 0;
  bool framesSame = true, rateSame = true, upAxisSame = true;
  int largestPosition = -1, largestRotation = -1;  // index in joints, -1 when nothing was compared
  SkinComparison skins;

  bool SkeletonSame() const { return onlyInA.empty() && onlyInB.empty() && parents.empty(); }
  double Position() const { return largestPosition < 0 ? 0.0 : joints[static_cast<size_t>(largestPosition)].position.value; }
  double Rotation() const { return largestRotation < 0 ? 0.0 : joints[static_cast<size_t>(largestRotation)].rotation.value; }
  bool Within(double tolerance) const {
    return SkeletonSame() && framesSame && rateSame && Position() <= tolerance && Rotation() <= tolerance &&
           skins.Within(tolerance);
  }
};

bool NamesUsable(const Document& doc) {
  std::map<std::string, int> seen;
  for (int j = 0; j < doc.Joints(); ++j)
    if (!doc.named[static_cast<size_t>(j)] || !seen.emplace(doc.names[static_cast<size_t>(j)], j).second) return false;
  return true;
}

// Pairs A's joints with B's; fills joints (without differences yet), onlyInA, onlyInB, parents.
void MatchJoints(const Document& a, const Document& b, Comparison& c) {
  c.byName = NamesUsable(a) && NamesUsable(b);
  std::vector<int> inB(static_cast<size_t>(a.Joints()), -1), inA(static_cast<size_t>(b.Joints()), -1);
  if (c.byName) {
    std::map<std::string, int> ofName;
    for (int j = 0; j < b.Joints(); ++j) ofName[b.names[static_cast<size_t>(j)]] = j;
    for (int j = 0; j < a.Joints(); ++j) {
      const auto found = ofName.find(a.names[static_cast<size_t>(j)]);
      if (found != ofName.end()) inB[static_cast<size_t>(j)] = found->second;
    }
  } else {
    for (int j = 0; j < std::min(a.Joints(), b.Joints()); ++j) inB[static_cast<size_t>(j)] = j;
  }
  for (int j = 0; j < a.Joints(); ++j) {
    const int k = inB[static_cast<size_t>(j)];
    if (k < 0) {
      c.onlyInA.push_back(j);
      continue;
    }
    inA[static_cast<size_t>(k)] = j;
    c.joints.push_back({j, k, {}, {}});
  }
  for (int k = 0; k < b.Joints(); ++k)
    if (inA[static_cast<size_t>(k)] < 0) c.onlyInB.push_back(k);
  // The same hierarchy: each matched joint's parent in B is the match of its parent in A.
  for (const JointDifference& d : c.joints) {
    const int parentA = a.parents[static_cast<size_t>(d.a)], parentB = b.parents[static_cast<size_t>(d.b)];
    const int expected = parentA < 0 ? -1 : inB[static_cast<size_t>(parentA)];
    if (expected != parentB || (parentA >= 0) != (parentB >= 0)) c.parents.push_back({d.a, d.b, parentA, parentB});
  }
}

// Angle of the rotation that takes one rotation matrix to the other: ||Ra - Rb|| (Frobenius) is
// 2·sqrt(2)·sin(angle / 2) for rotations, which stays accurate for the tiny angles of a round
// trip where acos of the trace would not.
double RotationAngle(const KEPCDS3x3Matrix& ra, const KEPCDS3x3Matrix& rb) {
  double sum = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      const double d = ra(r, k) - rb(r, k);
      sum += d * d;
    }
  return 2.0 * std::asin(std::min(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0))));
}

void CompareFrames(const Document& a, const Document& b, Comparison& c) {
  c.framesCompared = a.motion && b.motion ? std::min(a.frames, b.frames) : 0;
  for (int f = 0; f < c.framesCompared; ++f) {
    const JointWorlds wa = MotionJointWorlds(*a.description, *a.motion, f);
    const JointWorlds wb = MotionJointWorlds(*b.description, *b.motion, f);
    for (JointDifference& d : c.joints) {
      if (!wa.Known(d.a) || !wb.Known(d.b)) {
        d.position.Take(kInfinity, f);
        d.rotation.Take(kInfinity, f);
        continue;
      }
      const KEPCDSTransformation& ta = wa.transforms[static_cast<size_t>(d.a)];
      const KEPCDSTransformation& tb = wb.transforms[static_cast<size_t>(d.b)];
      const KEPCDS3Vector& pa = ta.GetVector();
      const KEPCDS3Vector& pb = tb.GetVector();
      d.position.Take(std::hypot(pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]), f);
      d.rotation.Take(RotationAngle(ta.GetMatrix(), tb.GetMatrix()), f);
    }
  }
  for (size_t i = 0; i < c.joints.size(); ++i) {
    const JointDifference& d = c.joints[i];
    if (d.position.frame >= 0 && (c.largestPosition < 0 || d.position.value > c.Position()))
      c.largestPosition = static_cast<int>(i);
    if (d.rotation.frame >= 0 && (c.largestRotation < 0 || d.rotation.value > c.Rotation()))
      c.largestRotation = static_cast<int>(i);
  }
}

bool RatesAgree(float a, float b) {
  const bool hasA = a > 0 && std::isfinite(a), hasB = b > 0 && std::isfinite(b);
  if (!hasA || !hasB) return hasA == hasB;
  return std::fabs(static_cast<double>(a) - b) <= kRateTolerance * std::max<double>(a, b);
}

Comparison Compare(const Document& a, const Document& b, bool compareSkins) {
  Comparison c;
  MatchJoints(a, b, c);
  c.framesSame = a.frames == b.frames;
  c.rateSame = RatesAgree(a.frameRate, b.frameRate);
  c.upAxisSame = a.upAxis == b.upAxis;
  CompareFrames(a, b, c);
  c.skins = CompareSkins({a.skins, a.description, a.motion}, {b.skins, b.description, b.motion}, c.framesCompared,
                         !compareSkins);
  return c;
}

// ---- The summary --------------------------------------------------------------------------

std::string RateText(float fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return "no frame rate";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%g fps", static_cast<double>(fps));
  return buf;
}

std::string NumberText(double v) {
  if (!std::isfinite(v)) return "not finite";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

void PrintDocumentLine(const char* label, const Document& doc) {
  const std::string clip = doc.clip.empty() ? "" : " (clip \"" + doc.clip + "\")";
  std::printf("%s: %s%s: %d joint%s, %d frame%s, %s, %s%s\n", label, doc.file.c_str(), clip.c_str(), doc.Joints(),
              doc.Joints() == 1 ? "" : "s", doc.frames, doc.frames == 1 ? "" : "s", RateText(doc.frameRate).c_str(),
              UpAxisName(doc.upAxis), doc.extended ? ", read by the extended import" : "");
}

void PrintJointList(const char* what, const std::vector<int>& joints, const Document& doc) {
  if (joints.empty()) return;
  std::printf("  only in %s:", what);
  for (size_t i = 0; i < joints.size(); ++i) std::printf("%s %s", i == 0 ? "" : ",", doc.Name(joints[i]).c_str());
  std::printf("\n");
}

// The joints with the largest differences of one kind, largest first, each at its frame.
void PrintLargest(const char* heading, const Comparison& c, const Document& a,
                  Largest JointDifference::*kind) {
  std::vector<const JointDifference*> rows;
  for (const JointDifference& d : c.joints)
    if ((d.*kind).frame >= 0 && (d.*kind).value != 0.0) rows.push_back(&d);
  std::stable_sort(rows.begin(), rows.end(), [kind](const JointDifference* x, const JointDifference* y) {
    return (x->*kind).value > (y->*kind).value;
  });
  if (rows.empty()) {
    std::printf("%s: none\n", heading);
    return;
  }
  std::printf("%s:\n", heading);
  size_t width = 0;
  for (size_t i = 0; i < rows.size() && i < kListedJoints; ++i) width = std::max(width, a.Name(rows[i]->a).size());
  for (size_t i = 0; i < rows.size() && i < kListedJoints; ++i)
    std::printf("  %-*s  frame %-6d %s\n", static_cast<int>(width), a.Name(rows[i]->a).c_str(), (rows[i]->*kind).frame,
                NumberText((rows[i]->*kind).value).c_str());
  if (rows.size() > kListedJoints) std::printf("  ... and %zu more joints\n", rows.size() - kListedJoints);
}

void PrintSummary(const Document& a, const Document& b, const Comparison& c, double tolerance) {
  PrintDocumentLine("A", a);
  PrintDocumentLine("B", b);
  if (c.SkeletonSame()) {
    std::printf("skeleton: the same %zu joints (matched by %s) and hierarchy\n", c.joints.size(),
                c.byName ? "name" : "index");
  } else {
    std::printf("skeleton: differs (joints matched by %s; %zu matched)\n", c.byName ? "name" : "index",
                c.joints.size());
    PrintJointList("A", c.onlyInA, a);
    PrintJointList("B", c.onlyInB, b);
    for (const ParentDifference& p : c.parents)
      std::printf("  parent of %s: %s in A, %s in B\n", a.Name(p.a).c_str(),
                  p.parentA < 0 ? "none" : a.Name(p.parentA).c_str(), p.parentB < 0 ? "none" : b.Name(p.parentB).c_str());
  }
  if (c.framesSame) std::printf("frames: %d in both\n", a.frames);
  else std::printf("frames: differ, %d in A and %d in B (the first %d compared)\n", a.frames, b.frames, c.framesCompared);
  if (c.rateSame) std::printf("frame rate: %s in both\n", RateText(a.frameRate).c_str());
  else std::printf("frame rate: differs, %s in A and %s in B\n", RateText(a.frameRate).c_str(), RateText(b.frameRate).c_str());
  if (!c.upAxisSame)
    std::printf("note: the up axes differ (%s in A, %s in B); positions are compared as the documents give them\n",
                UpAxisName(a.upAxis), UpAxisName(b.upAxis));
  if (a.unitMeter != b.unitMeter)
    std::printf("note: the units differ (%.9g m in A, %.9g m in B); positions are compared as the documents give them\n",
                a.unitMeter, b.unitMeter);
  PrintLargest("largest world position differences (distance, document units)", c, a, &JointDifference::position);
  PrintLargest("largest world rotation differences (angle, radians)", c, a, &JointDifference::rotation);
  PrintSkinSummary(c.skins);
  if (c.Within(tolerance)) {
    std::printf("within the tolerance %g\n", tolerance);
    return;
  }
  std::vector<std::string> why;
  if (!c.SkeletonSame()) why.push_back("skeletons");
  if (!c.framesSame) why.push_back("frame counts");
  if (!c.rateSame) why.push_back("frame rates");
  if (c.Position() > tolerance) why.push_back("positions");
  if (c.Rotation() > tolerance) why.push_back("rotations");
  const std::string skins = SkinReasons(c.skins, tolerance);
  if (!skins.empty()) why.push_back(skins);
  std::string list;
  for (size_t i = 0; i < why.size(); ++i) list += (i == 0 ? "" : ", ") + why[i];
  std::printf("outside the tolerance %g: %s differ\n", tolerance, list.c_str());
}

// Why a document cannot be compared, on the error stream.
void PrintUnusable(const Document& doc) {
  const char* file = doc.file.c_str();
  if (doc.Parsed()) {
    std::fprintf(stderr, "kepmo-collada: %s holds no joint hierarchy, so there is no skeleton to compare\n", file);
    return;
  }
  if (doc.capture.hasXmlError) {
    std::fprintf(stderr, "kepmo-collada: %s could not be loaded: %s\n", file, doc.capture.xmlError.c_str());
  } else {
    const std::string hint = SectionHint(doc.capture.failureLines);
    std::fprintf(stderr, "kepmo-collada: %s did not parse%s%s\n", file, hint.empty() ? "" : ", ", hint.c_str());
  }
  PrintFailureChain(stderr, doc.capture, "  ");
}

// ---- JSON ---------------------------------------------------------------------------------

void JsonDocument(JsonWriter& w, const Document& doc) {
  w.BeginObject();
  w.Key("file");
  w.String(doc.file);
  w.Key("extended");
  w.Bool(doc.extended);
  // Only when --clip chose a clip of this document.
  if (!doc.clip.empty()) {
    w.Key("clip");
    w.String(doc.clip);
  }
  w.Key("parse");
  w.Integer(doc.capture.result);
  w.Key("errors");
  w.BeginArray(true);
  for (const std::string& e : doc.capture.errors) w.String(e);
  w.EndArray();
  w.Key("failure_lines");
  w.BeginArray(true);
  for (int line : doc.capture.failureLines) w.Integer(line);
  w.EndArray();
  if (doc.capture.hasXmlError) {
    w.Key("xml_error");
    w.String(doc.capture.xmlError);
  }
  const bool comparable = doc.Comparable();
  w.Key("joints");
  comparable ? w.Integer(doc.Joints()) : w.Null();
  w.Key("frames");
  comparable && doc.motion ? w.Integer(doc.frames) : w.Null();
  w.Key("frame_rate");
  doc.Parsed() && doc.frameRate > 0 ? w.Number(doc.frameRate) : w.Null();
  w.Key("up_axis");
  comparable ? w.String(UpAxisName(doc.upAxis)) : w.Null();
  w.Key("unit");
  w.BeginObject(true);
  w.Key("meter");
  w.Number(doc.unitMeter);
  w.Key("name");
  w.String(doc.unitName);
  w.Key("recorded");
  w.Bool(doc.unitRecorded);
  w.EndObject();
  w.EndObject();
}

void JsonJoint(JsonWriter& w, const Document& doc, int j) {
  doc.named[static_cast<size_t>(j)] ? w.String(doc.names[static_cast<size_t>(j)]) : w.Null();
}

void JsonLargest(JsonWriter& w, const Largest& l) {
  w.BeginObject(true);
  w.Key("difference");
  w.Number(l.value);
  w.Key("frame");
  l.frame >= 0 ? w.Integer(l.frame) : w.Null();
  w.EndObject();
}

void JsonOverall(JsonWriter& w, const Document& a, const Comparison& c, int row, Largest JointDifference::*kind) {
  w.BeginObject(true);
  w.Key("difference");
  row < 0 ? w.Null() : w.Number((c.joints[static_cast<size_t>(row)].*kind).value);
  w.Key("joint");
  row < 0 ? w.Null() : JsonJoint(w, a, c.joints[static_cast<size_t>(row)].a);
  w.Key("index_a");
  row < 0 ? w.Null() : w.Integer(c.joints[static_cast<size_t>(row)].a);
  w.Key("frame");
  row < 0 ? w.Null() : w.Integer((c.joints[static_cast<size_t>(row)].*kind).frame);
  w.EndObject();
}

void PrintJson(const Document& a, const Document& b, const Comparison* c, double tolerance) {
  JsonWriter w(stdout);
  w.BeginObject();
  w.Key("a");
  JsonDocument(w, a);
  w.Key("b");
  JsonDocument(w, b);
  w.Key("tolerance");
  w.Number(tolerance);
  w.Key("compared");
  w.Bool(c != nullptr);
  w.Key("skeleton");
  if (!c) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("same");
    w.Bool(c->SkeletonSame());
    w.Key("matched_by");
    w.String(c->byName ? "name" : "index");
    w.Key("matched");
    w.Integer(static_cast<long long>(c->joints.size()));
    w.Key("only_in_a");
    w.BeginArray(true);
    for (int j : c->onlyInA) {
      w.BeginObject(true);
      w.Key("index");
      w.Integer(j);
      w.Key("name");
      JsonJoint(w, a, j);
      w.EndObject();
    }
    w.EndArray();
    w.Key("only_in_b");
    w.BeginArray(true);
    for (int j : c->onlyInB) {
      w.BeginObject(true);
      w.Key("index");
      w.Integer(j);
      w.Key("name");
      JsonJoint(w, b, j);
      w.EndObject();
    }
    w.EndArray();
    w.Key("parents_differ");
    w.BeginArray();
    for (const ParentDifference& p : c->parents) {
      w.BeginObject(true);
      w.Key("joint");
      JsonJoint(w, a, p.a);
      w.Key("index_a");
      w.Integer(p.a);
      w.Key("index_b");
      w.Integer(p.b);
      w.Key("parent_a");
      p.parentA < 0 ? w.Null() : w.Integer(p.parentA);
      w.Key("parent_b");
      p.parentB < 0 ? w.Null() : w.Integer(p.parentB);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.Key("frames");
  if (!c) {
    w.Null();
  } else {
    w.BeginObject(true);
    w.Key("same");
    w.Bool(c->framesSame);
    w.Key("compared");
    w.Integer(c->framesCompared);
    w.EndObject();
  }
  w.Key("frame_rate_same");
  c ? w.Bool(c->rateSame) : w.Null();
  w.Key("up_axis_same");
  c ? w.Bool(c->upAxisSame) : w.Null();
  w.Key("largest");
  if (!c) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("position");
    JsonOverall(w, a, *c, c->largestPosition, &JointDifference::position);
    w.Key("rotation");
    JsonOverall(w, a, *c, c->largestRotation, &JointDifference::rotation);
    w.EndObject();
  }
  w.Key("joints");
  w.BeginArray();
  if (c) {
    for (const JointDifference& d : c->joints) {
      w.BeginObject(true);
      w.Key("joint");
      JsonJoint(w, a, d.a);
      w.Key("index_a");
      w.Integer(d.a);
      w.Key("index_b");
      w.Integer(d.b);
      w.Key("position");
      JsonLargest(w, d.position);
      w.Key("rotation");
      JsonLargest(w, d.rotation);
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("skins");
  c ? JsonSkins(w, c->skins) : w.Null();
  w.Key("within_tolerance");
  w.Bool(c && c->Within(tolerance));
  w.EndObject();
  w.Finish();
}

}  // namespace

int RunDiff(const DiffOptions& options) {
  // Declared in this order so that B's host, made last, is torn down first: each host checks
  // on destruction that the objects made since it was created are gone.
  Document a, b;
  LoadDocument(options.a, options.import, a);
  LoadDocument(options.b, options.import, b);
  if (options.import.hasClip) {
    // Each document that has clips must have this one, and one of the two must have clips.
    std::string problem = !a.clipProblem.empty() ? a.clipProblem : b.clipProblem;
    if (problem.empty() && a.Parsed() && b.Parsed() && !a.hasClips && !b.hasClips)
      problem = "neither " + a.file + " nor " + b.file + " has animation clips" +
                (options.import.extended ? "" : " (clips are read by the extended import: add --extended)");
    if (!problem.empty()) {
      std::fprintf(stderr, "kepmo-collada: diff: %s\n", problem.c_str());
      return kExitUsage;
    }
  }
  const bool comparable = a.Comparable() && b.Comparable();
  if (!a.Comparable()) PrintUnusable(a);
  if (!b.Comparable()) PrintUnusable(b);
  Comparison comparison;
  if (comparable) comparison = Compare(a, b, options.skins);
  if (options.json) PrintJson(a, b, comparable ? &comparison : nullptr, options.tolerance);
  else if (comparable) PrintSummary(a, b, comparison, options.tolerance);
  const bool ok = comparable && comparison.Within(options.tolerance);
  std::fflush(stdout);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace kepmo_tool
