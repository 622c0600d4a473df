// The import driver: construction and destruction, Parse and the COLLADA step, look-ups,
// options, and what the parser releases.
#include <cstring>

#include "TestSupport.h"

using namespace kepmo_test;

// Gives the tests a way to the parser's own skin registry and corrective shape fields, so a test
// can fill the registry without importing a mesh and can look at the stored records directly.
// Nothing is copied on the way: the pointers handed out are the ones the parser holds, so they
// must not be used after it is destroyed or, for shapes, after the next SetCorrectiveShapes.
class KEPMOColladaParserTestAccess {
 public:
  static KEPMOColladaParserSkin* GetOrCreateParserSkin(KEPMOColladaParser& p, const char* id) {
    return p.GetOrCreateParserSkin(KEPUnicodeString(id));
  }
  static int CorrectiveShapeCount(const KEPMOColladaParser& p) { return p.m_correctiveShapeCount; }
  static const KEPMOColladaParserCorrectiveShape* CorrectiveShapes(const KEPMOColladaParser& p) {
    return p.m_correctiveShapes;
  }
};

namespace {

class Parser : public ParserFixture {};

// A description with a root and one child, named, as a host would hand it over.
KEPMOSkeletonDescription* MakeDescription(KEPMOFactory& factory) {
  // The caller gets the description with one hold of its own and has to give it back through the
  // factory's Release, even after a parser has adopted it.
  int error = 0;
  KEPMOSkeletonDescription* d = factory.CreateSkeletonDescription(error);
  d->GetRootJoint()->SetName(KEPUnicodeString("Root"));
  KEPMOSkeletonJointDescription* child = d->CreateJoint(d->GetRootJoint());
  child->SetName(KEPUnicodeString("Child"));
  // The offset of 1 along y is what the rest posture test reads back as the child's placement, so
  // the two values belong together.
  child->SetPosition(0, 1, 0);
  return d;
}

// Counts every notification, so a count of zero shows that none arrived.
class CountingHandler : public KEPMOColladaParserEventHandler {
 public:
  int SkeletonDescriptionCreated(KEPMOSkeletonDescription*) override { return ++calls; }
  int calls = 0;
};

}  // namespace

TEST(ParserLifecycle, RemoveInstanceOfNullFreesNullOnly) {
  Host host;
  KEPMOColladaParser::RemoveInstance(host.allocator, nullptr);
  host.ExpectNothingLeft();
}

TEST(ParserLifecycle, MadeInAllocatorStorageAndReturnedToIt) {
  Host host;
  KEPMOColladaParser* p = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  // One live block is the parser object itself: construction takes no further storage from the
  // allocator.
  EXPECT_EQ(host.allocator.GetLiveBlocks(), 1u);
  EXPECT_EQ(p->GetSkeletonDescription(), nullptr);
  EXPECT_EQ(p->GetNbSkins(), 0);
  // An identifier that was never parsed gives the rate -1, not 0.
  EXPECT_EQ(p->GetFrameRate(KEPUnicodeString("none")), -1.0f);
  KEPMOColladaParser::RemoveInstance(host.allocator, p);
  host.ExpectNothingLeft();
}

TEST(ParserLifecycle, ModuleMarkerIsOne) { EXPECT_EQ(KEPMOColladaModuleMarker(), 1); }

// The message and its number are compared exactly, so a change to either in the parser shows up
// here.
TEST_F(Parser, DocumentWithoutColladaReportsTheExpectationAnd289) {
  ParseRun run = ParseText("<?xml version=\"1.0\"?>\n<NotCollada/>\n");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.errors, "Node <#document> is expecting a <COLLADA> node\n"
                        "ColladaParser.m/src/KEPMOColladaParser.cpp:289\n");
  EXPECT_EQ(run.lines, std::vector<int>({289}));
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("doc")), nullptr);  // no description yet
  ExpectCleanTeardown();
}

// These failures differ from a wrong root element: the result is 1 as well, but no message or
// location is reported, so callers have only the return value to go by.
TEST_F(Parser, XmlLayerFailuresReturnOneAndPrintNothing) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"not well-formed", WriteTempFile("<COLLADA><library_visual_scenes></COLLADA>")},
      {"missing file", "/nonexistent/dir/file.dae"},
      {"empty file", WriteTempFile("")},
  };
  // One parser takes all the cases in turn, so a failed document must leave it usable for the
  // next.
  for (const Case& c : cases) {
    ParseRun run = ParsePath(c.path, c.name);
    EXPECT_EQ(run.result, 1) << c.name;
    EXPECT_EQ(run.errors, "") << c.name;
    EXPECT_EQ(run.console, "") << c.name;
  }
  ExpectCleanTeardown();
}

