// Visual scenes and the skeleton: which nodes become joints, names and registries, rest
// placements, chain roots, the event, the frame rate, the up axis, deep hierarchies, the cleanup
// of a failed skeleton, and the node dump.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ColladaParser.m/src/KEPMOColladaInternal.h"
#include "TestSupport.h"

using namespace kepmo_test;

// Builds small COLLADA documents from string helpers, runs them through a KEPMOColladaParser and
// compares the result, the error trace and the skeleton with expected values. The access class
// reaches the parser's private registries, so tests can check what a parse leaves behind as well
// as what it returns. Table-driven tests either take a new parser for each case or reuse one on
// purpose, to see how a later document meets an existing skeleton. Most end with a teardown check,
// so a leak in a success or a failure path also fails the test. The last tests cover the depth
// limit and the printed node dump.
class KEPMOColladaParserTestAccess {
 public:
  static int JointRegistrySize(const KEPMOColladaParser& p) { return p.m_jointRegistry.Size(); }
  static int SidRegistrySize(const KEPMOColladaParser& p) { return p.m_sidRegistry.Size(); }
  static int JointFromSid(KEPMOColladaParser& p, const char* sid) {
    KEPUnicodeString s(sid);
    return p.GetJointFromSid(s);
  }
  // Gives the stored value itself as an integer, without the conversion GetFrameRate does, so a
  // test can look at how a rate is encoded in the registry.
  static uintptr_t RawFrameRate(const KEPMOColladaParser& p, const char* fileId) {
    return reinterpret_cast<uintptr_t>(p.m_frameRateRegistry.Locate(KEPUnicodeString(fileId)));
  }
};

