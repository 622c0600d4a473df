// Extended import: the animation section, on small documents of each exporter's dialect, with
// the world poses of every frame computed by hand: Assimp's animated NODE root with nested
// animations and sampled matrices, 3ds Max's translate and rotate channels with differing key
// times and BEZIER keys, Maya's rotateX.ANGLE channels, STEP and HERMITE keys, element targets,
// matrices interpolated decomposed, the frame-rate rules, skipped channels, the failures and
// limits of the step, and a default document that gives the same motion in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HostInvariants.h"
#include "RigidMatrix.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

const double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

int Tokens(const std::string& text) {
  std::istringstream in(text);
  std::string token;
  int n = 0;
  while (in >> token) ++n;
  return n;
}

// One channel with its sampler and sources, in an animation of its own.
struct Channel {
  Channel(std::string target_, std::string times_, std::string values_, int stride_ = 1,
          std::string interpolations_ = "", std::string inTangents_ = "", std::string outTangents_ = "",
          int tangentStride_ = 2)
      : target(std::move(target_)),
        times(std::move(times_)),
        values(std::move(values_)),
        stride(stride_),
        interpolations(std::move(interpolations_)),
        inTangents(std::move(inTangents_)),
        outTangents(std::move(outTangents_)),
        tangentStride(tangentStride_) {}
  std::string target;
  std::string times;   // the INPUT float_array
  std::string values;  // the OUTPUT float_array
  int stride = 1;      // of OUTPUT
  std::string interpolations;  // the INTERPOLATION Name_array; none when empty
  std::string inTangents, outTangents;  // none when empty
  int tangentStride = 2;
};

std::string FloatSource(const std::string& id, const std::string& numbers, int stride) {
  return "<source id=\"" + id + "\"><float_array id=\"" + id + "-a\" count=\"" + std::to_string(Tokens(numbers)) +
         "\">" + numbers + "</float_array><technique_common><accessor source=\"#" + id + "-a\" count=\"" +
         std::to_string(Tokens(numbers) / stride) + "\" stride=\"" + std::to_string(stride) +
         "\"/></technique_common></source>";
}

// The sources and the sampler of a channel (ids from `id`), without the channel.
std::string SamplerOf(const Channel& c, const std::string& id) {
  std::string s = FloatSource(id + "-in", c.times, 1) + FloatSource(id + "-out", c.values, c.stride);
  if (!c.interpolations.empty())
    s += "<source id=\"" + id + "-ip\"><Name_array id=\"" + id + "-ip-a\" count=\"" +
         std::to_string(Tokens(c.interpolations)) + "\">" + c.interpolations +
         "</Name_array><technique_common><accessor source=\"#" + id + "-ip-a\" count=\"" +
         std::to_string(Tokens(c.interpolations)) + "\" stride=\"1\"/></technique_common></source>";
  if (!c.inTangents.empty()) s += FloatSource(id + "-it", c.inTangents, c.tangentStride);
  if (!c.outTangents.empty()) s += FloatSource(id + "-ot", c.outTangents, c.tangentStride);
  s += "<sampler id=\"" + id + "-s\"><input semantic=\"INPUT\" source=\"#" + id + "-in\"/>";
  s += "<input semantic=\"OUTPUT\" source=\"#" + id + "-out\"/>";
  if (!c.interpolations.empty()) s += "<input semantic=\"INTERPOLATION\" source=\"#" + id + "-ip\"/>";
  if (!c.inTangents.empty()) s += "<input semantic=\"IN_TANGENT\" source=\"#" + id + "-it\"/>";
  if (!c.outTangents.empty()) s += "<input semantic=\"OUT_TANGENT\" source=\"#" + id + "-ot\"/>";
  return s + "</sampler>";
}

std::string ChannelElement(const std::string& sampler, const std::string& target) {
  return "<channel source=\"#" + sampler + "\" target=\"" + target + "\"/>";
}

std::string Animations(const std::vector<Channel>& channels) {
  std::string s = "<library_animations>";
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    s += "<animation id=\"" + id + "\">" + SamplerOf(channels[i], id) + ChannelElement(id + "-s", channels[i].target) +
         "</animation>";
  }
  return s + "</library_animations>";
}

std::string Node(const std::string& id, const std::string& type, const std::string& inner) {
  return "<node id=\"" + id + "\" name=\"" + id + "\" sid=\"" + id + "\" type=\"" + type + "\">" + inner + "</node>";
}

// The visual scene, with the MAX3D frame rate when one is given.
std::string Scene(const std::string& nodes, const std::string& frameRate = "") {
  std::string s = "<library_visual_scenes><visual_scene id=\"Scene\">" + nodes;
  if (!frameRate.empty())
    s += "<extra><technique profile=\"MAX3D\"><frame_rate>" + frameRate + "</frame_rate></technique></extra>";
  return s + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#Scene\"/></scene>";
}

std::string MatrixElement(const Matrix& m, const std::string& sid = "transform") {
  return "<matrix sid=\"" + sid + "\">" + Matrix16(m) + "</matrix>";
}

void ExpectPose(const Matrix& actual, const Matrix& expected, double tolerance, const std::string& what) {
  for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " element " << i;
}

// The cubic Bezier of control values p0 .. p3 at s.
double Bezier(double p0, double p1, double p2, double p3, double s) {
  const double r = 1 - s;
  return r * r * r * p0 + 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s * p3;
}

