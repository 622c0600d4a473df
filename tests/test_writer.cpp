// The COLLADA writer: whole documents against expected texts, number formatting, the motion's
// position after sampling, the mended failure paths (no partial document is ever left), name
// escaping, and the round trip through the import.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ColladaParser.m/src/KEPMO4x4Matrix.h"
#include "LinkLayouts.h"
#include "TempDir.h"
#include "TestSupport.h"

// Reaches the writer's private members for the tests that look at single operations.
class KEPMOColladaWriterTestAccess {
 public:
  static KEPUnicodeString NodeName(KEPMOColladaWriter& w, const KEPMOSkeletonJointDescription* j) {
    return w.GetNodeName(j);
  }
  // Sets the writer's level and leaves it there, so a later call on the same writer starts from
  // this level and not from the one before.
  static std::string Space(KEPMOColladaWriter& w, int level) {
    w.m_context.level = level;
    return w.space(w.m_context);
  }
  // Sets the level outright, then steps it up and down: start 2 with three ups and one down ends
  // at 4. There is no floor, so a lone down from 0 gives -1.
  static int LevelAfter(KEPMOColladaWriter& w, int start, int ups, int downs) {
    w.m_context.level = start;
    for (int i = 0; i < ups; ++i) w.incTab();
    for (int i = 0; i < downs; ++i) w.decTab();
    return w.m_context.level;
  }
  // FormatDouble returns the position after the last character, and the string is built from that
  // range, so no terminating zero is relied on.
  static std::string Format(double v) {
    char buf[64];
    char* end = KEPMOColladaWriter::FormatDouble(buf, v);
    return std::string(buf, end);
  }
  // Write_Joint_node at level 0 with no stream: the result, the bytes it left in the buffer
  // (everything when they fit) and the level afterwards.
  struct JointNodeRun {
    bool ok;
    size_t buffered;
    int level;
  };
  static JointNodeRun JointNode(KEPMOColladaWriter& w, const KEPMOSkeletonJointDescription* j) {
    // The count must start at zero for `buffered` to cover this call alone.
    w.m_used = 0;
    w.m_context.level = 0;
    const bool ok = w.Write_Joint_node(j);
    const JointNodeRun run{ok, w.m_used, w.m_context.level};
    // Empties the buffer again, so the loose node text is not taken as pending output by a later
    // use of the writer.
    w.m_used = 0;
    return run;
  }
  // Pins the time the writer stamps into the document, which keeps the created and modified lines
  // the same from run to run.
  static void SetTime(KEPMOColladaWriter& w, long long t) { w.m_fixedTime = t; }
};