namespace {

using Access = KEPMOColladaParserTestAccess;

// An empty argument leaves its attribute out altogether, so Node("", "JOINT") is a node without an
// id, not one with an empty id. The inner text goes in as raw XML and must be well formed.
std::string Node(const std::string& id, const std::string& type, const std::string& inner = "",
                 const std::string& sid = "") {
  std::string s = "<node";
  if (!id.empty()) s += " id=\"" + id + "\"";
  if (!sid.empty()) s += " sid=\"" + sid + "\"";
  if (!type.empty()) s += " type=\"" + type + "\"";
  return s + ">" + inner + "</node>";
}

std::string Scene(const std::string& nodes, const std::string& extra = "") {
  return "<library_visual_scenes><visual_scene id=\"scene\">" + nodes + extra +
         "</visual_scene></library_visual_scenes>";
}

// The rate is inserted as given, blanks and bad text included. The MAX3D profile matters: the
// FrameRates test shows that the same element under another profile is ignored.
std::string FrameRate(const std::string& text) {
  return "<extra><technique profile=\"MAX3D\"><frame_rate>" + text + "</frame_rate></technique></extra>";
}

// Opens every node before closing any, so each is the only child of the one before: Chain(3) nests
// J2 in J1 in J0. Building it in loops keeps very deep chains from using the test's own stack.
std::string Chain(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<node id=\"J" + std::to_string(i) + "\" type=\"JOINT\">";
  for (int i = 0; i < levels; ++i) s += "</node>";
  return s;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns the running count, so its first answer to the parser is 1.
// EventOnceAndTheDescriptionKind still expects a result of 0, so a nonzero answer must not make
// the parse fail.
class CountingHandler : public KEPMOColladaParserEventHandler {
 public:
  int SkeletonDescriptionCreated(KEPMOSkeletonDescription* d) override {
    last = d;
    return ++calls;
  }
  int calls = 0;
  KEPMOSkeletonDescription* last = nullptr;
};

class Scenes : public ParserFixture {};

// The end of the error trace, innermost entry first, when reading the joints of a scene's skeleton
// fails. Tests put the entries of the actual cause in front of it: a duplicate id one level below
// the root gives 443, 515, 403, 346, 329, 293.
const std::vector<int> kSceneChain = {403, 346, 329, 293};

// Joints are listed parent first as "name<parent". In the first case Grp counts because a JOINT
// lies below it, while Leaf has none and is dropped; Mesh (no type) and Other (LIGHT) are dropped
// together with the joints inside them. In the failing cases one 515 appears for each level
// between the root and the failing node: B with the bad matrix is two levels down, hence two.
TEST_F(Scenes, WhichNodesBecomeJoints) {
  struct Case {
    const char* name;
    std::string body;
    long result;
    std::vector<int> lines;
    std::vector<std::string> joints;  // empty: no description
  } cases[] = {
      {"joint hierarchy",
       Scene(Node(
           "Hips", "JOINT",
           Node("Spine", "JOINT",
                Node("Grp", "NODE", Node("Arm", "JOINT")) + Node("Leaf", "NODE") +
                    Node("Mesh", "", Node("Hidden", "JOINT")) + Node("Other", "LIGHT", Node("X", "JOINT")) +
                    " <!-- c --> " + Node("Head", "JOINT")))),
       0,
       {},
       {"Hips", "Spine<Hips", "Grp<Spine", "Arm<Grp", "Head<Spine"}},
      {"NODE roots give no skeleton",
       Scene(Node("Root", "NODE", Node("Hips", "JOINT", Node("Spine", "JOINT")))),
       0,
       {},
       {}},
      {"first JOINT root of the first scene with one",
       "<library_visual_scenes><visual_scene>" + Node("N", "NODE", Node("n", "JOINT")) + Node("A", "JOINT") +
           Node("B", "JOINT") + "</visual_scene><visual_scene>" + Node("C", "JOINT") +
           "</visual_scene></library_visual_scenes>",
       0,
       {},
       {"A"}},
      {"a root without id is named empty", Scene(Node("", "JOINT", Node("c", "JOINT"))), 0, {}, {"", "c<"}},
      {"duplicate id",
       Scene(Node("Hips", "JOINT", Node("Spine", "JOINT") + Node("Spine", "JOINT"))),
       1,
       Concat({443, 515}, kSceneChain),
       {}},
      {"root id repeated below",
       Scene(Node("Hips", "JOINT", Node("Spine", "JOINT", Node("Hips", "JOINT")))),
       1,
       Concat({443, 515, 515}, kSceneChain),
       {}},
      {"two joints without id",
       Scene(Node("", "JOINT", Node("", "JOINT"))),
       1,
       Concat({443, 515}, kSceneChain),
       {}},
      {"duplicate sid",
       Scene(Node("Hips", "JOINT", Node("A", "JOINT", "", "s1") + Node("B", "JOINT", "", "s1"), "s0")),
       1,
       Concat({455, 515}, kSceneChain),
       {}},
      {"bad matrix below",
       Scene(Node("Hips", "JOINT", Node("A", "JOINT", Node("B", "JOINT", "<matrix>1 2</matrix>")))),
       1,
       Concat({581, 552, 429, 515, 515}, kSceneChain),
       {}},
      {"no library", "<library_geometries/>", 1, {321, 293}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A skeleton that is merely absent is no error: the NODE root case expects result 0 with no
      // joints, while a failed one expects 1. The result is therefore checked apart from the joint
      // list.
      ParseRun run = ParseText(Collada(c.body));
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.lines, c.lines) << run.errors;
      EXPECT_EQ(JointList(parser->GetSkeletonDescription()), c.joints);
      if (c.joints.empty()) {
        // A failed or absent skeleton leaves no registry entry and no object behind.
        EXPECT_EQ(Access::JointRegistrySize(*parser), 0);
        EXPECT_EQ(Access::SidRegistrySize(*parser), 0);
        EXPECT_EQ(host.factory.GetLiveObjects(), 0);
      }
    }
    ExpectCleanTeardown();
    // Each case starts on a new parser, because a skeleton built by one case would stay in place
    // and the next document would be read against it.
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  // The table compares just the numbers of the trace; this checks the full text once, with the
  // message first and then one file and number entry per level, innermost first.
  ParseRun run = ParseText(Collada("<library_geometries/>"));
  EXPECT_EQ(run.errors,
            "Node <COLLADA> is expecting a <library_visual_scenes> node\n"
            "ColladaParser.m/src/KEPMOColladaParser.cpp:321\n"
            "ColladaParser.m/src/KEPMOColladaParser.cpp:293\n");
  ExpectCleanTeardown();
}

TEST_F(Scenes, AFailedSkeletonIsGivenUpSoALaterDocumentBuildsOne) {
  CountingHandler handler;
  parser->SetEventHandler(&handler);
  // Fails at the third joint, after Hips and Spine (with their sids) were registered.
  ParseRun failed = ParseText(
      Collada(
          Scene(Node("Hips", "JOINT", Node("Spine", "JOINT", "", "spine") + Node("Spine", "JOINT"), "hips"))),
      "bad");
  EXPECT_EQ(failed.lines, Concat({443, 515}, kSceneChain));
  EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  // The event must wait until the whole hierarchy is read; sent any earlier, the handler would be
  // left with a pointer to a description that is then released.
  EXPECT_EQ(handler.calls, 0);
  // The sid "hips" was registered before the failure, so -1 shows that the cleanup also empties
  // the sid registry, not just the joint names.
  EXPECT_EQ(Access::JointFromSid(*parser, "hips"), -1);
  EXPECT_EQ(host.factory.GetLiveObjects(), 0);  // the description was released

  // The same names again: nothing of the failed skeleton is in the way.
  ParseRun good = ParseText(
      Collada(
          Scene(Node("Hips", "JOINT", Node("Spine", "JOINT", "", "spine") + Node("Neck", "JOINT"), "hips"))),
      "good");
  EXPECT_EQ(good.result, 0) << good.errors;
  EXPECT_EQ(JointList(parser->GetSkeletonDescription()),
            std::vector<std::string>({"Hips", "Spine<Hips", "Neck<Hips"}));
  EXPECT_EQ(handler.calls, 1);
  // Indices follow document order from the root: Hips is 0, Spine 1 and Neck 2. They start again
  // at 0, so the failed attempt used up no index.
  EXPECT_EQ(Access::JointFromSid(*parser, "spine"), 1);
  EXPECT_EQ(Access::JointRegistrySize(*parser), 3);
  ExpectCleanTeardown();
}

// A factory whose descriptions fail: none at all, or one made with the error flag set.
class FailingDescriptionFactory : public KEPMOFactory {
 public:
  using KEPMOFactory::KEPMOFactory;
  // The error is set after the base call so that the call cannot overwrite it. The caller then
  // gets a valid pointer together with an error, and has to release the object although it may not
  // use it.
  KEPMOSkeletonDescription* CreateSkeletonDescription(int& error) override {
    if (!makeOne) return nullptr;
    KEPMOSkeletonDescription* d = KEPMOFactory::CreateSkeletonDescription(error);
    error = 5;
    return d;
  }
  bool makeOne = false;
};

// Both ways of failing must look the same from outside. The trace has 392 where a failed hierarchy
// has 403, since no joint has been read yet.
TEST(ScenesWithFailingFactory, NoDescriptionFailsAt392AndLeavesNothing) {
  for (bool makeOne : {false, true}) {
    // Allocator and factory are made anew for each pass, so the live counts below belong to that
    // pass alone. This test has no fixture and must remove the parser itself.
    KEPMemAllocator allocator;
    FailingDescriptionFactory factory(allocator);
    factory.makeOne = makeOne;
    CountingHandler handler;
    KEPMOColladaParser* p = new (allocator) KEPMOColladaParser(factory, allocator);
    p->SetEventHandler(&handler);
    CapturedStream err;
    p->SetErrorOutputStream(err.stream());
    const std::string path = WriteTempFile(Collada(Scene(Node("Hips", "JOINT"))));
    EXPECT_EQ(p->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 1);
    EXPECT_EQ(FailureLines(err.text()), std::vector<int>({392, 346, 329, 293}));
    EXPECT_EQ(p->GetSkeletonDescription(), nullptr);
    EXPECT_EQ(handler.calls, 0);
    // Checked while the parser still exists: the description has to be released during the parse,
    // not later by the parser's destructor.
    EXPECT_EQ(factory.GetLiveObjects(), 0) << "made with the error flag: released";
    // Must come before the block count below, because the parser itself lives in a block of this
    // allocator.
    KEPMOColladaParser::RemoveInstance(allocator, p);
    EXPECT_EQ(allocator.GetLiveBlocks(), 0u);
    EXPECT_EQ(factory.GetBadReleases(), 0);
    EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), 0);
  }
}