// The parameter at which a rising Bezier time curve reaches t, by bisection.
double BezierParameter(double x0, double x1, double x2, double x3, double t) {
  double lo = 0, hi = 1;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (Bezier(x0, x1, x2, x3, mid) < t ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

class ExtendedAnimation : public ParserFixture {
 protected:
  ParseRun Extended(const std::string& body, const std::string& fileId = "doc") {
    parser->SetExtendedImport(1);
    ParseRun run = ParseText(Collada(body), fileId);
    EXPECT_EQ(CheckHostInvariants(*parser, {fileId}), std::vector<std::string>());
    return run;
  }
  KEPMOBasicMotion* Motion(const std::string& fileId = "doc") {
    return parser->GetMotionFromFileId(KEPUnicodeString(fileId.c_str()));
  }
  float Rate(const std::string& fileId = "doc") { return parser->GetFrameRate(KEPUnicodeString(fileId.c_str())); }
};

// Assimp's exporter: the skeleton's root is an animated NODE, the animations are groups of
// nested animations of sampled matrices. A sampler may sit in the enclosing animation; sources
// are looked for in the channel's own animation first (two animations here use the same ids).
TEST_F(ExtendedAnimation, AssimpAnimatedNodeRootWithNestedAnimations) {
  const std::string scene = Scene(Node(
      "Root", "NODE",
      MatrixElement(Translation(0, 1, 0), "matrix") +
          Node("Hip", "JOINT",
               MatrixElement(Translation(0, 0, 1), "matrix") +
                   Node("Knee", "JOINT", MatrixElement(Translation(0, -1, 0), "matrix")))));
  auto keys = [](auto matrixOfKey) {
    std::string s;
    for (int k = 0; k < 3; ++k) s += Matrix16(matrixOfKey(k)) + " ";
    return s;
  };
  auto root = [](int k) { return Translation(k, 1, 0); };
  auto hip = [](int k) { return Rotation(2, Radians(30.0 * k), 0, 0, 1); };
  auto knee = [](int k) { return Rotation(0, Radians(10.0 * k), 0, -1, 0); };
  Channel rootChannel{"", "0 0.5 1", keys(root), 16};
  Channel hipChannel{"", "0 0.5 1", keys(hip), 16};
  Channel kneeChannel{"", "0 0.5 1", keys(knee), 16};
  const std::string animations =
      "<library_animations><animation id=\"Action\">" + SamplerOf(hipChannel, "hip") +
      "<animation id=\"Root-anim\">" + SamplerOf(rootChannel, "local") + ChannelElement("local-s", "Root/matrix") +
      "</animation><animation id=\"Hip-anim\">" + ChannelElement("hip-s", "Hip/matrix") +
      "<animation id=\"Knee-anim\">" + SamplerOf(kneeChannel, "local") + ChannelElement("local-s", "Knee/matrix") +
      "</animation></animation></animation></library_animations>";
  ParseRun run = Extended(animations + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.console, "");
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  ASSERT_NE(d, nullptr);
  const int r = JointIndex(d, "Root"), h = JointIndex(d, "Hip"), n = JointIndex(d, "Knee");
  ASSERT_TRUE(r >= 0 && h >= 0 && n >= 0);
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  // Shared key times: a frame per key, at the rate of their spacing.
  ASSERT_EQ(motion->GetNbFrames(), 3);
  EXPECT_EQ(Rate(), 2.0f);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const Matrix rootWorld = root(k), hipWorld = Product(rootWorld, hip(k)), kneeWorld = Product(hipWorld, knee(k));
    ExpectPose(World(motion, k, r), rootWorld, 1e-12, "Root");
    ExpectPose(World(motion, k, h), hipWorld, 1e-12, "Hip");
    ExpectPose(World(motion, k, n), kneeWorld, 1e-12, "Knee");
  }
  ExpectCleanTeardown();
}

// 3ds Max: translate and rotate elements animated member by member, with keys at other times
// for each, BEZIER curves with 2-D tangents, and the MAX3D frame rate, which the frames follow.
TEST_F(ExtendedAnimation, MaxTranslateAndRotateChannelsWithBezierKeys) {
  const std::string scene = Scene(
      Node("Bone01", "JOINT",
           "<translate sid=\"translation\">0 0 0</translate><rotate sid=\"rotationZ\">0 0 1 0</rotate>" +
               Node("Bone02", "JOINT", "<translate sid=\"translation\">1 0 0</translate>")),
      "10");
  // X: control points at the thirds in time, so x(s) = s and X(t) = 3 (3t^2 - 2t^3).
  Channel x{"Bone01/translation.X", "0 1", "0 3", 1, "BEZIER BEZIER", "-0.3333333333333333 0 0.6666666666666666 3",
            "0.3333333333333333 0 1.3333333333333333 3"};
  // Y: control times at the middle, so the time curve itself is a cubic to solve.
  Channel y{"Bone02/translation.Y", "0 1", "0 1", 1, "BEZIER BEZIER", "0 0 0.5 1", "0.5 0 1 1"};
  Channel angle{"Bone01/rotationZ.ANGLE", "0 0.4", "0 90", 1, "LINEAR LINEAR"};
  ParseRun run = Extended(Animations({x, y, angle}) + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.console, "");
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const int b1 = JointIndex(d, "Bone01"), b2 = JointIndex(d, "Bone02");
  ASSERT_TRUE(b1 >= 0 && b2 >= 0);
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  // From the earliest key (0) to the latest (1) at the recorded 10 per second, which stays.
  ASSERT_EQ(motion->GetNbFrames(), 11);
  EXPECT_EQ(Rate(), 10.0f);
  for (int f = 0; f <= 10; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const double t = f / 10.0;
    const double xValue = 3 * (3 * t * t - 2 * t * t * t);
    const double yValue = Bezier(0, 0, 1, 1, BezierParameter(0, 0.5, 0.5, 1, t));
    // Held at 90 degrees after its last key.
    const double degrees = t >= 0.4 ? 90.0 : 90.0 * t / 0.4;
    const Matrix bone01 = Rotation(2, Radians(degrees), xValue, 0, 0);
    ExpectPose(World(motion, f, b1), bone01, 1e-9, "Bone01");
    ExpectPose(World(motion, f, b2), Product(bone01, Translation(1, yValue, 0)), 1e-9, "Bone02");
  }
  ExpectCleanTeardown();
}

// Maya: rotate elements per axis animated by their ANGLE, and a whole translate of stride 3, on
// shared key times (a frame per key with the values as they stand).
TEST_F(ExtendedAnimation, MayaRotateAngleChannels) {
  const std::string scene = Scene(Node(
      "joint1", "JOINT",
      "<translate sid=\"translate\">0 0 0</translate><rotate sid=\"rotateZ\">0 0 1 0</rotate>"
      "<rotate sid=\"rotateY\">0 1 0 0</rotate><rotate sid=\"rotateX\">1 0 0 0</rotate>" +
          Node("joint2", "JOINT", "<translate sid=\"translate\">2 0 0</translate>")));
  const std::vector<Channel> channels = {{"joint1/rotateX.ANGLE", "0 1 2", "0 90 180"},
                                         {"joint1/rotateY.ANGLE", "0 1 2", "0 0 90"},
                                         {"joint1/translate", "0 1 2", "0 0 0 0 1 0 0 2 0", 3}};
  ParseRun run = Extended(Animations(channels) + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const int j1 = JointIndex(d, "joint1"), j2 = JointIndex(d, "joint2");
  ASSERT_TRUE(j1 >= 0 && j2 >= 0);
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 3);
  EXPECT_EQ(Rate(), 1.0f);
  const double xAngles[] = {0, 90, 180}, yAngles[] = {0, 0, 90};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const Matrix world = Product(Product(Translation(0, k, 0), Rotation(1, Radians(yAngles[k]), 0, 0, 0)),
                                 Rotation(0, Radians(xAngles[k]), 0, 0, 0));
    ExpectPose(World(motion, k, j1), world, 1e-12, "joint1");
    ExpectPose(World(motion, k, j2), Product(world, Translation(2, 0, 0)), 1e-12, "joint2");
  }
  ExpectCleanTeardown();
}