namespace {

using kepmo_test::ConsoleCapture;
using kepmo_test::DataPath;
using kepmo_test::Host;
using kepmo_test::NoSkeletonFactory;
using kepmo_test::ParseRun;
using kepmo_test::ReadFile;
using Access = KEPMOColladaWriterTestAccess;

// ---------------------------------------------------------------------------------------------
// Skeletons and motions built with the host layer.
// ---------------------------------------------------------------------------------------------

struct JointSpec {
  const char* name;  // null: no name
  int parent;        // index of the parent joint, -1 for the root
  double position[3];
  double orientation[4];         // w, x, y, z
  bool emptySlotBefore = false;  // the parent gets an empty child slot before this joint
};

// Quaternions whose rotation matrices are exact in binary, so that expected documents do not
// depend on the last bits of the host's maths.
const double kIdentity[4] = {1, 0, 0, 0};
// A half turn about x has the matrix diag(1, -1, -1), so its entries are whole numbers.
const double kHalfTurnX[4] = {0, 1, 0, 0};
const double kHalfTurnZ[4] = {0, 0, 0, 1};
// A third of a turn about the diagonal (1, 1, 1). It carries x to y, y to z and z to x, so the
// matrix holds just zeros and ones although the quaternion has four halves.
const double kCycleXYZ[4] = {0.5, 0.5, 0.5, 0.5};
// The conjugate of kCycleXYZ, hence the same cycle run backwards.
const double kCycleBack[4] = {0.5, -0.5, -0.5, -0.5};

// Owns one description and one motion made by the host's factory. Tests keep it in an inner block
// so that it is destroyed before host.ExpectNothingLeft() looks for leftovers; the host must
// outlive it.
struct Scene {
  explicit Scene(Host& h) : host(h) {}
  ~Scene() { Clear(); }
  // The motion was created from the description, so it is released first. Setting both pointers to
  // null keeps the destructor from releasing the same objects again after an explicit Clear. A
  // scene built without frames passes a null motion to Release.
  void Clear() {
    host.factory.Release(motion);
    host.factory.Release(description);
    motion = nullptr;
    description = nullptr;
  }
  Host& host;
  KEPMOSkeletonDescription* description = nullptr;
  KEPMOBasicMotion* motion = nullptr;
};

// Joints must be listed parents first, because `parent` is an index into the same list and is
// looked up among the joints made so far. The function returns void since the ASSERT macros need
// that; a failed one leaves this function but not the calling test.
void Build(Scene& scene, const std::vector<JointSpec>& joints, int upAxis) {
  int error = 0;
  scene.description = scene.host.factory.CreateSkeletonDescription(error);
  ASSERT_NE(scene.description, nullptr);
  scene.description->SetUpAxis(upAxis);
  for (size_t i = 0; i < joints.size(); ++i) {
    const JointSpec& s = joints[i];
    KEPMOSkeletonJointDescription* joint = nullptr;
    if (s.parent < 0) {
      // The root comes with the description and is fetched, not created, so a list has one entry
      // with parent -1, and that entry comes first.
      joint = scene.description->GetRootJoint();
    } else {
      KEPMOSkeletonJointDescription* parent = scene.description->GetJoint(s.parent);
      if (s.emptySlotBefore) parent->AddEmptyChildSlot();
      joint = scene.description->CreateJoint(parent);
    }
    ASSERT_NE(joint, nullptr);
    // Ties the position in the list to the joint's index. The parent numbers in the lists and
    // names such as Node4 in the expected texts depend on it.
    ASSERT_EQ(joint->GetIndex(), static_cast<int>(i));
    if (s.name) joint->SetName(s.name);
    joint->SetPosition(s.position[0], s.position[1], s.position[2]);
    joint->SetOrientation(s.orientation);
  }
}

// Frame f poses joint j with a rotation from a small set of exact ones and a translation that
// exercises the number format.
void AddFrames(Scene& scene, int frames) {
  // Created on the first call; later calls append to the same motion.
  if (!scene.motion) scene.motion = scene.host.factory.CreateBasicMotion(1, scene.description, nullptr);
  ASSERT_NE(scene.motion, nullptr);
  KEPMOSkeleton* skeleton = scene.host.factory.CreateSkeleton(scene.description, nullptr);
  ASSERT_NE(skeleton, nullptr);
  const double* rotations[] = {kIdentity, kHalfTurnX, kCycleXYZ, kHalfTurnZ, kCycleBack};
  const double translations[][3] = {{0, 90, 0}, {0.1, -0.0, 29.97}, {1e-05, 1e20, -2.5}, {1e-17, 123456.75, 3}};
  // Continuing from the frames already held keeps the pose pattern a function of the absolute
  // frame number, however many calls built the motion.
  const int start = scene.motion->GetNbFrames();
  for (int f = start; f < start + frames; ++f) {
    for (int j = 0; j < scene.description->GetNbJoints(); ++j) {
      KEPMOSkeletonJoint* joint = skeleton->GetJointByIndex(j);
      // Frame 1 of joint 3 takes entry (1 + 3) % 5 = 4, kCycleBack; joint 4 in the same frame
      // wraps round to entry 0, the identity.
      joint->SetOrientation(rotations[(f + j) % 5]);
      // Frame 1 of joint 3 takes entry (1 + 6) % 4 = 3. Joints two apart share an entry within a
      // frame, since 2 * 2 is a full round of the four.
      const double* t = translations[(f + 2 * j) % 4];
      // The factor f + 1 changes x when the table repeats after four frames: entry 1 gives x = 0.2
      // at frame 1 and 0.6 at frame 5 for joint 0.
      joint->SetPosition(t[0] * (f + 1), t[1], t[2]);
    }
    ASSERT_TRUE(scene.motion->AddFrame(skeleton));
  }
  scene.host.factory.Release(skeleton);
}

const std::vector<JointSpec> kSingleJoint = {{"Root", -1, {1.5, -2, 0.25}, {1, 0, 0, 0}}};

// Hips with three child slots, the second one empty; a nameless joint of index 4.
const std::vector<JointSpec> kHips = {
    {"Hips", -1, {0, 90, 0}, {1, 0, 0, 0}},
    {"LeftUpLeg", 0, {10, -5, 0}, {0, 1, 0, 0}},
    {"RightUpLeg", 0, {-10, -5, 0}, {0.5, 0.5, 0.5, 0.5}, true},
    {"LeftLeg", 1, {0, -40, 0.1}, {1, 0, 0, 0}},
    {nullptr, 2, {0, -40, -0.0}, {0, 0, 0, 1}},
};

// Tab, line feed and carriage return, which an attribute value would fold into blanks.
const std::vector<JointSpec> kWhiteSpaceNames = {
    {"tab\there", -1, {0, 1, 0}, {1, 0, 0, 0}},
    {"two\nlines", 0, {0, 2, 0}, {1, 0, 0, 0}},
    {"cr\r lf\r\n", 1, {0, 3, 0}, {1, 0, 0, 0}},
};

// Between them the names hold the five characters that XML has predefined entities for: less-than,
// ampersand, double quote, apostrophe and greater-than.
const std::vector<JointSpec> kEscapedNames = {
    {"a<b", -1, {0, 1, 0}, {1, 0, 0, 0}},
    {"R&D \"x\"", 0, {0, 2, 0}, {1, 0, 0, 0}},
    {"it's>", 1, {0, 3, 0}, {1, 0, 0, 0}},
};

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

// A fresh directory for one test's documents, removed with what it holds.
struct TempDir : kepmo_test::TempDir {
  TempDir() : kepmo_test::TempDir("kepmo_writer") {}
};

// Binary mode keeps the bytes as given, and opening for writing cuts off what the file held
// before.
void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

struct WriteRun {
  bool result = false;
  std::string console;
  // Whatever stands at the path after the call, be it a new document or the old content. The
  // failure tests use it to see that an existing target was not touched.
  std::string document;
};

// One writer for one Write call, destroyed afterwards.
// `limit` (when not 0) caps the allocator's requests during the Write call.
WriteRun RunWrite(Host& host, const std::string& path, KEPMOMotion& motion, int frames, float fps,
                  bool interchange = false, KEPMOFactory* factory = nullptr, size_t limit = 0) {
  WriteRun run;
  // The writer is allocated through the host's allocator and must go back through RemoveInstance,
  // or the test's closing ExpectNothingLeft would find it.
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(factory ? *factory : host.factory, host.allocator);
  writer->SetInterchangeProfile(interchange);
  Access::SetTime(*writer, 1797933600);  // 2026-12-22T10:00:00Z
  // Set after the writer has been made and lifted before it is destroyed, so that just the
  // requests made inside Write can be refused.
  host.allocator.SetLimit(limit);
  {
    // The block bounds the capture: the text is fetched while the capture is still alive, and
    // console output is back to normal before the clean-up below.
    ConsoleCapture console;
    run.result = writer->Write(path.c_str(), motion, frames, fps, "scene");
    run.console = console.text();
  }
  host.allocator.SetLimit(0);
  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  run.document = ReadFile(path);
  return run;
}

// The numbers of one joint's OUTPUT array (or INPUT with kind "input") in a written document.
std::vector<double> ArrayOf(const std::string& doc, const std::string& node, const std::string& kind) {
  // The id is built from the name as it stands, without escaping, so this works for names that
  // need none. For Hips it looks for "Hips-node-transform_Hips-node_transform-output-array".
  const std::string key = "<float_array id=\"" + node + "-node-transform_" + node + "-node_transform-" + kind + "-array\"";
  std::vector<double> values;
  size_t at = doc.find(key);
  // A missing array and an empty one both come back as an empty vector, so callers check the size
  // they expect.
  if (at == std::string::npos) return values;
  // Skips the rest of the start tag. Without this the digits of its count attribute would stand in
  // front of the values.
  at = doc.find('>', at) + 1;
  const size_t end = doc.find("</float_array>", at);
  const std::string text = doc.substr(at, end - at);
  const char* p = text.c_str();
  char* next = nullptr;
  // strtod leaves `next` at `p` when it finds no further number, which ends the loop. From "0 0.5"
  // it reads 0, then 0.5, then stops at the end of the text.
  for (double v = std::strtod(p, &next); next != p; v = std::strtod(p, &next)) {
    values.push_back(v);
    p = next;
  }
  return values;
}

std::string TextBetween(const std::string& doc, const std::string& open, const std::string& close) {
  const size_t at = doc.find(open);
  // A marker instead of an empty string, so a comparison fails with a telling text when the
  // opening part is absent.
  if (at == std::string::npos) return "<missing>";
  const size_t from = at + open.size();
  // If `close` is not found, the length becomes very large and substr returns all the text after
  // `open`.
  return doc.substr(from, doc.find(close, from) - from);
}

// ---------------------------------------------------------------------------------------------
// Number formatting, names and indentation
// ---------------------------------------------------------------------------------------------

std::string Printf16g(double v) {
  char buf[64];
  // Sixteen significant digits with trailing zeros dropped; an exponent appears below 1e-4 and
  // from 1e16 on. The longest result, such as that for the negative maximum, has 23 characters and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "%.16g", v);
  return buf;
}

TEST(WriterFormat, FiniteNumbersReadAsPrintf16g) {
  // The list straddles the points where the notation changes: 1e-04 is written as 0.0001 but 1e-05
  // with an exponent, and 1e15 in full but 1e16 as 1e+16. The extremes of the double range and a
  // subnormal are there too.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 90.0, 1e-05, 1e-04, 1e-17, 1e15, 1e16,
                                9999999999999998.0, 1e15 - 1, 123456789012345.6, 0.1, 1.0 / 3.0,
                                static_cast<double>(29.97f), static_cast<double>(1.0f / 30.0f),
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                2.220446049250313e-16, -4503599627370497.0, 4503599627370496.5};
  // And a spread of magnitudes and digit patterns.
  unsigned long long state = 88172645463325252ull;
  // The xorshift generator starts from a fixed seed, so each run tests the same values and a
  // failure can be repeated.
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    // Taking the 64 bits as a double reaches all magnitudes, but also infinities and NaNs. Those
    // are filtered out here because their text differs from printf's on purpose.
    std::memcpy(&v, &state, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Whole numbers from -1000000000 to 1000000000 divided by 1024. The quotients are exact in
    // binary and have up to ten decimals, such as 1 / 1024 = 0.0009765625.
    values.push_back(static_cast<double>(static_cast<long long>(state % 2000000001ull) - 1000000000) / 1024.0);
  }
  for (double v : values) ASSERT_EQ(Access::Format(v), Printf16g(v)) << "bits of " << Printf16g(v);
  // The spot values the document format is known by.
  EXPECT_EQ(Access::Format(30.0f), "30");
  // The float nearest to 29.97 is widened to double before it is formatted, so the digits past
  // float precision show up.
  EXPECT_EQ(Access::Format(29.97f), "29.96999931335449");
  EXPECT_EQ(Access::Format(1e-05), "1e-05");
  EXPECT_EQ(Access::Format(-0.0), "-0");
  EXPECT_EQ(Access::Format(static_cast<double>(1.0f / 30.0f)), "0.03333333507180214");
}