TEST_F(Parser, EmptyColladaSucceedsWithoutResultsWhenNoDescriptionExists) {
  // No library_visual_scenes: the visual-scene reader asks for it.
  ParseRun run = ParseText(Collada("<library_visual_scenes/>"));
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("doc")), nullptr);
  ExpectCleanTeardown();
}

// The fallback motion depends on a description being present, not on the document being read: here
// the root element is wrong and Parse returns 1, yet a motion is stored.
TEST_F(Parser, DefaultOneFrameMotionWhenADescriptionExists) {
  KEPMOSkeletonDescription* external = MakeDescription(host.factory);
  parser->UseExternalSkeletonDescription(*external);
  host.factory.Release(external);  // the parser keeps its own hold

  // Even a failed document gets the rest posture under its identifier.
  ParseRun run = ParseText("<?xml version=\"1.0\"?><other/>", "second");
  EXPECT_EQ(run.result, 1);
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId(KEPUnicodeString("second"));
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->GetNbFrames(), 1);
  EXPECT_EQ(motion->GetSkeletonDescription(), external);
  KEPCDSTransformation child;
  // Frame 0 is the only frame, and joint 1 is the child, created after the root at index 0.
  ASSERT_TRUE(motion->GetPlacement(0, 1, child));
  EXPECT_EQ(child.GetVector()[1], 1.0);  // the rest placement
  ExpectCleanTeardown();
}

TEST_F(Parser, ExternalDescriptionIsAdoptedOnceAndRegistersNamedJoints) {
  KEPMOSkeletonDescription* first = MakeDescription(host.factory);
  KEPMOSkeletonDescription* second = MakeDescription(host.factory);
  parser->UseExternalSkeletonDescription(*first);
  parser->UseExternalSkeletonDescription(*second);
  EXPECT_EQ(parser->GetSkeletonDescription(), first);
  EXPECT_EQ(parser->GetSkeletonDescription(7), first);
  // Two holds are the test's and the parser's. The second description was turned down, so it still
  // has only the test's one.
  EXPECT_EQ(first->GetHolds(), 2);
  EXPECT_EQ(second->GetHolds(), 1);
  host.factory.Release(first);
  host.factory.Release(second);
  // The adopted description survives the caller's release and goes with the parser.
  EXPECT_TRUE(host.factory.IsLive(first));
  ExpectCleanTeardown();
}

// Indices start at 0 and follow the order of creation. The identifier is an output that is written
// only when the index is found.
TEST_F(Parser, GetSkinWalksTheRegistryAndLeavesTheIdAlonePastTheEnd) {
  KEPMOColladaParserSkin* a = KEPMOColladaParserTestAccess::GetOrCreateParserSkin(*parser, "a.dae");
  KEPMOColladaParserSkin* b = KEPMOColladaParserTestAccess::GetOrCreateParserSkin(*parser, "b.dae");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  // Asking again for a known identifier returns the existing container, which is why the count
  // below is 2 and not 3.
  EXPECT_EQ(KEPMOColladaParserTestAccess::GetOrCreateParserSkin(*parser, "a.dae"), a);
  EXPECT_EQ(parser->GetNbSkins(), 2);

  KEPUnicodeString id("unchanged");
  EXPECT_EQ(parser->GetSkin(1, id), b);
  EXPECT_EQ(id, "b.dae");
  EXPECT_EQ(parser->GetSkin(0, id), a);
  EXPECT_EQ(id, "a.dae");
  id = KEPUnicodeString("unchanged");
  EXPECT_EQ(parser->GetSkin(2, id), nullptr);
  EXPECT_EQ(id, "unchanged");
  EXPECT_EQ(parser->GetSkinFromFileId(KEPUnicodeString("b.dae")), b);
  EXPECT_EQ(parser->GetSkinFromFileId(KEPUnicodeString("c.dae")), nullptr);
  ExpectCleanTeardown();
}