// An animated NODE above the root joint (an armature object's animation, with a NODE between)
// moves the root joint; a later document of the same rig is read against the first one's
// skeleton, with a motion of its own.
TEST_F(ExtendedAnimation, NodeAncestorsMoveTheRootAndClipsShareTheRig) {
  const std::string scene = Scene(Node(
      "Armature", "NODE",
      "<translate sid=\"location\">0 0 0</translate>" +
          Node("Offset", "NODE", Node("Hip", "JOINT", "<translate sid=\"t\">0 1 0</translate>"))));
  ParseRun run = Extended(Animations({{"Armature/location.X", "0 1", "0 5"}}) + scene, "first");
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  ASSERT_EQ(d->GetNbJoints(), 1);
  KEPMOBasicMotion* first = Motion("first");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->GetNbFrames(), 2);
  ExpectPose(World(first, 1, 0), Translation(5, 1, 0), 1e-12, "first");
  run = Extended(Animations({{"Hip/t.Z", "0 1 2", "0 1 2"}}) + scene, "second");
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetSkeletonDescription(), d);
  KEPMOBasicMotion* second = Motion("second");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->GetNbFrames(), 3);
  ExpectPose(World(second, 2, 0), Translation(0, 1, 2), 1e-12, "second");
  EXPECT_EQ(Motion("first")->GetNbFrames(), 2);
  ExpectCleanTeardown();
}

// The interpolation of each key, on X keys at 0, 1, 2 with values 0, 10, 20; a Y channel with
// other keys makes the motion sampled (30 per second: t = 0.5 is frame 15, t = 1.5 frame 45).
TEST_F(ExtendedAnimation, InterpolationPerKey) {
  struct Case {
    const char* name;
    std::string interpolations, inTangents, outTangents;
    int tangentStride;
    double atHalf, atOneAndHalf;
    std::string console;
  } cases[] = {
      {"no INTERPOLATION input: LINEAR", "", "", "", 1, 5, 15, ""},
      {"STEP holds the key's value", "STEP LINEAR LINEAR", "", "", 1, 0, 15, ""},
      // Hermite at s = 1/2: (v0 + v1) / 2 + (T0 - T1) / 8, tangents over s.
      {"HERMITE with tangents of values", "LINEAR HERMITE LINEAR", "0 0 0", "0 40 0", 1, 5, 20, ""},
      {"HERMITE with (time, value) tangents", "LINEAR HERMITE LINEAR", "0 0 1 0 1 0", "1 0 1 40 1 0", 2, 5, 20, ""},
      // Control values 0, 0, 10, 10 and 10, 30, 30, 20 at s = 1/2.
      {"BEZIER with tangents of values", "BEZIER BEZIER BEZIER", "0 10 30", "0 30 0", 1, 5, 26.25, ""},
      // Control times (3 and 1.5) outside the segment [1, 2] are kept within it: 2 and 1.5.
      {"BEZIER control times kept within the segment", "LINEAR BEZIER LINEAR", "0 0 1 0 1.5 30", "0 0 3 30 0 0", 2, 5,
       Bezier(10, 30, 30, 20, BezierParameter(1, 2, 1.5, 2, 1.5)), ""},
      {"an unknown name reads as LINEAR", "CARDINAL LINEAR STEP", "", "", 1, 5, 15,
       "Animation channel J/t.X: interpolation CARDINAL is read as LINEAR\n"},
      {"BEZIER without tangents reads as LINEAR", "BEZIER BEZIER BEZIER", "", "", 1, 5, 15,
       "Animation channel J/t.X: BEZIER and HERMITE keys without IN_TANGENT and OUT_TANGENT are read as LINEAR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel x{"J/t.X", "0 1 2", "0 10 20", 1, c.interpolations, c.inTangents, c.outTangents, c.tangentStride};
    Channel y{"J/t.Y", "0 2", "0 0"};
    ParseRun run = Extended(Animations({x, y}) + Scene(Node("J", "JOINT", "<translate sid=\"t\">0 0 0</translate>")));
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.console, c.console);
    KEPMOBasicMotion* motion = Motion();
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 61);
    EXPECT_NEAR(World(motion, 15, 0)[3], c.atHalf, 1e-9);
    EXPECT_NEAR(World(motion, 45, 0)[3], c.atOneAndHalf, 1e-9);
    EXPECT_NEAR(World(motion, 60, 0)[3], 20, 1e-12);
  }
  ExpectCleanTeardown();
}