// The short decimals that meshes are made of (a few decimals, as text gives them) are written
// by a path of their own; what it writes must be what printf's "%.16g" writes, also for the
// values near its bounds (1e-4, 1e9, six decimals) and for those whose 16 digits are not short.
TEST(WriterFormat, ShortDecimalsReadAsPrintf16gToo) {
  // Some entries are not short decimals but print as one: 0.1 + 0.2 is 0.30000000000000004 as a
  // double, yet its sixteen digits round to 0.3.
  std::vector<double> values = {1e-4, 0.000099999999999, 0.00010000000000000001, 999999999.999999, 1e9, 0.1562,
                                0.0087, 8.123, 0.3, -0.3, 0.1 + 0.2, 100000000.00000001, 2.0000000000000004,
                                123456.789012, 0.0000005, 1.0000005, 999.9999995, 0.00315, -0.9805};
  // A fixed seed again, so that the two million rounds below are repeatable.
  unsigned long long state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods. Dropping eleven of them leaves
    // 53 better mixed bits.
    return state >> 11;
  };
  for (int i = 0; i < 2000000; ++i) {
    const int decimals = static_cast<int>(next() % 9);                     // 0 to 8
    const long long digits = static_cast<long long>(next() % 1000000000000ull);
    // The exponent runs from 0 to 14. With digits 123456 and exponent 3 the value is 123.456;
    // small exponents with twelve digits go past 1e9, large ones fall below 1e-4, so both bounds
    // are crossed.
    const double scale = std::pow(10.0, static_cast<double>(decimals + static_cast<int>(next() % 7)));
    double v = static_cast<double>(digits) / scale;
    if (next() % 2) v = -v;
    // A quarter of the values move to the neighbouring double, up or down. Such a value is no
    // longer the closest double to its short decimal, and the result must still agree with printf.
    if (next() % 4 == 0) v = std::nextafter(v, next() % 2 ? HUGE_VAL : -HUGE_VAL);
    values.push_back(v);
    // One draw fills the low 53 bits and the low eleven bits of the other fill the top, since 53 +
    // 11 = 64.
    uint64_t bits = next() | (next() << 53);
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // Limits the arbitrary bit patterns to finite values below 1e10 in magnitude, the
    // neighbourhood of the range the short path covers.
    if (std::isfinite(any) && std::fabs(any) < 1e10) values.push_back(any);
  }
  int differ = 0;
  for (double v : values) {
    // `differ` grows on each mismatch, but just the first ten are printed, so a broadly wrong
    // formatter does not flood the log. The check after the loop still fails on the full count.
    if (Access::Format(v) != Printf16g(v) && differ++ < 10) ADD_FAILURE() << Printf16g(v) << " written as " << Access::Format(v);
  }
  EXPECT_EQ(differ, 0);
}

// The sign of a NaN is dropped while that of an infinity is kept.
TEST(WriterFormat, NonFiniteNumbersUseTheXsDoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "INF"},
                        {-std::numeric_limits<double>::infinity(), "-INF"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Access::Format(c.value), c.text);
    // printf's forms (nan, -nan, inf) are what a schema would refuse.
    EXPECT_NE(Access::Format(c.value), Printf16g(c.value));
  }
}

TEST(WriterNames, NodeNameIsTheNameOrNodeIndexOrNoname) {
  Host host;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
    EXPECT_EQ(Access::NodeName(*writer, nullptr), "NONAME");
    EXPECT_EQ(Access::NodeName(*writer, scene.description->GetJoint(0)), "Hips");
    // Joint 4 of kHips has no name, so its index supplies one.
    EXPECT_EQ(Access::NodeName(*writer, scene.description->GetJoint(4)), "Node4");
    KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  }
  host.ExpectNothingLeft();
}

