// Animation import: the motion of a document from its sampled matrix animations, the rest
// placements of joints no animation drives, the failure chains, hostile key counts, and the
// frame rate look-up.
#include <cmath>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace kepmo_test;

namespace {

// A translation matrix, as COLLADA lists it (row-major, translation in column 3).
std::string Key(double x, double y, double z) {
  // The fixed text and three doubles at 17 significant digits take about 100 characters, so 160
  // leaves room.
  char buf[160];
  // Seventeen significant digits carry a double through text and back unchanged, which lets the
  // tests compare translations with exact equality. The trailing space lets keys be joined with
  // plain +.
  std::snprintf(buf, sizeof buf, "1 0 0 %.17g 0 1 0 %.17g 0 0 1 %.17g 0 0 0 1 ", x, y, z);
  return buf;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One animation to be written as XML. The defaults describe a well-formed one with three keys. The
// tables below fill the fields by position, so their order matters: {"Child/transform",
// kThreeKeys, "3", true, false} leaves out the OUTPUT input.
struct Anim {
  std::string target;
  std::string output;       // the OUTPUT float_array text
  // Text rather than a number, so that "3x", "-1" and "99999999999" can be put into a document.
  // The OUTPUT accessor gets the same value.
  std::string count = "3";  // the INPUT accessor's count
  bool input = true;        // the sampler has an INPUT
  bool outputInput = true;  // the sampler has an OUTPUT
  bool floatArray = true;   // the OUTPUT source has a float_array
};

// Writes a matrix source, a sampler and a channel for one animation. The number n makes the ids
// unique, so that each # reference finds a source of its own animation. The INPUT array keeps its
// three times whatever the count says.
std::string Animation(const Anim& a, int n) {
  const std::string id = "a" + std::to_string(n);
  std::string s = "<animation id=\"" + id + "\">";
  s += "<source id=\"" + id +
       "-in\"><float_array count=\"3\">0 1 2</float_array><technique_common><accessor count=\"" + a.count +
       "\" stride=\"1\"/></technique_common></source>";
  s += "<source id=\"" + id + "-out\">";
  // Without the float_array the source still exists and keeps its accessor, so the reference from
  // the sampler resolves and only the array is absent.
  if (a.floatArray) s += "<float_array>" + a.output + "</float_array>";
  s += "<technique_common><accessor count=\"" + a.count + "\" stride=\"16\"/></technique_common></source>";
  s += "<sampler id=\"" + id + "-s\">";
  if (a.input) s += "<input semantic=\"INPUT\" source=\"#" + id + "-in\"/>";
  if (a.outputInput) s += "<input semantic=\"OUTPUT\" source=\"#" + id + "-out\"/>";
  s += "</sampler><channel source=\"#" + id + "-s\" target=\"" + a.target + "\"/></animation>";
  return s;
}

// The order of the vector is the order in the document, which matters for the cases that tell the
// first animation from a later one.
std::string Library(const std::vector<Anim>& animations) {
  std::string s = "<library_animations>";
  for (size_t i = 0; i < animations.size(); ++i) s += Animation(animations[i], static_cast<int>(i));
  return s + "</library_animations>";
}

// Root at (0, 1, 0) with Child at (0, 0, 2) below it.
const std::string kSkeleton =
    "<library_visual_scenes><visual_scene id=\"s\">"
    "<node id=\"Root\" sid=\"root\" type=\"JOINT\"><matrix>" +
    Key(0, 1, 0) +
    "</matrix>"
    "<node id=\"Child\" sid=\"child\" type=\"JOINT\"><matrix>" +
    Key(0, 0, 2) +
    "</matrix></node>"
    "</node></visual_scene></library_visual_scenes>";

// 3 x 16 = 48 numbers, the length that the default count of "3" calls for.
const std::string kThreeKeys = Key(1, 0, 0) + Key(2, 0, 0) + Key(3, 0, 0);

// The translation of joint j in every frame of the document's motion.
std::vector<std::vector<double>> Translations(KEPMOColladaParser& parser, const char* fileId, int joint) {
  std::vector<std::vector<double>> out;
  KEPMOBasicMotion* motion = parser.GetMotionFromFileId(KEPUnicodeString(fileId));
  // Without a motion the loop does not run and the result is empty, so a comparison with expected
  // frames fails instead of dereferencing null. The outer size is the frame count, so comparing
  // results checks that too.
  for (int f = 0; motion && f < motion->GetNbFrames(); ++f) {
    KEPCDSTransformation t;
    motion->GetPlacement(f, joint, t);
    out.push_back({t.GetVector()[0], t.GetVector()[1], t.GetVector()[2]});
  }
  return out;
}

using Frames = std::vector<std::vector<double>>;

class Animations : public ParserFixture {};

TEST_F(Animations, TheWalkFixture) {
  ParseRun run = ParsePath(DataPath("scene_walk3.dae"), "walk");
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.console, "");
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->GetNbJoints(), 3);
  EXPECT_EQ(*d->GetJoint(2)->GetName(), "Head");
  EXPECT_EQ(d->GetJoint(2)->GetParent(), d->GetJoint(1));
  EXPECT_EQ(d->GetUpAxis(), 1);
  EXPECT_EQ(parser->GetFrameRate(KEPUnicodeString("walk")), 30.0f);
  // An id that was not parsed gives -1 as frame rate and a null motion, not the values of the
  // document that was.
  EXPECT_EQ(parser->GetFrameRate(KEPUnicodeString("other")), -1.0f);
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("other")), nullptr);

  KEPMOBasicMotion* motion = parser->GetMotionFromFileId(KEPUnicodeString("walk"));
  ASSERT_NE(motion, nullptr);
  ASSERT_EQ(motion->GetNbFrames(), 4);
  EXPECT_EQ(motion->GetSkeletonDescription(), d);
  const double pi = std::acos(-1.0);
  // At k = 1 the cosine is 0 and the sine 1, so the rows of the spine rotation are (0, -1, 0), (1,
  // 0, 0) and (0, 0, 1), and Hips stands at x = 0.1.
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    KEPCDSTransformation hips, spine, head;
    ASSERT_TRUE(motion->GetPlacement(k, 0, hips));
    ASSERT_TRUE(motion->GetPlacement(k, 1, spine));
    ASSERT_TRUE(motion->GetPlacement(k, 2, head));
    // Hips moves along x; Spine turns a quarter turn about z per key; Head rests.
    const double c = std::cos(k * pi / 2), s = std::sin(k * pi / 2);
    const double spineR[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        // A tolerance is needed because cos(pi / 2) in doubles comes out near 6e-17, not 0.
        EXPECT_NEAR(hips.GetMatrix()(r, col), r == col ? 1 : 0, 1e-12);
        EXPECT_NEAR(spine.GetMatrix()(r, col), spineR[r][col], 1e-12);
        EXPECT_NEAR(head.GetMatrix()(r, col), r == col ? 1 : 0, 1e-12);
      }
    }
    EXPECT_NEAR(hips.GetVector()[0], 0.1 * k, 1e-12);
    EXPECT_NEAR(hips.GetVector()[1], 1.0, 1e-12);
    EXPECT_NEAR(spine.GetVector()[1], 0.5, 1e-12);
    EXPECT_NEAR(head.GetVector()[1], 0.3, 1e-12);
  }
  ExpectCleanTeardown();
}