// Element targets: (column)(row) of a matrix (the translation column is (3)(0), (3)(1),
// (3)(2)), (i) of a translate.
TEST_F(ExtendedAnimation, ElementTargets) {
  const std::string scene = Scene(Node(
      "B", "JOINT", MatrixElement(Translation(1, 2, 3)) + Node("C", "JOINT", "<translate sid=\"location\">0 0 0</translate>")));
  const std::vector<Channel> channels = {
      {"B/transform(3)(0)", "0 1", "1 5"}, {"B/transform(3)(2)", "0 1", "3 -3"}, {"C/location(1)", "0 1", "0 7"}};
  ParseRun run = Extended(Animations(channels) + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const int b = JointIndex(d, "B"), c = JointIndex(d, "C");
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 2);
  ExpectPose(World(motion, 0, b), Translation(1, 2, 3), 1e-12, "B at 0");
  ExpectPose(World(motion, 1, b), Translation(5, 2, -3), 1e-12, "B at 1");
  ExpectPose(World(motion, 1, c), Translation(5, 9, -3), 1e-12, "C at 1");
  ExpectCleanTeardown();
}

// Matrix element channels as the exporters that write them mean them: node/sid(i)(j) is
// column i of row j, and the first key of each channel is the node's own matrix there. The
// elements off the diagonal (the rotation's and the translation column) are where reading
// (row)(column) instead transposes the turn and drops the translation into the bottom row.
TEST_F(ExtendedAnimation, MatrixElementChannelsAreColumnThenRow) {
  const Matrix rest = Rotation(2, Radians(30), 1, 2, 3);
  const Matrix turned = Product(Rotation(0, Radians(50), 4, -5, 6), Rotation(1, Radians(20), 0, 0, 0));
  struct Case {
    const char* name;
    int rows;  // channels on rows 0 .. rows - 1, every column
  } cases[] = {{"every element", 4}, {"the rotation and the translation column", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Channel> channels;
    for (int j = 0; j < c.rows; ++j)
      for (int i = 0; i < 4; ++i) {
        const size_t element = static_cast<size_t>(4 * j + i);
        channels.push_back({"B/transform(" + std::to_string(i) + ")(" + std::to_string(j) + ")", "0 1",
                            Number(rest[element]) + " " + Number(turned[element])});
      }
    ParseRun run = Extended(Animations(channels) +
                                Scene(Node("B", "JOINT", MatrixElement(rest) +
                                                             Node("C", "JOINT", MatrixElement(Translation(0, 2, 0))))),
                            c.name);
    ASSERT_EQ(run.result, 0) << run.errors;
    // Keys of 0 0 0 1 on the bottom row are what a rigid placement holds: nothing to say.
    EXPECT_EQ(run.console, "");
    KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
    const int b = JointIndex(d, "B"), cj = JointIndex(d, "C");
    ASSERT_TRUE(b >= 0 && cj >= 0);
    KEPMOBasicMotion* motion = Motion(c.name);
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 2);
    ExpectPose(World(motion, 0, b), rest, 1e-12, "B at rest");
    ExpectPose(World(motion, 1, b), turned, 1e-12, "B turned");
    ExpectPose(World(motion, 1, cj), Product(turned, Translation(0, 2, 0)), 1e-12, "C below the turned B");
  }
  ExpectCleanTeardown();
}

// A channel on the bottom row of a matrix (row 3, the targets (i)(3), or one index 12 to 15)
// that holds anything but 0 0 0 1 would make the matrix projective: skipped with a console
// line; keys that hold what a rigid placement holds are read silently.
TEST_F(ExtendedAnimation, BottomRowChannels) {
  struct Case {
    std::string target, values, console;
  } cases[] = {
      {"B/m(0)(3)", "0 0", ""},
      {"B/m(3)(3)", "1 1", ""},
      {"B/m(1)(3)", "0 0.5", "Animation channel target \"B/m(1)(3)\" animates row 3 of a matrix, which a rigid "
                             "placement cannot hold: skipped\n"},
      {"B/m(15)", "1 2", "Animation channel target \"B/m(15)\" animates row 3 of a matrix, which a rigid placement "
                         "cannot hold: skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A translation channel beside it, so that the document has a motion either way.
    const std::vector<Channel> channels = {{"B/m(3)(1)", "0 1", "0 4"}, {c.target, "0 1", c.values}};
    ParseRun run = Extended(Animations(channels) + Scene(Node("B", "JOINT", MatrixElement(kIdentityMatrix, "m"))),
                            c.target);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.console, c.console);
    KEPMOBasicMotion* motion = Motion(c.target);
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 2);
    ExpectPose(World(motion, 1, 0), Translation(0, 4, 0), 1e-12, "B");
  }
  ExpectCleanTeardown();
}