TEST(WriterIndentation, OneBlankPerLevelUpToOneHundred) {
  Host host;
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
  EXPECT_EQ(Access::Space(*writer, 0), "");
  EXPECT_EQ(Access::Space(*writer, 1), " ");
  EXPECT_EQ(Access::Space(*writer, 99), std::string(99, ' '));
  EXPECT_EQ(Access::Space(*writer, 100), std::string(100, ' '));
  // The blanks stop at one hundred however deep the level is, and a negative level gives none.
  EXPECT_EQ(Access::Space(*writer, 250), std::string(100, ' '));
  EXPECT_EQ(Access::Space(*writer, -3), "");
  EXPECT_EQ(Access::LevelAfter(*writer, 2, 3, 1), 4);
  // The level itself is not held within bounds; the limits apply when the blanks are made. Ups and
  // downs therefore stay balanced even beyond level 100.
  EXPECT_EQ(Access::LevelAfter(*writer, 0, 0, 1), -1);
  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  host.ExpectNothingLeft();
}

TEST(WriterJointNode, NullJointWritesNothingAndFails) {
  Host host;
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
  const auto run = Access::JointNode(*writer, nullptr);
  EXPECT_FALSE(run.ok);
  // The failure must come before any text is put in the buffer, otherwise half a node would remain
  // there.
  EXPECT_EQ(run.buffered, 0u);
  EXPECT_EQ(run.level, 0);
  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  host.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------------
// Whole documents
// ---------------------------------------------------------------------------------------------

struct DocumentCase {
  const char* label;
  const std::vector<JointSpec>* joints;
  // 0, 1 and 2 are accepted by Write; the failure tests below use 3 and -1 as values it refuses.
  int upAxis;
  int motionFrames;   // frames the motion holds
  int writtenFrames;  // frames asked of Write
  float fps;
  bool interchange;
  const char* expected;  // tests/data file
};

// The frame counts differ in the "no frames" case: the motion holds one frame but none is asked
// for, so the document is written without sampled values.
const DocumentCase kDocuments[] = {
    {"single joint, one frame, Y up", &kSingleJoint, 1, 1, 1, 30.0f, false, "writer_single_joint.dae"},
    {"hips, three frames", &kHips, 2, 3, 3, 29.97f, false, "writer_hips_three_frames.dae"},
    {"hips, no frames, X up", &kHips, 0, 1, 0, 25.0f, false, "writer_hips_no_frames.dae"},
    {"escaped names", &kEscapedNames, 1, 2, 2, 30.0f, false, "writer_escaped_names.dae"},
    {"interchange profile", &kSingleJoint, 1, 2, 2, 30.0f, true, "writer_interchange.dae"},
};

TEST(WriterDocument, WholeDocumentsMatchTheExpectedText) {
  for (const DocumentCase& c : kDocuments) {
    SCOPED_TRACE(c.label);
    // A host for each case, so leftovers are counted case by case and reported under the right
    // label.
    Host host;
    TempDir dir;
    {
      Scene scene(host);
      Build(scene, *c.joints, c.upAxis);
      AddFrames(scene, c.motionFrames);
      const WriteRun run = RunWrite(host, dir.File("out.dae"), *scene.motion, c.writtenFrames, c.fps, c.interchange);
      EXPECT_TRUE(run.result);
      EXPECT_EQ(run.console, "");
      // The comparison is exact, down to blanks and line ends, so a deliberate change of the
      // output format needs the expected files changed with it.
      EXPECT_EQ(run.document, ReadFile(DataPath(c.expected)));
      // Sampling leaves the motion frames - 1 frames on (it starts at frame 0).
      EXPECT_EQ(scene.motion->GetCurrentFrame(), c.writtenFrames > 0 ? c.writtenFrames - 1 : 0);
    }
    // The finished document must be alone in the directory, with no temporary file beside it.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.dae"});
    host.ExpectNothingLeft();
  }
}

TEST(WriterDocument, OldEntryPrintsItsNoticeAndWritesEveryFrame) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    AddFrames(scene, 3);
    KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
    std::string console;
    bool result;
    {
      ConsoleCapture capture;
      // This overload takes no frame count. It must find the three frames by itself for the text
      // to equal the expected document. No time is pinned here, as the plain profile writes no
      // time stamps.
      result = writer->Write(dir.File("old.dae").c_str(), *scene.motion, *scene.description, 29.97f, "scene");
      console = capture.text();
    }
    KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
    EXPECT_TRUE(result);
    EXPECT_EQ(console,
              "Using the old version of KEPMOColladaWriter::Write(...), please consider using this one:\n"
              "          KEPMOColladaWriter::Write(const char *iFilePath, KEPMOMotion &iMotionToWrite, int "
              "iNumberOfFrames, float iFps, const char *sceneName)\n");
    EXPECT_EQ(ReadFile(dir.File("old.dae")), ReadFile(DataPath("writer_hips_three_frames.dae")));
  }
  host.ExpectNothingLeft();
}

TEST(WriterDocument, SamplingStartsAtTheCurrentFrameAndLeavesTheMotionFramesMinusOneOn) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    AddFrames(scene, 5);
    // Three keys from frame 1 on are frames 1, 2 and 3. Two advances lie between them, so the
    // motion ends at frame 3.
    scene.motion->SetCurrentFrame(1);
    const WriteRun run = RunWrite(host, dir.File("out.dae"), *scene.motion, 3, 30.0f);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(scene.motion->GetCurrentFrame(), 3);
    // Key k of joint j is frame 1 + k of the motion, as the compose rule makes it.
    for (int j = 0; j < 5; ++j) {
      // The fifth joint has a null name, which must not reach the string; the document calls it
      // Node4.
      const std::string node = j == 4 ? "Node4" : kHips[static_cast<size_t>(j)].name;
      const std::vector<double> values = ArrayOf(run.document, node, "output");
      // Three keys of sixteen matrix elements each.
      ASSERT_EQ(values.size(), 48u) << node;
      for (int k = 0; k < 3; ++k) {
        KEPCDSTransformation t;
        ASSERT_TRUE(scene.motion->GetPlacement(1 + k, j, t));
        const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(t);
        // Element e of key k sits at 16 * k + e, so element 3 of key 2 is value 35. Sixteen digits
        // do not bring back each double bit for bit, hence the comparison that allows a few units
        // in the last place.
        for (int e = 0; e < 16; ++e) EXPECT_DOUBLE_EQ(values[static_cast<size_t>(16 * k + e)], m.m[e]) << node << " key " << k;
      }
    }
  }
  host.ExpectNothingLeft();
}