// A joint is a chain root if it is the skeleton's root or if its parent's name contains
// "##invizible", at the end or in the middle. Leg and Arm qualify through their parents; the
// marked joints themselves do not. Tail does not either, because its parent has a single "#", and
// neither does Foot, whose parent Leg is unmarked.
TEST_F(Scenes, JointsAreMarkedAndChainRootsFollowTheMarker) {
  ParseRun run = ParseText(
      Collada(Scene(Node("Root", "JOINT",
                         Node("Pelvis##invizible", "JOINT", Node("Leg", "JOINT", Node("Foot", "JOINT"))) +
                             Node("a##invizible_b", "JOINT", Node("Arm", "JOINT")) +
                             Node("Pelvis#invizible", "JOINT", Node("Tail", "JOINT"))))));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const std::vector<std::string> chainRoots = {"Root", "Leg", "Arm"};
  ASSERT_EQ(d->GetNbJoints(), 8);
  for (int i = 0; i < d->GetNbJoints(); ++i) {
    KEPMOSkeletonJointDescription* j = d->GetJoint(i);
    EXPECT_TRUE(j->IsMarked()) << j->GetName()->Std();
    const bool expected =
        std::find(chainRoots.begin(), chainRoots.end(), j->GetName()->Std()) != chainRoots.end();
    EXPECT_EQ(j->IsChainRoot(), expected) << j->GetName()->Std();
  }
  ExpectCleanTeardown();
}