// Channels on what is not a transform, on nodes whose transform is one matrix (where a whole
// target drives the matrix whatever its sid): an exporter's dynamic attribute in an extra, a
// morph weight, a material parameter bound under the node's instance. Each is skipped with a
// console line naming it; the channel on the joint's matrix beside it is read.
TEST_F(ExtendedAnimation, ChannelsOnWhatIsNotATransform) {
  const std::string extra =
      "<extra><technique profile=\"OpenCOLLADAMaya\"><dynamic_attributes><squash short_name=\"sq\" type=\"double\" "
      "sid=\"squash\">1</squash></dynamic_attributes></technique></extra>";
  const std::string material =
      "<instance_geometry url=\"#g\"><bind_material><param sid=\"diffuse\" semantic=\"DIFFUSE\" type=\"float4\"/>"
      "<technique_common><instance_material symbol=\"m\" target=\"#mat\"/></technique_common></bind_material>"
      "</instance_geometry>";
  struct Case {
    const char* name;
    std::string inner;  // J's content after its matrix
    Channel channel;
    std::string console;
  } cases[] = {
      {"a dynamic attribute", extra, {"J/squash", "0 1", "1 2"},
       "Animation channel target \"J/squash\" names a <squash> of its node, not a transformation: skipped\n"},
      {"a morph weight", "", {"J/Body-morph-weights", "0 1", "0 1 1 0", 2},
       "Animation channel target \"J/Body-morph-weights\" names no transformation of its node and its keys are 2 "
       "numbers, not matrices: skipped\n"},
      {"a morph weight by index", "", {"J/Body-morph-weights(0)", "0 1", "0 1"},
       "Animation channel target \"J/Body-morph-weights(0)\" names no transformation of its node: skipped\n"},
      {"a bound material parameter", material, {"J/diffuse", "0 1", "1 0 0 1 0 1 0 1", 4},
       "Animation channel target \"J/diffuse\" names a <param> of its node, not a transformation: skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Channel matrix{"J/transform", "0 1", Matrix16(kIdentityMatrix) + " " + Matrix16(Translation(0, 3, 0)), 16};
    ParseRun run = Extended(Animations({c.channel, matrix}) +
                                Scene(Node("J", "JOINT", MatrixElement(kIdentityMatrix) + c.inner)),
                            c.name);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.console, c.console);
    KEPMOBasicMotion* motion = Motion(c.name);
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 2);
    ExpectPose(World(motion, 1, 0), Translation(0, 3, 0), 1e-12, "J");
  }
  ExpectCleanTeardown();
}

// Two channels on one value: document order, the later one read, and a console line naming
// both, once per pair however many values they share.
TEST_F(ExtendedAnimation, TwoChannelsOnOneValue) {
  const std::string scene =
      Scene(Node("J", "JOINT", "<translate sid=\"t\">0 0 0</translate>" + MatrixElement(kIdentityMatrix, "m")));
  // Animations() puts channel i in an animation of id "c<i>", which the line gives with it.
  auto line = [](const std::string& a, int ia, const std::string& b, int ib) {
    const std::string later = "\"" + b + "\" (animation \"c" + std::to_string(ib) + "\")";
    return "Animation channels \"" + a + "\" (animation \"c" + std::to_string(ia) + "\") and " + later +
           " drive the same value: the later one, " + later + ", is read\n";
  };
  struct Case {
    const char* name;
    std::vector<Channel> channels;
    Matrix atOne;  // J's world placement at t = 1
    std::string console;
  } cases[] = {
      {"one member twice", {{"J/t.X", "0 1", "0 1"}, {"J/t.X", "0 1", "0 2"}}, Translation(2, 0, 0),
       line("J/t.X", 0, "J/t.X", 1)},
      {"a member after the whole step", {{"J/t", "0 1", "0 0 0 1 1 1", 3}, {"J/t.Y", "0 1", "0 5"}},
       Translation(1, 5, 1), line("J/t", 0, "J/t.Y", 1)},
      {"the whole step after two of its members",
       {{"J/t.X", "0 1", "0 7"}, {"J/t.Z", "0 1", "0 7"}, {"J/t", "0 1", "0 0 0 1 2 3", 3}}, Translation(1, 2, 3),
       line("J/t.X", 0, "J/t", 2) + line("J/t.Z", 1, "J/t", 2)},
      {"a matrix element after the whole matrix",
       {{"J/m", "0 1", Matrix16(kIdentityMatrix) + " " + Matrix16(Translation(1, 1, 1)), 16},
        {"J/m(3)(1)", "0 1", "0 9"}},
       Translation(1, 9, 1), line("J/m", 0, "J/m(3)(1)", 1)},
      {"other values of one step", {{"J/t.X", "0 1", "0 1"}, {"J/t.Y", "0 1", "0 1"}}, Translation(1, 1, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseRun run = Extended(Animations(c.channels) + scene, c.name);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.console, c.console);
    KEPMOBasicMotion* motion = Motion(c.name);
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 2);
    ExpectPose(World(motion, 1, 0), c.atOne, 1e-12, "J");
  }
  ExpectCleanTeardown();
}