TEST(WriterDocument, KeysPastTheMotionsEndHoldTheLastSampledPosture) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    AddFrames(scene, 2);
    // Four keys from a two-frame motion: frame 0, frame 1, then the advance fails and keys 2 and 3
    // repeat frame 1.
    const WriteRun run = RunWrite(host, dir.File("out.dae"), *scene.motion, 4, 30.0f);
    ASSERT_TRUE(run.result);
    // The refused advance leaves the motion on its last frame.
    EXPECT_EQ(scene.motion->GetCurrentFrame(), 1);
    const std::vector<double> values = ArrayOf(run.document, "RightUpLeg", "output");
    ASSERT_EQ(values.size(), 64u);
    KEPCDSTransformation last;
    ASSERT_TRUE(scene.motion->GetPlacement(1, 2, last));
    const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(last);
    // Key 0 is left out because it holds frame 0; the keys from 1 on must all equal the last
    // frame.
    for (int k = 1; k < 4; ++k)
      for (int e = 0; e < 16; ++e) EXPECT_EQ(values[static_cast<size_t>(16 * k + e)], m.m[e]) << "key " << k;
    // The keys themselves are still all declared, with their times.
    EXPECT_EQ(ArrayOf(run.document, "RightUpLeg", "input").size(), 4u);
    EXPECT_NE(run.document.find("count=\"64\""), std::string::npos);
  }
  host.ExpectNothingLeft();
}

// A motion that passes every call on to a basic motion, counts them, and refuses to advance
// past `stopAfter` advances.
class CountingMotion : public KEPMOMotion {
 public:
  // Keeps a reference to the inner motion, which must outlive this object. `stopAfter` is the
  // number of advances that succeed before further ones are refused.
  CountingMotion(KEPMOFactory* f, KEPMOBasicMotion& inner, int stopAfter) : KEPMOMotion(f), m_inner(inner), m_stopAfter(stopAfter) {}
  const KEPMOSkeletonDescription* GetSkeletonDescription() const override { return m_inner.GetSkeletonDescription(); }
  void ApplyToSkeleton(KEPMOSkeleton* s) override {
    ++applied;
    m_inner.ApplyToSkeleton(s);
  }
  bool Advance(int n) override {
    // Counted before the checks, so refused calls are included, while `advanced` counts the
    // successful ones.
    ++advanceCalls;
    // The own limit is tested before the inner motion is called, so a refusal at the limit leaves
    // the inner motion where it was. Steps other than one frame are refused as well.
    if (n != 1 || advanced == m_stopAfter || !m_inner.Advance(n)) return false;
    ++advanced;
    return true;
  }
  int applied = 0, advanceCalls = 0, advanced = 0;

 private:
  KEPMOBasicMotion& m_inner;
  int m_stopAfter;
};

TEST(WriterDocument, TheMotionIsPosedOncePerFrameAndAdvancedBetweenFrames) {
  struct Case {
    int frames, stopAfter;
    int applied, advanceCalls;
  };
  // 4 frames of a willing motion; one that stops after 1 advance; 1 frame; 0 frames.
  const Case cases[] = {{4, 100, 4, 3}, {4, 1, 2, 2}, {1, 100, 1, 0}, {0, 100, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, stop after " << c.stopAfter);
    Host host;
    TempDir dir;
    {
      Scene scene(host);
      Build(scene, kHips, 2);
      // Five frames are more than any case asks for, so the refusals come from `stopAfter` and not
      // from the inner motion's end.
      AddFrames(scene, 5);
      CountingMotion motion(&host.factory, *scene.motion, c.stopAfter);
      const WriteRun run = RunWrite(host, dir.File("out.dae"), motion, c.frames, 30.0f);
      ASSERT_TRUE(run.result);
      EXPECT_EQ(motion.applied, c.applied);
      EXPECT_EQ(motion.advanceCalls, c.advanceCalls);
      // The array has its full length even when the motion stops early.
      EXPECT_EQ(ArrayOf(run.document, "Hips", "output").size(), 16u * c.frames);
    }
    host.ExpectNothingLeft();
  }
}

TEST(WriterDocument, TheInterchangeProfileOnlyAddsItsLines) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    AddFrames(scene, 3);
    const WriteRun plain = RunWrite(host, dir.File("plain.dae"), *scene.motion, 3, 30.0f, false);
    // The first run left the motion at frame 2. Without going back, the second document would hold
    // other samples and differ in more than the added lines.
    scene.motion->SetCurrentFrame(0);
    const WriteRun profiled = RunWrite(host, dir.File("profiled.dae"), *scene.motion, 3, 30.0f, true);
    ASSERT_TRUE(plain.result && profiled.result);
    const std::string added[] = {"  <created>2026-12-22T10:00:00Z</created>\n", "  <modified>2026-12-22T10:00:00Z</modified>\n",
                                 " <scene>\n   <instance_visual_scene url=\"#business01_h_walk_max\"/>\n </scene>\n"};
    // Each added text is cut out once. What remains must equal the plain document, so any other
    // difference between the profiles shows.
    std::string stripped = profiled.document;
    for (const std::string& text : added) {
      const size_t at = stripped.find(text);
      ASSERT_NE(at, std::string::npos) << text;
      stripped.erase(at, text.size());
    }
    EXPECT_EQ(stripped, plain.document);
    // The additions sit first in the asset and last before the root's end.
    EXPECT_NE(profiled.document.find(" <asset>\n" + added[0] + added[1] + "  <up_axis>"), std::string::npos);
    // The 11 is the length of the closing root tag with its line feed, so the compared tail is the
    // scene block followed by that tag.
    EXPECT_EQ(profiled.document.substr(profiled.document.size() - added[2].size() - 11), added[2] + "</COLLADA>\n");
  }
  host.ExpectNothingLeft();
}