TEST_F(Parser, CorrectiveShapesAreCopiedAndReplaced) {
  KEPMOColladaParserCorrectiveShape shapes[3] = {{1, 10}, {2, 20}, {3, 30}};
  parser->SetCorrectiveShapes(3, shapes);
  // The change is made after the hand-over: the stored record still reads 1, while the later call
  // with a count of 1 copies the changed array and reads 99.
  shapes[0].first = 99;  // the parser holds its own copy
  ASSERT_EQ(KEPMOColladaParserTestAccess::CorrectiveShapeCount(*parser), 3);
  const KEPMOColladaParserCorrectiveShape* copy = KEPMOColladaParserTestAccess::CorrectiveShapes(*parser);
  EXPECT_EQ(copy[0].first, 1);
  EXPECT_EQ(copy[2].second, 30);

  parser->SetCorrectiveShapes(1, shapes);  // the earlier copy goes back to the allocator
  EXPECT_EQ(KEPMOColladaParserTestAccess::CorrectiveShapes(*parser)[0].first, 99);
  parser->SetCorrectiveShapes(0, nullptr);
  EXPECT_EQ(KEPMOColladaParserTestAccess::CorrectiveShapeCount(*parser), 0);
  // A negative count keeps no records instead of copying from nowhere.
  parser->SetCorrectiveShapes(-4, shapes);
  EXPECT_EQ(KEPMOColladaParserTestAccess::CorrectiveShapeCount(*parser), 0);
  // Leaves two records in place after the empty calls, so that destruction has a copy to give
  // back.
  parser->SetCorrectiveShapes(2, shapes);
  ExpectCleanTeardown();  // the destructor returns the last copy
}

TEST_F(Parser, SameFileIdentifierTwiceKeepsEarlierResultsAliveUntilDestruction) {
  KEPMOSkeletonDescription* external = MakeDescription(host.factory);
  parser->UseExternalSkeletonDescription(*external);
  host.factory.Release(external);

  const std::string doc = "<?xml version=\"1.0\"?><x/>";
  // The root is not COLLADA, but with a description adopted each parse still stores a one-frame
  // motion, which is all this test needs.
  ParseText(doc, "same");
  KEPMOBasicMotion* first = parser->GetMotionFromFileId(KEPUnicodeString("same"));
  // The document creates no skin container, so one is registered by hand under the same
  // identifier.
  KEPMOColladaParserSkin* firstSkin = KEPMOColladaParserTestAccess::GetOrCreateParserSkin(*parser, "same");
  ASSERT_NE(first, nullptr);

  ParseText(doc, "same");
  KEPMOBasicMotion* second = parser->GetMotionFromFileId(KEPUnicodeString("same"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // look-ups answer for the latest document
  // The second parse takes the old container out of the look-ups and the count, although its
  // storage is kept until the parser goes.
  EXPECT_EQ(parser->GetSkinFromFileId(KEPUnicodeString("same")), nullptr);
  EXPECT_EQ(parser->GetNbSkins(), 0);
  EXPECT_TRUE(host.factory.IsLive(first));  // a caller's pointer stays valid
  EXPECT_EQ(first->GetNbFrames(), 1);
  (void)firstSkin;
  ExpectCleanTeardown();  // both motions and the old container released once
}

TEST_F(Parser, DestructorReleasesMotionsContainersAndDescriptionOnce) {
  KEPMOSkeletonDescription* external = MakeDescription(host.factory);
  parser->UseExternalSkeletonDescription(*external);
  host.factory.Release(external);
  // Each round leaves one motion from the failed parse and one container made by hand.
  for (const char* id : {"one", "two", "three"}) {
    ParseText("<?xml version=\"1.0\"?><x/>", id);
    KEPMOColladaParserTestAccess::GetOrCreateParserSkin(*parser, id);
  }
  EXPECT_EQ(parser->GetNbSkins(), 3);
  // The containers do not count among the factory's objects, so 3 motions + 1 description = 4.
  EXPECT_EQ(host.factory.GetLiveObjects(), 4);  // three motions and the description
  ExpectCleanTeardown();
}

TEST_F(Parser, EventHandlerIsNotCalledForAnAdoptedDescription) {
  CountingHandler handler;
  // Set before the adoption, so a call from either the adoption or the parse would be counted.
  parser->SetEventHandler(&handler);
  KEPMOSkeletonDescription* external = MakeDescription(host.factory);
  parser->UseExternalSkeletonDescription(*external);
  host.factory.Release(external);
  // The scene has a joint of its own, so the parser meets a skeleton in the document and must
  // still keep the adopted description.
  ParseText(Collada("<library_visual_scenes><visual_scene id=\"s\"><node id=\"J\" type=\"JOINT\"/>"
                    "</visual_scene></library_visual_scenes>"));
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(parser->GetSkeletonDescription(), external);
  ExpectCleanTeardown();
}