// A matrix channel between its keys: rotation by slerp, translation and scale linearly (the
// scale shows in the child's position); STEP holds. A child channel with keys at other times
// makes the motion sampled (t = 0.5 is frame 15).
TEST_F(ExtendedAnimation, MatrixKeysInterpolateDecomposed) {
  Matrix turned = Rotation(2, Radians(90), 2, 0, 0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) turned[static_cast<size_t>(4 * r + c)] *= 3;
  const std::string keys = Matrix16(kIdentityMatrix) + " " + Matrix16(turned);
  const std::string child = Matrix16(Translation(1, 0, 0));
  struct Case {
    const char* name;
    std::string interpolations;
    Matrix a, b;  // the world placements of A and B at t = 0.5
  } cases[] = {
      {"slerp", "LINEAR LINEAR", Rotation(2, Radians(45), 1, 0, 0),
       Rotation(2, Radians(45), 1 + std::sqrt(2.0), std::sqrt(2.0), 0)},
      {"STEP", "STEP STEP", kIdentityMatrix, Translation(1, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Channel> channels = {{"A/transform", "0 1", keys, 16, c.interpolations},
                                           {"B/transform", "0 0.5 1", child + " " + child + " " + child, 16}};
    ParseRun run = Extended(Animations(channels) +
                            Scene(Node("A", "JOINT", MatrixElement(kIdentityMatrix) +
                                                         Node("B", "JOINT", MatrixElement(Translation(1, 0, 0))))));
    ASSERT_EQ(run.result, 0) << run.errors;
    KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
    const int a = JointIndex(d, "A"), b = JointIndex(d, "B");
    KEPMOBasicMotion* motion = Motion();
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 31);
    ExpectPose(World(motion, 15, a), c.a, 1e-9, "A");
    ExpectPose(World(motion, 15, b), c.b, 1e-9, "B");
    // At the last key the key itself: a quarter turn, B three units out.
    ExpectPose(World(motion, 30, b), Rotation(2, Radians(90), 2, 3, 0), 1e-9, "B at the end");
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedAnimation, FrameRateRules) {
  struct Case {
    const char* name;
    std::vector<std::string> times;  // one channel per entry
    std::string recorded;            // MAX3D frame_rate, or none
    int frames;
    float rate;
  } cases[] = {
      {"Blender's keys at frame / 24", {"0.04166667 0.08333334 0.125 0.1666667"}, "", 4, 24.0f},
      {"shared keys not evenly spaced", {"0 0.1 0.5"}, "", 3, 30.0f},
      {"one key", {"2"}, "", 1, 30.0f},
      {"differing keys: 30 per second", {"0 1", "0 0.5"}, "", 31, 30.0f},
      {"the last frame at or after the latest key", {"0 1.01", "0 0.5"}, "", 32, 30.0f},
      {"differing keys at the recorded rate", {"0 1", "0.2 0.5"}, "25", 26, 25.0f},
      {"shared keys keep the recorded rate", {"0 0.5 1"}, "12", 3, 12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Channel> channels;
    for (const std::string& times : c.times) {
      std::string values;
      for (int k = 0; k < Tokens(times); ++k) values += std::to_string(k) + " ";
      channels.push_back({"J/t.X", times, values});
    }
    ParseRun run = Extended(
        Animations(channels) + Scene(Node("J", "JOINT", "<translate sid=\"t\">0 0 0</translate>"), c.recorded),
        c.name);
    ASSERT_EQ(run.result, 0) << run.errors;
    KEPMOBasicMotion* motion = Motion(c.name);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->GetNbFrames(), c.frames);
    EXPECT_EQ(Rate(c.name), c.rate);
  }
  ExpectCleanTeardown();
}

// Blender's object animation (shared/corpus): location, rotation and scale members with BEZIER
// keys on shared times, every fifth frame at 24 per second.
TEST_F(ExtendedAnimation, BlendersAnimatedCube) {
  const std::string path = std::string(KEPMO_CORPUS_DIR) + "/blender/animated-blender-cube.dae";
  if (!std::ifstream(path)) GTEST_SKIP() << "no " << path << " (the corpus beside the project)";
  parser->SetExtendedImport(1);
  ParseRun run = ParsePath(path);
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  ASSERT_NE(d, nullptr);
  const int cube = JointIndex(d, "Cube");
  ASSERT_GE(cube, 0);
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 5);
  EXPECT_NEAR(Rate(), 4.8, 1e-5);
  const double x[] = {0, 0, 2, 2, 0}, z[] = {0, 2, 2, 0, 0};
  for (int k = 0; k < 5; ++k) ExpectPose(World(motion, k, cube), Translation(x[k], 0, z[k]), 1e-12, std::to_string(k));
  ExpectCleanTeardown();
}

// Channels that drive nothing of the skeleton are skipped with a console line, whatever their
// sampler holds; with nothing left the document has the one-frame rest motion and no rate.
TEST_F(ExtendedAnimation, SkippedChannels) {
  struct Case {
    std::string target, console;
  } cases[] = {
      {"Nobody/t.X", "Animation channel target \"Nobody/t.X\" names no node: skipped\n"},
      {"J/nothing", "Animation channel target \"J/nothing\" names no transformation of its node: skipped\n"},
      {"J/t.ANGLE", "Animation channel target \"J/t.ANGLE\" names no value of its translate: skipped\n"},
      {"J/t(0)(1)", "Animation channel target \"J/t(0)(1)\" names no value of its translate: skipped\n"},
      {"J/m(4)(0)", "Animation channel target \"J/m(4)(0)\" names no value of its matrix: skipped\n"},
      {"J", "Animation channel target \"J\" is not an address of a transformation: skipped\n"},
      {"Mesh/t.X", "Animation channel target \"Mesh/t.X\" moves no joint: skipped\n"},
  };
  const std::string scene =
      Scene(Node("J", "JOINT", "<translate sid=\"t\">0 4 0</translate>" + MatrixElement(kIdentityMatrix, "m")) +
            Node("Mesh", "NODE", "<translate sid=\"t\">0 0 0</translate>"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The sampler names sources that do not exist: a skipped channel's sampler is not read.
    const std::string animations = "<library_animations><animation id=\"a\"><sampler id=\"s\"><input semantic=\"INPUT\" "
                                   "source=\"#none\"/></sampler>" +
                                   ChannelElement("s", c.target) + "</animation></library_animations>";
    ParseRun run = Extended(animations + scene, c.target);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(run.console, c.console);
    KEPMOBasicMotion* motion = Motion(c.target);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->GetNbFrames(), 1);
    EXPECT_EQ(Rate(c.target), -1.0f);
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedAnimation, FailuresAndTheirChains) {
  const std::string scene = Scene(Node("J", "JOINT", "<translate sid=\"t\">0 0 0</translate>"));
  const Channel good{"J/t.X", "0 1", "0 1"};
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = Animations({good});
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string animations;
    std::vector<int> lines;
  } cases[] = {
      {"the channel names no sampler", with("source=\"#c0-s\"", "source=\"#nothing\""), {2110, 2100, 298}},
      {"the sampler has no OUTPUT", with("<input semantic=\"OUTPUT\"", "<input semantic=\"OTHER\""), {2111, 2100, 298}},
      {"the OUTPUT names no source", with("semantic=\"OUTPUT\" source=\"#c0-out\"", "semantic=\"OUTPUT\" source=\"#x\""),
       {2120, 2114, 2100, 298}},
      {"a source without accessor", with("<technique_common><accessor source=\"#c0-out-a\" count=\"2\" stride=\"1\"/>"
                                         "</technique_common>",
                                         ""),
       {2121, 2114, 2100, 298}},
      {"a count that is no integer", with("count=\"2\" stride=\"1\"/></technique_common></source><source id=\"c0-out\"",
                                          "count=\"two\" stride=\"1\"/></technique_common></source><source id=\"c0-out\""),
       {2122, 2112, 2100, 298}},
      {"fewer values than keys", with("source=\"#c0-out-a\" count=\"2\"", "source=\"#c0-out-a\" count=\"1\""),
       {2115, 2100, 298}},
      {"an accessor past its array", with(">0 1</float_array><technique_common><accessor source=\"#c0-out-a\"",
                                          ">0</float_array><technique_common><accessor source=\"#c0-out-a\""),
       {2125, 2114, 2100, 298}},
      {"values that are not numbers", with(">0 1</float_array><technique_common><accessor source=\"#c0-out-a\"",
                                           ">0 one</float_array><technique_common><accessor source=\"#c0-out-a\""),
       {646, 2126, 2114, 2100, 298}},
      {"key times that go back", with(">0 1</float_array><technique_common><accessor source=\"#c0-in-a\"",
                                      ">1 0</float_array><technique_common><accessor source=\"#c0-in-a\""),
       {2113, 2100, 298}},
      // Pairs are read where the stride has room for them: the pairs must fit the array.
      {"tangent pairs past their array",
       [] {
         std::string s = Animations({{"J/t.X", "0 1", "0 1", 1, "BEZIER BEZIER", "0 0 1 1", "0 0 1 2"}});
         const std::string from = "count=\"4\">0 0 1 1</float_array>";
         s.replace(s.find(from), from.size(), "count=\"3\">0 0 1</float_array>");
         return s;
       }(),
       {2125, 2117, 2100, 298}},
      {"an OUTPUT stride below the target's values", Animations({{"J/t", "0 1", "0 1"}}), {2123, 2114, 2100, 298}},
      {"keys at 0 and 10^9 seconds", Animations({good, {"J/t.Y", "0 1e9", "0 1"}}), {2130, 2101, 298}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseRun run = Extended(c.animations + scene, c.name);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.lines, c.lines) << run.errors;
    // The failed animations leave the one-frame rest motion.
    KEPMOBasicMotion* motion = Motion(c.name);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->GetNbFrames(), 1);
  }
  ExpectCleanTeardown();
}