TEST_F(Animations, FramesFromTheTable) {
  // A uniform scale of 2 with the translation (5, 6, 7). The translation must come through as it
  // is, not halved or doubled.
  const std::string scaled = "2 0 0 5 0 2 0 6 0 0 2 7 0 0 0 1 ";
  struct Case {
    const char* name;
    std::vector<Anim> animations;
    Frames root, child;
  } cases[] = {
      // Joint 0 keeps its rest placement in every frame.
      {"one animated joint",
       {{"Child/transform", kThreeKeys}},
       {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}},
       {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
      {"both joints",
       {{"Child/transform", kThreeKeys}, {"Root/matrix", Key(0, 0, 9) + Key(0, 0, 8) + Key(0, 0, 7)}},
       {{0, 0, 9}, {0, 0, 8}, {0, 0, 7}},
       {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
      // Of two animations of one joint the later wins.
      {"the second of one joint wins",
       {{"Child/transform", kThreeKeys}, {"Child/transform", Repeat(Key(4, 4, 4), 3)}},
       {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}},
       {{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}},
      // Key times are not read; only their number counts.
      {"one key", {{"Root/transform", Key(5, 5, 5), "1"}}, {{5, 5, 5}}, {{0, 0, 2}}},
      {"scale dropped",
       {{"Root/transform", Repeat(scaled, 3)}},
       {{5, 6, 7}, {5, 6, 7}, {5, 6, 7}},
       {{0, 0, 2}, {0, 0, 2}, {0, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file id, so one parser takes all the documents in turn under
    // different ids. The look-up of "scale dropped" after the loop depends on that name.
    ParseRun run = ParseText(Collada(Library(c.animations) + kSkeleton), c.name);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(Translations(*parser, c.name, 0), c.root);
    EXPECT_EQ(Translations(*parser, c.name, 1), c.child);
  }
  // The scale of the key matrix is gone from the rotation.
  KEPCDSTransformation t;
  ASSERT_TRUE(parser->GetMotionFromFileId(KEPUnicodeString("scale dropped"))->GetPlacement(1, 0, t));
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) EXPECT_NEAR(t.GetMatrix()(r, col), r == col ? 1 : 0, 1e-12);
  ExpectCleanTeardown();
}

TEST_F(Animations, WithoutAnimationsTheDocumentGetsTheRestPosture) {
  ParseRun run = ParseText(Collada(kSkeleton));
  ASSERT_EQ(run.result, 0) << run.errors;
  // With no keys to count, the motion has exactly one frame, holding the rest placement of each
  // joint.
  EXPECT_EQ(Translations(*parser, "doc", 0), Frames({{0, 1, 0}}));
  EXPECT_EQ(Translations(*parser, "doc", 1), Frames({{0, 0, 2}}));
  ExpectCleanTeardown();
}

TEST_F(Animations, TargetsOfAnAdoptedDescriptionAreItsJointNames) {
  int error = 0;
  KEPMOSkeletonDescription* external = host.factory.CreateSkeletonDescription(error);
  external->GetRootJoint()->SetName(KEPUnicodeString("Pelvis"));
  KEPMOSkeletonJointDescription* leg = external->CreateJoint(external->GetRootJoint());
  leg->SetName(KEPUnicodeString("Leg"));
  parser->UseExternalSkeletonDescription(*external);
  // The test gives up its own reference here, before parsing. The pointer is still compared and
  // the joints still read below, so the parser has to keep the description alive by itself.
  host.factory.Release(external);
  // The scene holds no joints, so "Leg" can be found only in the adopted description. It was
  // created right after the root and is therefore joint 1.
  ParseRun run = ParseText(Collada(Library({{"Leg/transform", kThreeKeys}}) +
                                   "<library_visual_scenes><visual_scene/></library_visual_scenes>"));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("doc"))->GetSkeletonDescription(), external);
  EXPECT_EQ(Translations(*parser, "doc", 1), Frames({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
  ExpectCleanTeardown();
}

// The first animation is handled twice: the step at 711 takes its joint and key count, then the
// step at 749 reads the matrices of all. A bad target thus ends in 962, 711 for the first
// animation but in 863, 749 for a later one. A missing OUTPUT goes through 749 even for the first.
TEST_F(Animations, FailureChains) {
  const std::string path = KEPMO_PARSER_SOURCE_PATH_FOR_TESTS;
  const Anim good = {"Child/transform", kThreeKeys};
  struct Case {
    const char* name;
    std::string library;
    // The source lines reported for a failure, starting where it was found and going out through
    // the callers; 298 closes each chain. In the table 606 stands for text that is not a number
    // and 612 for a wrong amount of them, such as 32 where three keys need 48.
    std::vector<int> lines;
    // Expected console output, empty unless a target has a slash but names an unknown joint.
    std::string console;
  } cases[] = {
      {"16 x (K - 1) numbers in the second",
       Library({good, {"Root/transform", Key(0, 0, 0) + Key(0, 0, 0)}}),
       {612, 868, 749, 298},
       ""},
      {"16 x (K - 1) numbers in the first",
       Library({{"Root/transform", Key(0, 0, 0) + Key(0, 0, 0)}, good}),
       {612, 868, 749, 298},
       ""},
      {"an angle curve", Library({good, {"Child/rotateZ.ANGLE", "0 45 90"}}), {612, 868, 749, 298}, ""},
      {"an angle curve first", Library({{"Child/rotateZ.ANGLE", "0 45 90"}}), {612, 868, 749, 298}, ""},
      {"a word among the numbers",
       Library({good, {"Root/transform", "x " + kThreeKeys}}),
       {606, 868, 749, 298},
       ""},
      {"first target without slash", Library({{"Child", kThreeKeys}}), {962, 711, 298}, ""},
      {"first target unknown",
       Library({{"Nope/transform", kThreeKeys}}),
       {962, 711, 298},
       "Failed looking up Nope!\n"},
      {"later target without slash", Library({good, {"Root", kThreeKeys}}), {863, 749, 298}, ""},
      {"later target unknown",
       Library({good, {"Hip/transform", kThreeKeys}}),
       {863, 749, 298},
       "Failed looking up Hip!\n"},
      {"first without INPUT",
       Library({{"Child/transform", kThreeKeys, "3", false}}),
       {984, 951, 711, 298},
       ""},
      {"key count not an integer",
       Library({{"Child/transform", kThreeKeys, "3x"}}),
       {916, 955, 711, 298},
       ""},
      {"first without OUTPUT",
       Library({{"Child/transform", kThreeKeys, "3", true, false}, good}),
       {984, 852, 749, 298},
       ""},
      {"first OUTPUT without float_array",
       Library({{"Child/transform", "", "3", true, true, false}}),
       {857, 749, 298},
       ""},
      {"later without OUTPUT",
       Library({good, {"Root/transform", kThreeKeys, "3", true, false}}),
       {984, 852, 749, 298},
       ""},
      // Counts from the document that no table could be made for: they fail before any is.
      {"negative key count", Library({{"Child/transform", kThreeKeys, "-1"}}), {612, 868, 749, 298}, ""},
      {"key count far beyond the document",
       Library({{"Child/transform", kThreeKeys, "100000000"}}),
       {612, 868, 749, 298},
       ""},
      {"key count beyond int",
       Library({{"Child/transform", kThreeKeys, "99999999999"}}),
       {916, 955, 711, 298},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseRun run = ParseText(Collada(c.library + kSkeleton));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.lines, c.lines) << run.errors;
    EXPECT_EQ(run.console, c.console);
    // No motion from the failed step: the default one-frame motion stands in.
    EXPECT_EQ(Translations(*parser, "doc", 1), Frames({{0, 0, 2}}));
    // 1 MiB. With 100000000 keys, two joints would need 200 million placements, so staying below
    // it shows that the count was refused before a table was made for it.
    EXPECT_LT(host.allocator.GetPeakBytes(), 1u << 20) << "a small document asked for a large table";
    ExpectCleanTeardown();
    // Each case gets a new parser after the teardown of the previous one, so no motion or
    // description carries over. The last one made here serves the check after the loop.
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  // An empty library is an error, unlike a document with no library at all, which parses and gets
  // the rest posture.
  ParseRun run = ParseText(Collada("<library_animations/>" + kSkeleton));
  EXPECT_EQ(run.errors, "Node <library_animations> is expecting a <animation> node\n" + path + ":946\n" +
                            path + ":711\n" + path + ":298\n");
  EXPECT_EQ(Translations(*parser, "doc", 0), Frames({{0, 1, 0}}));
  ExpectCleanTeardown();
}

TEST_F(Animations, ATableBeyondTheRangeOfIntFailsBeforeAllocating) {
  // 65536 joints x 32768 keys = 2^31 entries; the first OUTPUT array is long enough for its keys.
  int error = 0;
  KEPMOSkeletonDescription* external = host.factory.CreateSkeletonDescription(error);
  // Counting starts at 1 because the root is already there: 65535 children and the root make 65536
  // joints.
  for (int i = 1; i < 65536; ++i) external->CreateJoint(external->GetRootJoint());
  external->GetJoint(1)->SetName(KEPUnicodeString("T"));
  parser->UseExternalSkeletonDescription(*external);
  host.factory.Release(external);
  // The array has 16 x 32768 = 524288 numbers, as many as the key count needs, so a length
  // mismatch cannot be what fails. The product 2147483648 is one more than the largest 32-bit int.
  ParseRun run = ParseText(
      Collada(Library({{"T/transform", Repeat("0 ", 16 * 32768), "32768"}}) + "<library_visual_scenes/>"));
  EXPECT_EQ(run.lines, std::vector<int>({716, 298}));
  // 16 MiB leaves room for the joints and the document text, while a table of 2^31 entries would
  // take 2 GiB even at one byte each.
  EXPECT_LT(host.allocator.GetPeakBytes(), 16u << 20);
  ExpectCleanTeardown();
}

TEST_F(Animations, ARefusedTableFails) {
  const int keys = 1000;
  const std::string doc =
      Collada(Library({{"Child/transform", Repeat(Key(0, 0, 0), keys), std::to_string(keys)}}) + kSkeleton);
  // Two joints with 1000 keys make 2000 placements, which leaves 50 bytes for each under this
  // limit. The steps before the table must still fit, or the chain would not start at 722.
  host.allocator.SetLimit(100000);  // below the 2 x 1000 placements of the table
  ParseRun run = ParseText(doc);
  EXPECT_EQ(run.lines, std::vector<int>({722, 298}));
  // Zero lifts the limit. The same parser then takes the same document under a new id, which shows
  // that the refused allocation left it usable.
  host.allocator.SetLimit(0);
  run = ParseText(doc, "again");
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("again"))->GetNbFrames(), keys);
  ExpectCleanTeardown();
}

// Stands outside the fixture because the parser needs a factory of its own, one that supplies no
// working skeleton. The allocator is declared before the factory and so outlives it.
TEST(AnimationsWithFailingFactory, NoWorkingSkeletonFailsAt763AndReleasesTheMotion) {
  KEPMemAllocator allocator;
  NoSkeletonFactory factory(allocator);
  KEPMOColladaParser* p = new (allocator) KEPMOColladaParser(factory, allocator);
  CapturedStream err;
  p->SetErrorOutputStream(err.stream());
  const std::string path = WriteTempFile(Collada(Library({{"Child/transform", kThreeKeys}}) + kSkeleton));
  // EXPECT rather than ASSERT from here on, since an early return would skip RemoveInstance and
  // leave the parser behind.
  EXPECT_EQ(p->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 1);
  EXPECT_EQ(FailureLines(err.text()), std::vector<int>({763, 298}));
  // Unlike in the failure chains above, no default one-frame motion stands in here.
  EXPECT_EQ(p->GetMotionFromFileId(KEPUnicodeString("doc")), nullptr);
  EXPECT_EQ(factory.GetLiveObjects(), 1);  // the description alone
  // The parser holds the last live object, the description. It has to go before the counts below
  // are taken: no objects left, none released wrongly and no memory blocks still held.
  KEPMOColladaParser::RemoveInstance(allocator, p);
  EXPECT_EQ(factory.GetLiveObjects(), 0);
  EXPECT_EQ(factory.GetBadReleases(), 0);
  EXPECT_EQ(allocator.GetLiveBlocks(), 0u);
}

}  // namespace