TEST(WriterDocument, FrameRatesWithoutFiniteTimesAreWrittenAsThirty) {
  const float rates[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (float rate : rates) {
    SCOPED_TRACE(rate);
    Host host;
    TempDir dir;
    {
      Scene scene(host);
      Build(scene, kSingleJoint, 1);
      AddFrames(scene, 4);
      const WriteRun run = RunWrite(host, dir.File("out.dae"), *scene.motion, 4, rate);
      ASSERT_TRUE(run.result);
      // The times are single precision values printed as doubles: key 3 is 3 / 30 as a float,
      // which reads 0.1000000014901161.
      EXPECT_EQ(TextBetween(run.document, "-node_transform-input-array\" count=\"4\">", "</float_array>"),
                "0 0.03333333507180214 0.06666667014360428 0.1000000014901161");
      EXPECT_EQ(TextBetween(run.document, "<frame_rate>", "</frame_rate>"), "30");
    }
    host.ExpectNothingLeft();
  }
}

TEST(WriterDocument, DeepChainsAreIndentedUpToOneHundredBlanks) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    std::vector<JointSpec> chain;
    // Each joint hangs from the one before it, and the first gets parent -1 and becomes the root.
    // None has a name, so the nodes are called Node0 to Node119.
    for (int i = 0; i < 120; ++i) chain.push_back({nullptr, i - 1, {0, 1, 0}, {1, 0, 0, 0}});
    Build(scene, chain, 2);
    AddFrames(scene, 1);
    const WriteRun run = RunWrite(host, dir.File("chain.dae"), *scene.motion, 1, 30.0f);
    ASSERT_TRUE(run.result);
    // Joint d sits at level 3 + d, its matrix one level deeper.
    EXPECT_NE(run.document.find("\n" + std::string(99, ' ') + "<node id=\"Node96\""), std::string::npos);
    EXPECT_NE(run.document.find("\n" + std::string(100, ' ') + "<node id=\"Node97\""), std::string::npos);
    EXPECT_NE(run.document.find("\n" + std::string(100, ' ') + "<node id=\"Node119\""), std::string::npos);
    // The offset (0, 1, 0) appears as the fourth number of the second row, since the matrix is
    // written row by row with the translation in the last column. The closing tags are held at one
    // hundred blanks too.
    EXPECT_NE(run.document.find("\n" + std::string(100, ' ') + "<matrix sid=\"transform\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1</matrix>\n" +
                                std::string(100, ' ') + "</node>\n" + std::string(100, ' ') + "</node>"),
              std::string::npos);
    // No line may begin with more than one hundred blanks, although the last joint's level is 122.
    EXPECT_EQ(run.document.find("\n" + std::string(101, ' ')), std::string::npos);
  }
  host.ExpectNothingLeft();
}

TEST(WriterJointNode, AChainDeeperThanTheCallStackIsWalked) {
  Host host;
  {
    Scene scene(host);
    std::vector<JointSpec> chain;
    // At this depth an 8 MB call stack would leave about 27 bytes for each joint, too little for a
    // recursive call. The walk must keep its own record of where it is.
    for (int i = 0; i < 300000; ++i) chain.push_back({nullptr, i - 1, {0, 1, 0}, {1, 0, 0, 0}});
    Build(scene, chain, 2);
    KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
    const auto run = Access::JointNode(*writer, scene.description->GetRootJoint());
    EXPECT_TRUE(run.ok);
    // Back at level 0, each step down the chain was matched by one up. The buffered count is not
    // compared, because it covers the whole output just when that fits in the buffer.
    EXPECT_EQ(run.level, 0);
    KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  }
  host.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------------
// Failures: the document is either complete at the target or not there at all.
// ---------------------------------------------------------------------------------------------

// A motion that gives no description.
class NoDescriptionMotion : public KEPMOMotion {
 public:
  explicit NoDescriptionMotion(KEPMOFactory* f) : KEPMOMotion(f) {}
  const KEPMOSkeletonDescription* GetSkeletonDescription() const override { return nullptr; }
  void ApplyToSkeleton(KEPMOSkeleton*) override {}
  bool Advance(int) override { return false; }
};

TEST(WriterFailure, UnfinishedDocumentsAreReportedAndNeverLeftBehind) {
  enum Fault { kUpAxis3, kUpAxisNegative, kNoSkeleton, kNegativeFrames, kSampleBufferRefused, kNoDescription };
  struct Case {
    const char* label;
    Fault fault;
  };
  const Case cases[] = {{"up axis 3", kUpAxis3},
                        {"up axis -1", kUpAxisNegative},
                        {"no working skeleton", kNoSkeleton},
                        {"negative frame count", kNegativeFrames},
                        {"sample buffer refused", kSampleBufferRefused},
                        {"motion without description", kNoDescription}};
  for (const Case& c : cases) {
    // Each fault runs with and without a file at the target, as failing must neither create a
    // document nor damage an old one.
    for (const bool targetExists : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (targetExists ? ", existing target" : ", new target"));
      Host host;
      TempDir dir;
      const std::string target = dir.File("out.dae");
      if (targetExists) WriteText(target, "previous content\n");
      {
        Scene scene(host);
        Build(scene, kHips, c.fault == kUpAxis3 ? 3 : c.fault == kUpAxisNegative ? -1 : 2);
        AddFrames(scene, 3);
        NoSkeletonFactory noSkeleton(host.allocator);
        NoDescriptionMotion noDescription(&host.factory);
        // The cast gives both branches the type KEPMOMotion&, without which the conditional would
        // have no common type for two unrelated motion classes.
        KEPMOMotion& motion = c.fault == kNoDescription ? static_cast<KEPMOMotion&>(noDescription) : *scene.motion;
        // The sample buffer of 5 joints x 3 frames is the one request above this limit.
        const size_t limit = c.fault == kSampleBufferRefused ? 5 * 3 * 16 * sizeof(double) - 1 : 0;
        const WriteRun run = RunWrite(host, target, motion, c.fault == kNegativeFrames ? -2 : 3, 30.0f, false,
                                      c.fault == kNoSkeleton ? &noSkeleton : nullptr, limit);
        EXPECT_FALSE(run.result);
        // The wording is "write", not "open": all these faults are reported as a document that
        // could not be completed.
        EXPECT_EQ(run.console, "KEPMOColladaWriter::Write - Couldn't write file '" + target + "'\n");
        // Checked while this factory still exists. Whatever the writer took from it must have been
        // given back despite the failure.
        EXPECT_EQ(noSkeleton.GetLiveObjects(), 0);
      }
      // No temporary file stays beside the target, and the target is as it was.
      if (targetExists) {
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.dae"});
        EXPECT_EQ(ReadFile(target), "previous content\n");
      } else {
        EXPECT_TRUE(dir.Entries().empty());
      }
      host.ExpectNothingLeft();
    }
  }
}

TEST(WriterFailure, AFileThatCannotBeOpenedGivesTheEntrysMessage) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kSingleJoint, 1);
    AddFrames(scene, 1);
    // Neither folder exists, so the file cannot be created. The empty listing at the end of the
    // test shows that the writer does not create folders on the way.
    const std::string path = dir.File("missing/folder/out.dae");
    const WriteRun current = RunWrite(host, path, *scene.motion, 1, 30.0f);
    EXPECT_FALSE(current.result);
    EXPECT_EQ(current.console, "KEPMOColladaWriter::Write - Couldn't open file '" + path + "'\n");

    KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
    std::string console;
    bool result;
    {
      ConsoleCapture capture;
      result = writer->Write(path.c_str(), *scene.motion, *scene.description, 30.0f, "scene");
      console = capture.text();
    }
    KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
    EXPECT_FALSE(result);
    EXPECT_NE(console.find("Using the old version of KEPMOColladaWriter::Write(...)"), std::string::npos);
    // The old entry's message has 19 characters and ends the output, without the path and without
    // a line feed, unlike that of the current entry.
    EXPECT_EQ(console.substr(console.size() - 19), "Couldn't open file!");
  }
  EXPECT_TRUE(dir.Entries().empty());
  host.ExpectNothingLeft();
}