// A sampled motion that would pass the memory limit fails before it is made; the same document
// with room for it reads.
TEST_F(ExtendedAnimation, TheMotionCountsAgainstTheMemoryLimit) {
  const std::string body = Animations({{"J/t.X", "0 1000", "0 1"}, {"J/t.Y", "0 1", "0 1"}}) +
                           Scene(Node("J", "JOINT", "<translate sid=\"t\">0 0 0</translate>" +
                                                        Node("K", "JOINT", "<translate sid=\"t\">1 0 0</translate>")));
  ParseRun run = Extended(body, "free");
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_NE(Motion("free"), nullptr);
  EXPECT_EQ(Motion("free")->GetNbFrames(), 30001);
  const size_t peak = parser->GetMemoryPeak();
  const size_t motionBytes = KEPMOBasicMotion::StorageBytesFor(2, 30001);
  ASSERT_GT(motionBytes, peak / 2);
  parser->SetMemoryLimit(peak - motionBytes / 2);
  run = Extended(body, "limited");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, std::vector<int>({2131, 2101, 298})) << run.errors;
  EXPECT_NE(run.errors.find("Import memory limit of"), std::string::npos);
  parser->SetMemoryLimit(0);
  ExpectCleanTeardown();
}

// Rotation matrices as exporters round them (six significant digits): orthonormal only to
// about 1e-6.
std::string Rounded(const Matrix& m) {
  std::string s;
  char number[32];
  for (double v : m) {
    std::snprintf(number, sizeof number, "%.6g ", v);
    s += number;
  }
  return s;
}