TEST_F(Scenes, RestPlacementsComeFromTheMatricesWithoutScale) {
  // Translation (1, 2, 3), then a quarter turn about z, then scale 2: the placement keeps the
  // translation and the turn.
  const std::string t = "<matrix>1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 1</matrix>";
  const std::string r = "<matrix>0 -1 0 0 1 0 0 0 0 0 1 0 0 0 0 1</matrix>";
  const std::string s = " <matrix>2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1</matrix> ";
  // The matrices multiply in document order, t * r * s. The reverse order would turn and scale the
  // translation as well, giving (-4, 2, 6) instead of (1, 2, 3). The blanks around the last matrix
  // also check that white space between elements does no harm.
  ParseRun run = ParseText(Collada(Scene(Node("Root", "JOINT", t + r + s + Node("Child", "JOINT")))));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  KEPCDSTransformation root, child;
  d->GetJoint(0)->GetMOSkeletonJointDescriptionImpl()->GetPlacement(root);
  // The child's placement is relative to its parent: it stays the identity although Root is moved
  // and turned.
  d->GetJoint(1)->GetMOSkeletonJointDescriptionImpl()->GetPlacement(child);
  // The product's upper left part is {0, -2, 0}, {2, 0, 0}, {0, 0, 2}; with the scale of 2 taken
  // out, this turn remains.
  const double expected[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(root.GetMatrix()(i, k), expected[i][k], 1e-12);
      EXPECT_NEAR(child.GetMatrix()(i, k), i == k ? 1.0 : 0.0, 1e-12);  // no matrix: identity
    }
    EXPECT_NEAR(root.GetVector()[i], i + 1.0, 1e-12);
    EXPECT_EQ(child.GetVector()[i], 0.0);
  }
  ExpectCleanTeardown();
}

// The index found through a sid counts all joints, including those without one: b2 gives 3 because
// Hips, NoSid and NoSid2 come first. An id is not accepted in place of a sid, so "NoSid" gives -1.
TEST_F(Scenes, SidsGiveJointIndices) {
  ParseRun run = ParseText(Collada(Scene(
      Node("Hips", "JOINT",
           Node("NoSid", "JOINT") + Node("NoSid2", "JOINT") + Node("Spine", "JOINT", "", "b2"), "b0"))));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(Access::JointFromSid(*parser, "b0"), 0);
  EXPECT_EQ(Access::JointFromSid(*parser, "b2"), 3);
  EXPECT_EQ(Access::JointFromSid(*parser, "NoSid"), -1);
  EXPECT_EQ(Access::JointFromSid(*parser, ""), -1);
  EXPECT_EQ(Access::SidRegistrySize(*parser), 2);  // joints without sid never clash
  ExpectCleanTeardown();
}