TEST(WriterFailure, AWriteErrorLeavesTheTargetAsItWas) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kHips, 2);
    AddFrames(scene, 3);
    const std::string target = dir.File("out.dae");
    WriteText(target, "previous content\n");
    // Files may not grow past 2000 bytes while the writer runs; the document needs more.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    // Going over the size limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write call returns an error that the writer can report.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 2000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const WriteRun run = RunWrite(host, target, *scene.motion, 3, 30.0f);
    // Both settings hold for the whole process and are put back before the expectations, so that
    // test output and later tests are not cut short.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.console, "KEPMOColladaWriter::Write - Couldn't write file '" + target + "'\n");
    // The old text is still at the target, which means the failed document never took its place,
    // not even in part.
    EXPECT_EQ(run.document, "previous content\n");
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.dae"});
  host.ExpectNothingLeft();
}

TEST(WriterFailure, ATargetThatIsADirectoryIsLeftAlone) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kSingleJoint, 1);
    AddFrames(scene, 1);
    const std::string target = dir.File("taken");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const WriteRun run = RunWrite(host, target, *scene.motion, 1, 30.0f);
    EXPECT_FALSE(run.result);
    // The directory itself must survive, and no temporary file may remain next to it.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"taken"});
    rmdir(target.c_str());
  }
  host.ExpectNothingLeft();
}

TEST(WriterFile, WritingOverAFileReplacesItsContentAndKeepsItsMode) {
  Host host;
  TempDir dir;
  {
    Scene scene(host);
    Build(scene, kSingleJoint, 1);
    AddFrames(scene, 1);
    const std::string fresh = dir.File("fresh.dae");
    ASSERT_TRUE(RunWrite(host, fresh, *scene.motion, 1, 30.0f).result);
    // umask can be read just by setting it, so it is set to 0 and at once put back.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // A new file gets the usual creation mode: with a mask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    const std::string target = dir.File("old.dae");
    // Much longer than the document, so any of the old text left behind its end would break the
    // comparison.
    WriteText(target, std::string(100000, 'x'));
    // Set explicitly, since the mode WriteText gives depends on the process mask. 0640 also
    // differs from what a mask of 022 would give, so a mode that was not carried over is noticed.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    scene.motion->SetCurrentFrame(0);
    const WriteRun run = RunWrite(host, target, *scene.motion, 1, 30.0f);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.document, ReadFile(DataPath("writer_single_joint.dae")));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  host.ExpectNothingLeft();
}

// A path that is a symbolic link is written through: the link stays, and the file at the end
// of its chain (created when the chain dangles) receives the document, keeping its mode.
TEST(WriterFile, WritingThroughALinkReplacesTheFileItNamesAndKeepsTheLink) {
  const mode_t mask = umask(0);
  umask(mask);
  const std::string expected = ReadFile(DataPath("writer_single_joint.dae"));
  for (const kepmo_test::LinkLayout& layout : kepmo_test::LinkLayouts()) {
    SCOPED_TRACE(layout.name);
    Host host;
    {
      // The text and the mode are those of the file at the end of the links, for the layouts in
      // which it exists.
      kepmo_test::LinkScene links(layout, "previous content\n", 0640);
      ASSERT_TRUE(links.Built());
      Scene scene(host);
      Build(scene, kSingleJoint, 1);
      AddFrames(scene, 1);
      // The writer gets the link's path, while the checks below look at the file it leads to.
      const WriteRun run = RunWrite(host, links.Given(), *scene.motion, 1, 30.0f);
      EXPECT_TRUE(run.result) << run.console;
      EXPECT_EQ(run.console, "");
      EXPECT_EQ(ReadFile(links.Target()), expected);
      EXPECT_EQ(links.Problems(), std::vector<std::string>{});
      struct stat st;
      ASSERT_EQ(stat(links.Target().c_str(), &st), 0);
      // An existing file keeps its 0640; one created through a dangling link gets the ordinary
      // mode under the current mask.
      EXPECT_EQ(st.st_mode & 0777, layout.targetExists ? 0640u : (0666 & ~mask));
    }
    host.ExpectNothingLeft();
  }
}

// Links that lead nowhere a file can be made fail the entry's way and change nothing.
TEST(WriterFile, ALinkThatCannotBeWrittenThroughFailsAndStays) {
  // Relative link texts are resolved from the directory that holds the link: in d, "out" means
  // d/out itself, and "../missing/new" leads to missing/new, whose directory does not exist.
  const kepmo_test::LinkLayout layouts[] = {
      {"a link to itself", {"d"}, {{"d/out", "out"}}, "d/out", "d/out", false},
      {"two links to each other", {"d"}, {{"d/out", "other"}, {"d/other", "out"}}, "d/out", "d/out", false},
      {"a dangling link into a missing directory", {"d"}, {{"d/out", "../missing/new"}}, "d/out", "missing/new",
       false},
  };
  for (const kepmo_test::LinkLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Host host;
    {
      kepmo_test::LinkScene links(layout, "", 0644);
      ASSERT_TRUE(links.Built());
      Scene scene(host);
      Build(scene, kSingleJoint, 1);
      AddFrames(scene, 1);
      const WriteRun run = RunWrite(host, links.Given(), *scene.motion, 1, 30.0f);
      EXPECT_FALSE(run.result);
      // The message names the path the caller gave, not the place the links lead to.
      EXPECT_EQ(run.console, "KEPMOColladaWriter::Write - Couldn't open file '" + links.Given() + "'\n");
      EXPECT_EQ(links.Problems(false), std::vector<std::string>{});
    }
    host.ExpectNothingLeft();
  }
}

// ---------------------------------------------------------------------------------------------
// Reading back through the import
// ---------------------------------------------------------------------------------------------