// A document the default import reads gives the same motion in extended mode, bit for bit: the
// walk fixture, and sampled matrices of rounded rotations on matrices without sid (the default
// reads only the node id of a target).
TEST_F(ExtendedAnimation, ADefaultDocumentGivesTheSameMotionInBothModes) {
  std::string hipKeys, kneeKeys;
  for (int k = 0; k < 4; ++k) {
    hipKeys += Rounded(Rotation(2, Radians(7.0 * k), 0.1 * k, 1, 0));
    kneeKeys += Rounded(Rotation(0, Radians(-11.0 * k), 0, -0.45, 0.01));
  }
  const std::string rounded =
      Collada(Animations({{"Hip/transform", "0 0.0333333 0.0666667 0.1", hipKeys, 16},
                          {"Knee/transform", "0 0.0333333 0.0666667 0.1", kneeKeys, 16}}) +
              Scene(Node("Hip", "JOINT",
                         "<matrix>" + Rounded(Rotation(2, Radians(3), 0, 1, 0)) + "</matrix>" +
                             Node("Knee", "JOINT", "<matrix>" + Rounded(Rotation(0, Radians(5), 0, -0.45, 0)) +
                                                       "</matrix>"))));
  for (const std::string& path : {DataPath("scene_walk3.dae"), WriteTempFile(rounded)}) {
    SCOPED_TRACE(path);
    KEPMOColladaParser* both[2] = {new (host.allocator) KEPMOColladaParser(host.factory, host.allocator),
                                   new (host.allocator) KEPMOColladaParser(host.factory, host.allocator)};
    both[1]->SetExtendedImport(1);
    for (KEPMOColladaParser* p : both) ASSERT_EQ(p->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("d")), 0);
    KEPMOBasicMotion* a = both[0]->GetMotionFromFileId(KEPUnicodeString("d"));
    KEPMOBasicMotion* b = both[1]->GetMotionFromFileId(KEPUnicodeString("d"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_GT(a->GetNbFrames(), 1);
    ASSERT_EQ(a->GetNbFrames(), b->GetNbFrames());
    const int joints = both[0]->GetSkeletonDescription()->GetNbJoints();
    ASSERT_EQ(both[1]->GetSkeletonDescription()->GetNbJoints(), joints);
    int differing = 0;
    for (int f = 0; f < a->GetNbFrames(); ++f)
      for (int j = 0; j < joints; ++j) {
        KEPCDSTransformation ta, tb;
        ASSERT_TRUE(a->GetPlacement(f, j, ta));
        ASSERT_TRUE(b->GetPlacement(f, j, tb));
        for (int r = 0; r < 3; ++r) {
          differing += ta.GetVector()[r] != tb.GetVector()[r];
          for (int c = 0; c < 3; ++c) differing += ta.GetMatrix()(r, c) != tb.GetMatrix()(r, c);
        }
      }
    EXPECT_EQ(differing, 0);
    // The walk records 30 per second; the rounded keys are 1/30 s apart, which extended mode
    // gives as the rate where the document records none.
    EXPECT_EQ(both[1]->GetFrameRate(KEPUnicodeString("d")), 30.0f);
    for (KEPMOColladaParser* p : both) KEPMOColladaParser::RemoveInstance(host.allocator, p);
  }
  ExpectCleanTeardown();
}

// A hand-edited source with a value too many (a key time, or a stray word after the values) is
// read as its first `count` values, with a console line.
TEST_F(ExtendedAnimation, ArraysPastTheirCountAreReadToIt) {
  const std::string scene = Scene(Node("C", "JOINT", "<translate sid=\"location\">0 0 0</translate>"));
  std::string animations = Animations({{"C/location(1)", "0 1", "0 7"}});
  animations.replace(animations.find(">0 1</float_array>"), 18, ">0 1 2</float_array>");
  animations.replace(animations.find(">0 7</float_array>"), 18, ">0 7 seven</float_array>");
  ParseRun run = Extended(animations + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_NE(run.console.find("float_array \"c0-in-a\" holds 3 values, more than its count 2: the first 2 are read"),
            std::string::npos) << run.console;
  EXPECT_NE(run.console.find("float_array \"c0-out-a\" holds 3 values, more than its count 2"), std::string::npos)
      << run.console;
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 2);
  ExpectPose(World(motion, 1, JointIndex(parser->GetSkeletonDescription(), "C")), Translation(0, 7, 0), 1e-12, "C at 1");
  ExpectCleanTeardown();
}

// A channel on a node of library_nodes that two instance_node elements copy drives both copies:
// COLLADA animates the instanced node, and every instance shows it (a leg instanced left and
// right bends at both knees).
TEST_F(ExtendedAnimation, AChannelOnAnInstancedNodeDrivesEveryInstance) {
  const std::string library =
      "<library_nodes><node id=\"Leg\" type=\"JOINT\"><translate>0 -1 0</translate>"
      "<node id=\"Knee\" type=\"JOINT\"><translate sid=\"location\">0 -1 0</translate></node></node></library_nodes>";
  const std::string scene = Scene(Node(
      "Hips", "JOINT",
      "<node id=\"LeftHip\" type=\"NODE\"><translate>1 0 0</translate><instance_node url=\"#Leg\"/></node>"
      "<node id=\"RightHip\" type=\"NODE\"><translate>-1 0 0</translate><instance_node url=\"#Leg\"/></node>"));
  ParseRun run = Extended(library + Animations({{"Knee/location(1)", "0 1", "-1 -3"}}) + scene);
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const int left = JointIndex(d, "LeftHip.Knee"), right = JointIndex(d, "RightHip.Knee");
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  KEPMOBasicMotion* motion = Motion();
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 2);
  ExpectPose(World(motion, 0, left), Translation(1, -2, 0), 1e-12, "left knee at 0");
  ExpectPose(World(motion, 1, left), Translation(1, -4, 0), 1e-12, "left knee at 1");
  ExpectPose(World(motion, 1, right), Translation(-1, -4, 0), 1e-12, "right knee at 1");
  ExpectCleanTeardown();
}

}  // namespace