TEST_F(Scenes, EventOnceAndTheDescriptionKind) {
  CountingHandler handler;
  parser->SetEventHandler(&handler);
  // Has to be set before the parse that creates the description, since the kind is chosen at
  // creation.
  parser->SetCreateDOFSkeleton(1);
  EXPECT_EQ(ParseText(Collada(Scene(Node("A", "JOINT"))), "one").result, 0);
  EXPECT_EQ(ParseText(Collada(Scene(Node("B", "JOINT"))), "two").result, 0);
  // The second document finds a skeleton already there, so it creates none and sends no event, yet
  // still succeeds.
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(handler.last, parser->GetSkeletonDescription());
  ASSERT_NE(handler.last, nullptr);
  EXPECT_TRUE(handler.last->IsDOF());
  EXPECT_EQ(JointList(handler.last), std::vector<std::string>({"A"}));  // later roots read against it
  ExpectCleanTeardown();

  // A parser on which the option was never set shows the default: the description is not of the
  // DOF kind.
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  EXPECT_EQ(ParseText(Collada(Scene(Node("A", "JOINT")))).result, 0);
  EXPECT_FALSE(parser->GetSkeletonDescription()->IsDOF());
  ExpectCleanTeardown();
}

// One parser reads all cases, with the case name as file id, so rates of several files are kept
// side by side. Bad text fails the parse with 360 and reads as -1; an empty, zero or
// foreign-profile rate also reads as -1 but is no error. A number too large for a float becomes
// infinity rather than an error.
TEST_F(Scenes, FrameRates) {
  struct Case {
    const char* name;
    std::string extra;
    float rate;
    std::vector<int> lines;
  } cases[] = {
      {"plain", FrameRate("30"), 30.0f, {}},
      {"blanks around", FrameRate(" \n24\t "), 24.0f, {}},
      {"exponent", FrameRate("2.5e1"), 25.0f, {}},
      {"beyond float", FrameRate("1e300"), HUGE_VALF, {}},
      {"empty reads as absent", FrameRate(""), -1.0f, {}},
      {"zero reads as absent", FrameRate("0"), -1.0f, {}},
      {"other profile",
       "<extra><technique profile=\"FCOLLADA\"><frame_rate>30</frame_rate></technique></extra>",
       -1.0f,
       {}},
      {"letters after the number", FrameRate("30fps"), -1.0f, {360, 329, 293}},
      {"two numbers", FrameRate("30 25"), -1.0f, {360, 329, 293}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseRun run = ParseText(Collada(Scene(Node("Hips", "JOINT"), c.extra)), c.name);
    EXPECT_EQ(run.lines, c.lines) << run.errors;
    EXPECT_EQ(parser->GetFrameRate(KEPUnicodeString(c.name)), c.rate);
  }
  // Read after the hierarchy: the failed rate left the skeleton built.
  EXPECT_NE(parser->GetSkeletonDescription(), nullptr);
  // The registry holds the float's bits in the low 32 bits of the value.
  const float thirty = 30.0f;
  uint32_t bits = 0;
  // Copying the bytes gives the float's bit pattern without breaking aliasing rules; for 30.0f it
  // is 0x41F00000. The pattern of 0.0f is all zero bits, the same as a null registry value, which
  // fits the case where zero reads as absent.
  std::memcpy(&bits, &thirty, sizeof bits);
  EXPECT_EQ(Access::RawFrameRate(*parser, "plain"), static_cast<uintptr_t>(bits));
  // A scene without a skeleton records its rate too.
  ParseRun run = ParseText(Collada(Scene(Node("N", "NODE"), FrameRate("12.5"))), "nodes");
  EXPECT_EQ(parser->GetFrameRate(KEPUnicodeString("nodes")), 12.5f);
  ExpectCleanTeardown();
}

// Axes are numbered 0 for X, 1 for Y and 2 for Z, and 2 is also the default. The text must match
// exactly: lower case or surrounding blanks are errors.
TEST_F(Scenes, UpAxis) {
  struct Case {
    const char* name;
    std::string asset;
    int axis;
    std::string errors;
  } cases[] = {
      {"no asset", "", 2, ""},
      {"no up_axis", "<asset><unit meter=\"1\"/></asset>", 2, ""},
      {"X", "<asset><up_axis>X_UP</up_axis></asset>", 0, ""},
      {"Y", "<asset><up_axis>Y_UP</up_axis></asset>", 1, ""},
      {"Z", "<asset><up_axis>Z_UP</up_axis></asset>", 2, ""},
      {"lower case", "<asset><up_axis>y_up</up_axis></asset>", 2,
       "Invalid up_axis value \"y_up\"!\nColladaParser.m/src/KEPMOColladaParser.cpp:839\n"
       "ColladaParser.m/src/KEPMOColladaParser.cpp:313\n"},
      {"blanks kept", "<asset><up_axis> Y_UP\n</up_axis></asset>", 2,
       "Invalid up_axis value \" Y_UP\n\"!\nColladaParser.m/src/KEPMOColladaParser.cpp:839\n"
       "ColladaParser.m/src/KEPMOColladaParser.cpp:313\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseRun run = ParseText(Collada(c.asset + Scene(Node("Hips", "JOINT"))));
    EXPECT_EQ(run.result, c.errors.empty() ? 0 : 1);
    EXPECT_EQ(run.errors, c.errors);
    // Read in the failing cases too: a bad axis makes the result 1 but leaves the skeleton in
    // place with the default axis 2.
    EXPECT_EQ(parser->GetSkeletonDescription()->GetUpAxis(), c.axis);
    ExpectCleanTeardown();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  // Without a description the asset is not read.
  ParseRun run = ParseText(Collada("<asset><up_axis>sideways</up_axis></asset>" + Scene("")));
  EXPECT_EQ(run.result, 0) << run.errors;
  // The up axis of an adopted description is set too.
  int error = 0;
  KEPMOSkeletonDescription* external = host.factory.CreateSkeletonDescription(error);
  parser->UseExternalSkeletonDescription(*external);
  // The test gives up its own hold before parsing, yet reads the object afterwards. That works
  // only while the parser keeps a hold of its own on an adopted description.
  host.factory.Release(external);
  run = ParseText(Collada("<asset><up_axis>X_UP</up_axis></asset>" + Scene("")));
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(external->GetUpAxis(), 0);
  ExpectCleanTeardown();
}

TEST_F(Scenes, DeepHierarchiesImportUpToTheLimit) {
  // The second value is the limit itself, which must still succeed; the next test goes one node
  // further.
  for (int levels : {1500, kepmo::detail::kMaxNodeDepth}) {
    ParseRun run = ParseText(Collada(Scene(Chain(levels))));
    // The message is cut to 200 characters because a failure deep in the hierarchy adds a trace
    // entry for each level.
    ASSERT_EQ(run.result, 0) << run.errors.substr(0, 200);
    KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
    ASSERT_EQ(d->GetNbJoints(), levels);
    KEPMOSkeletonJointDescription* deepest = d->GetJoint(levels - 1);
    // In a single chain the joint index equals the depth, so the last index must hold the last
    // name, with the name before it as its parent.
    EXPECT_EQ(*deepest->GetName(), ("J" + std::to_string(levels - 1)).c_str());
    EXPECT_EQ(*deepest->GetParent()->GetName(), ("J" + std::to_string(levels - 2)).c_str());
    ExpectCleanTeardown();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  ExpectCleanTeardown();
}

// One node too many must fail the whole skeleton rather than cut it short at the limit: no
// description, registry entry or object may remain.
TEST_F(Scenes, AHierarchyBeyondTheLimitFailsCleanly) {
  ParseRun run = ParseText(Collada(Scene(Chain(kepmo::detail::kMaxNodeDepth + 1))));
  EXPECT_EQ(run.result, 1);
  std::vector<int> expected = {511};
  // The chain's last node lies kMaxNodeDepth levels below the root. The innermost level reports
  // 511 instead of 515, which leaves kMaxNodeDepth - 1 entries of 515.
  expected.insert(expected.end(), kepmo::detail::kMaxNodeDepth - 1, 515);
  EXPECT_EQ(run.lines, Concat(expected, kSceneChain));
  EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  EXPECT_EQ(Access::JointRegistrySize(*parser), 0);
  EXPECT_EQ(host.factory.GetLiveObjects(), 0);
  // Far deeper still: the same clean failure.
  run = ParseText(Collada(Scene(Chain(20000))), "deeper");
  // Only the cause is compared here, since the entries after it were checked in full above.
  EXPECT_EQ(run.lines.front(), 511);
  EXPECT_EQ(run.result, 1);
  ExpectCleanTeardown();
}

// ---- Node dump ----------------------------------------------------------------------------


std::string Dump(KEPMOColladaParser& parser, const std::string& xml, int depth) {
  // Empty text stands for an empty node handle, for which the dump must print nothing.
  KEPIDOMNode_var root = xml.empty() ? KEPIDOMNode_var() : LoadRoot(xml);
  // Capturing starts after the document is loaded, so the text holds just what the dump prints.
  ConsoleCapture console;
  parser.DumpNodeHierarchy(root, depth);
  return console.text();
}

// Each level is indented by one blank more than its parent, starting from the given depth. A text
// node prints its marker, its raw content and a line end, so the text "\n " in the white space
// case spreads over two lines. An element without children takes the short form, even when written
// as <c></c>.
TEST_F(Scenes, DumpFormats) {
  struct Case {
    const char* name;
    std::string xml;
    int depth;
    std::string printed;
  } cases[] = {
      {"element with an empty child", "<a><b/></a>", 0, "<a>\n <b/>\n</a>\n"},
      {"text and indentation", "<a>hi<b>x</b><c></c></a>", 2,
       "  <a>\n   <#text/>hi\n   <b>\n    <#text/>x\n   </b>\n   <c/>\n  </a>\n"},
      {"white space is text", "<a>\n <b/></a>", 0, "<a>\n <#text/>\n \n <b/>\n</a>\n"},
      {"format characters are data", "<a>100%s</a>", 0, "<a>\n <#text/>100%s\n</a>\n"},
      {"negative depth: no indentation", "<a><b/></a>", -3, "<a>\n<b/>\n</a>\n"},
      {"empty handle", "", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(*parser, c.xml, c.depth), c.printed) << c.name;
  ExpectCleanTeardown();
}

TEST_F(Scenes, DumpStopsDescendingAtTheLimit) {
  // Goes 50 levels past the limit, so the text at the bottom lies well below the cut.
  const int levels = kepmo::detail::kMaxNodeDepth + 50;
  std::string xml;
  for (int i = 0; i < levels; ++i) xml += "<n>";
  xml += "deep";
  for (int i = 0; i < levels; ++i) xml += "</n>";
  const std::string printed = Dump(*parser, xml, 0);
  // Levels 0 .. limit are printed; in place of the children of the node at the limit, one
  // "..." line, one blank deeper.
  const std::string ellipsis = "\n" + std::string(kepmo::detail::kMaxNodeDepth + 1, ' ') + "...\n";
  EXPECT_NE(printed.find(ellipsis), std::string::npos);
  EXPECT_EQ(printed.find("deep"), std::string::npos);
  size_t lines = 0;
  for (char ch : printed) lines += ch == '\n';
  // The levels 0 to kMaxNodeDepth make kMaxNodeDepth + 1 nodes, each with an opening and a closing
  // line, plus the one "..." line. The closing lines must appear even where the descent stopped.
  EXPECT_EQ(lines, 2u * (kepmo::detail::kMaxNodeDepth + 1) + 1);
  ExpectCleanTeardown();
}

}  // namespace