class WriterRoundTrip : public kepmo_test::ParserFixture {
 protected:
  // Every joint's name, parent and rest placement, and every frame's placements.
  struct Snapshot {
    std::vector<std::string> names;
    std::vector<int> parents;
    std::vector<KEPCDSTransformation> rest;
    std::vector<std::vector<KEPCDSTransformation>> frames;
  };
  static Snapshot Take(KEPMOSkeletonDescription* d, KEPMOBasicMotion* m) {
    Snapshot s;
    for (int j = 0; j < d->GetNbJoints(); ++j) {
      const KEPMOSkeletonJointDescription* joint = d->GetJoint(j);
      s.names.push_back(joint->GetName() ? joint->GetName()->Std() : "<none>");
      s.parents.push_back(joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
      KEPCDSTransformation t;
      joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
      s.rest.push_back(t);
    }
    for (int f = 0; f < m->GetNbFrames(); ++f) {
      s.frames.emplace_back();
      for (int j = 0; j < d->GetNbJoints(); ++j) {
        KEPCDSTransformation t;
        m->GetPlacement(f, j, t);
        s.frames.back().push_back(t);
      }
    }
    return s;
  }
  // Compares the three translation components and the nine rotation entries. The tolerance is
  // absolute, so a coordinate as large as the 1e20 from AddFrames has to come back exactly, while
  // small ones may differ in their last digits.
  static void ExpectNear(const KEPCDSTransformation& a, const KEPCDSTransformation& b, const std::string& what) {
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(a.GetVector()[r], b.GetVector()[r], 1e-12) << what;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.GetMatrix()(r, c), b.GetMatrix()(r, c), 1e-12) << what;
    }
  }
  static void ExpectSame(const Snapshot& a, const Snapshot& b) {
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.parents, b.parents);
    // The sizes are asserted before the loops index both snapshots with the same number.
    ASSERT_EQ(a.rest.size(), b.rest.size());
    for (size_t j = 0; j < a.rest.size(); ++j) ExpectNear(a.rest[j], b.rest[j], "rest of " + a.names[j]);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    // Take stores one placement per joint in each frame, so equal `rest` sizes also cover the
    // inner index.
    for (size_t f = 0; f < a.frames.size(); ++f)
      for (size_t j = 0; j < a.frames[f].size(); ++j)
        ExpectNear(a.frames[f][j], b.frames[f][j], "frame " + std::to_string(f) + " of " + a.names[j]);
  }
};

TEST_F(WriterRoundTrip, ADocumentReadWrittenAndReadAgainGivesTheSameJointsAndPlacements) {
  const ParseRun first = ParsePath(DataPath("writer_roundtrip_source.dae"), "source");
  ASSERT_EQ(first.result, 0) << first.errors;
  KEPMOSkeletonDescription* description = parser->GetSkeletonDescription();
  // The id is the one given to ParsePath above; it is how the parser keeps the motions of several
  // files apart.
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId("source");
  ASSERT_NE(description, nullptr);
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 4);
  const Snapshot before = Take(description, motion);
  // The source animates its joints away from the rest posture, so the comparison below sees
  // real key placements: Head moves 1.5 along x by its last key.
  ASSERT_EQ(before.names, (std::vector<std::string>{"Pelvis", "Spine", "Head", "Leg"}));
  // Frame 3 is the last of the four and joint 2 is Head. If the import gave back just rest
  // postures, the later comparison could pass without testing anything, and this line would fail.
  EXPECT_NEAR(before.frames[3][2].GetVector()[0] - before.rest[2].GetVector()[0], 1.5, 1e-12);
  const float fps = parser->GetFrameRate("source");
  EXPECT_EQ(fps, 24.0f);

  TempDir dir;
  const std::string path = dir.File("again.dae");
  // Write samples from the current frame, so the motion has to stand at 0 for all four frames to
  // be written.
  motion->SetCurrentFrame(0);
  const WriteRun run = RunWrite(host, path, *motion, motion->GetNbFrames(), fps);
  ASSERT_TRUE(run.result);
  // The description and the motion are needed until Write has finished. From here on the snapshot
  // stands in for them.
  DestroyParser();

  // A new parser holds nothing from the first import, so what is read below can come just from the
  // written document.
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  const ParseRun second = ParsePath(path, "again");
  ASSERT_EQ(second.result, 0) << second.errors;
  EXPECT_EQ(parser->GetFrameRate("again"), 24.0f);
  ASSERT_NE(parser->GetSkeletonDescription(), nullptr);
  ASSERT_NE(parser->GetMotionFromFileId("again"), nullptr);
  const Snapshot after = Take(parser->GetSkeletonDescription(), parser->GetMotionFromFileId("again"));
  ExpectSame(before, after);
  ExpectCleanTeardown();
}

TEST_F(WriterRoundTrip, EscapedNamesReadBackAsTheOriginalNames) {
  TempDir dir;
  const std::string path = dir.File("names.dae");
  Snapshot written;
  {
    Scene scene(host);
    Build(scene, kEscapedNames, 1);
    AddFrames(scene, 2);
    // Taken inside the block, because the scene releases its objects at the end of it.
    written = Take(scene.description, scene.motion);
    ASSERT_TRUE(RunWrite(host, path, *scene.motion, 2, 30.0f).result);
  }
  const ParseRun run = ParsePath(path, "names");
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.console, "");
  ASSERT_NE(parser->GetSkeletonDescription(), nullptr);
  ASSERT_NE(parser->GetMotionFromFileId("names"), nullptr);
  const Snapshot read = Take(parser->GetSkeletonDescription(), parser->GetMotionFromFileId("names"));
  // Compared with literal names as well, which shows that the entities were turned back into
  // characters and not kept as text.
  EXPECT_EQ(read.names, (std::vector<std::string>{"a<b", "R&D \"x\"", "it's>"}));
  ExpectSame(written, read);
  ExpectCleanTeardown();
}

TEST_F(WriterRoundTrip, WhiteSpaceInNamesReadsBackUnfolded) {
  TempDir dir;
  const std::string path = dir.File("spaces.dae");
  {
    Scene scene(host);
    Build(scene, kWhiteSpaceNames, 1);
    AddFrames(scene, 1);
    ASSERT_TRUE(RunWrite(host, path, *scene.motion, 1, 30.0f).result);
  }
  // The tab must be written as a character reference. An XML reader turns a raw tab in an
  // attribute value into a blank, but leaves one that came from a reference alone.
  EXPECT_NE(ReadFile(path).find("id=\"tab&#9;here\""), std::string::npos);
  const ParseRun run = ParsePath(path, "spaces");
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_NE(parser->GetSkeletonDescription(), nullptr);
  const Snapshot read = Take(parser->GetSkeletonDescription(), parser->GetMotionFromFileId("spaces"));
  // The last name mixes a lone carriage return with a CR LF pair, which XML line-end handling
  // would otherwise reduce to single line feeds.
  EXPECT_EQ(read.names, (std::vector<std::string>{"tab\there", "two\nlines", "cr\r lf\r\n"}));
  ExpectCleanTeardown();
}

}  // namespace
