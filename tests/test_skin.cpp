// Skin import: controllers into skin layers and bind-pose skeletons, the refusal of skins that
// would take the reader outside its arrays, and the skinned skeletons made from a document's
// skin container, with who releases what in every order a host may run things.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HostInvariants.h"
#include "RigidMatrix.h"
#include "TestSupport.h"

using namespace kepmo_test;

// Imports documents with skin controllers and compares the stored weights, bind poses and error
// chains, then makes skinned skeletons from the result and releases them in varying orders. Most
// documents come from one fixture: a test edits the text fields of a controller, helpers render
// them and swap them in, and a session parses the outcome. A session owns its allocator, factory
// and parser; its teardown check destroys the parser before it counts, so it has to come last. The
// class here fills in sid entries for a skeleton that the host supplies.
class KEPMOColladaParserTestAccess {
 public:
  // A sid entry as the visual-scene reader makes it (joint index + 1).
  static void RegisterSid(KEPMOColladaParser& p, const char* sid, int jointIndex) {
    // Adding 1 keeps joint 0 apart from a null pointer: it is stored as 1.
    p.m_sidRegistry.Insert(KEPUnicodeString(sid),
                           reinterpret_cast<void*>(static_cast<intptr_t>(jointIndex) + 1));
  }
};

namespace {

// ---- Hosts and parsers --------------------------------------------------------------------

// A factory whose skinned-description operation returns nothing.
class NoDescriptionFactory : public KEPMOFactory {
 public:
  using KEPMOFactory::KEPMOFactory;
  KEPMOSkinnedSkeletonDescription* CreateSkinnedSkeletonDescription(KEPMOSkeleton**, KEPPolyBody**,
                                                                    KEPPolySurfaceVertexSkinLayer**,
                                                                    int, void*) override {
    ++descriptionCalls;
    return nullptr;
  }
  // Counts and then goes on to the base, so a count of 0 shows that the parser stopped after
  // getting no description, and not that this factory suppressed the skeleton.
  KEPMOSkinnedSkeleton* CreateSkinnedSkeleton(KEPMOSkinnedSkeletonDescription* d, void* r) override {
    ++skeletonCalls;
    return KEPMOFactory::CreateSkinnedSkeleton(d, r);
  }
  int descriptionCalls = 0;
  int skeletonCalls = 0;
};

// A factory that notes how many corrective shapes a description holds when a skinned skeleton
// is made from it.
class ShapeNotingFactory : public KEPMOFactory {
 public:
  using KEPMOFactory::KEPMOFactory;
  KEPMOSkinnedSkeleton* CreateSkinnedSkeleton(KEPMOSkinnedSkeletonDescription* d, void* r) override {
    // Noted before the base call, at the moment the description arrives. A null description is
    // recorded as -1, which cannot be mistaken for a description with 0 shapes.
    shapesAtCreation.push_back(d ? static_cast<int>(d->GetCorrectiveShapes().size()) : -1);
    return KEPMOFactory::CreateSkinnedSkeleton(d, r);
  }
  std::vector<int> shapesAtCreation;
};

// One host (allocator, factory of the given kind) and one parser, with the end-of-test checks.
template <class Factory>
class BasicSession {
 public:
  // The members initialise in declaration order: the allocator, the factory that uses it, the
  // parser that uses both, then the baselines. The polyhedral counters are static, so they may
  // already include objects of earlier tests, and later counts are measured against their values
  // at this point.
  BasicSession()
      : factory(allocator),
        parser(new (allocator) KEPMOColladaParser(factory, allocator)),
        m_polyLive(KEPPolyRefCounted::GetLiveCount()),
        m_polyBad(KEPPolyRefCounted::GetBadReleases()) {}
  ~BasicSession() { DestroyParser(); }

  ParseRun Parse(const std::string& xml, const std::string& fileId = "doc") {
    ParseRun run;
    CapturedStream err;
    parser->SetErrorOutputStream(err.stream());
    {
      ConsoleCapture console;
      run.result = parser->Parse(KEPUnicodeString(WriteTempFile(xml).c_str()), KEPUnicodeString(fileId.c_str()));
      run.console = console.text();
    }
    // The captured stream is local to this call while the parser lives on, so it has to be
    // detached before it is destroyed.
    parser->SetErrorOutputStream(nullptr);
    run.errors = err.text();
    run.lines = FailureLines(run.errors);
    return run;
  }
  KEPMOColladaParserSkin* Container(const char* fileId = "doc") {
    return parser->GetSkinFromFileId(KEPUnicodeString(fileId));
  }
  // Clears the pointer, so an explicit call by a test, ExpectCleanTeardown and the destructor can
  // run one after the other and the parser is removed once.
  void DestroyParser() {
    if (parser) KEPMOColladaParser::RemoveInstance(allocator, parser);
    parser = nullptr;
  }
  long PolyLiveSinceStart() const { return KEPPolyRefCounted::GetLiveCount() - m_polyLive; }
  // Destroys the parser; then nothing made since the session began may be alive, and nothing
  // may have been released twice (the checks of Host::ExpectNothingLeft, for this host).
  void ExpectCleanTeardown() {
    // The parser goes first because it is itself a block of this allocator and holds the
    // containers; the zero counts below cannot be reached before that. Whatever a test has made
    // and still holds must be released before this call.
    DestroyParser();
    EXPECT_EQ(allocator.GetLiveBlocks(), 0u) << "allocator blocks still live";
    EXPECT_EQ(allocator.GetBadFrees(), 0u);
    EXPECT_EQ(factory.GetLiveObjects(), 0) << "factory objects still live";
    EXPECT_EQ(factory.GetBadReleases(), 0);
    EXPECT_EQ(PolyLiveSinceStart(), 0) << "polyhedral objects still live";
    // Compared with the value at the session's start rather than with zero, since the counter is
    // shared and an earlier test may have raised it.
    EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), m_polyBad);
    EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), 0) << "XML documents still held";
  }

  KEPMemAllocator allocator;
  Factory factory;
  KEPMOColladaParser* parser;

 private:
  long m_polyLive;
  long m_polyBad;
};
using Session = BasicSession<KEPMOFactory>;

// ---- Documents ----------------------------------------------------------------------------

const std::string& Character() {
  // Read from disk once, at first use, and handed out by constant reference; a test that edits the
  // document works on a copy.
  static const std::string text = ReadFile(DataPath("skin_character.dae"));
  return text;
}

// `text` with the one occurrence of `from` replaced.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // A text that is not found records a test failure and returns the input unchanged; one that is
  // found twice also records a failure, since the first place might be the wrong one. Without
  // these checks an edit that no longer matches would leave the test running on the unedited
  // document.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not found: " << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "not unique: " << from;
  return text.replace(at, from.size(), to);
}

// The character document with its library_controllers replaced by `controllers`.
std::string CharacterWith(const std::string& controllers) {
  std::string doc = Character();
  const std::string close = "</library_controllers>";
  const size_t begin = doc.find("<library_controllers>");
  const size_t end = doc.find(close);
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "fixture has no library_controllers";
    return doc;
  }
  // The replaced range runs from the start of the opening tag to the end of the closing one, so
  // the replacement has to bring its own library_controllers element. An empty replacement leaves
  // the document without controllers.
  return doc.replace(begin, end + close.size() - begin, controllers);
}

const char* const kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
// The character's inverse bind matrices (Hip, Spine, Head), as in the fixture.
const char* const kCharacterInverseBinds =
    "1 0 0 0 0 1 0 0 0 0 1 -1 0 0 0 1  1 0 0 0 0 1 0 0 0 0 1 -1.5 0 0 0 1  "
    "0 1 0 0 -1 0 0 0 0 0 1 -2 0 0 0 1";

// An input of vertex_weights. "@" stands for the controller's id and a dash: a WEIGHT input
// leads to the controller's weight source, every other one to its joint source.
std::string Input(const std::string& semantic, const std::string& offset) {
  const char* source = semantic == "WEIGHT" ? "#@weights" : "#@joints";
  return "<input semantic=\"" + semantic + "\" source=\"" + source + "\" offset=\"" + offset + "\"/>";
}

// One skin controller; the defaults are the character's. A count of "absent" leaves the
// attribute out.
struct SkinFields {
  // The fields are text, counts and offsets included, so a test can put in values that are no
  // valid numbers, such as an offset of 1a. Fields that belong together are not adjusted: new
  // names may call for a new count, new matrices and new indices in v.
  std::string id = "bodySkin";
  std::string source = "#body";
  std::string bindShape = kIdentity;
  std::string names = "hip spine head";
  std::string nameCount = "3";
  std::string inverseBinds = kCharacterInverseBinds;
  std::string weights = "1 0.5 0.25 0.75";
  std::string weightCount = "4";
  std::string positionCount = "5";
  std::string inputs = Input("JOINT", "0") + Input("WEIGHT", "1");
  // Each number is how many influences one position has, 8 in total. With offsets 0 and 1 an
  // influence takes two integers, so v has 16. The last position reads 1 2 and 2 3: the spine with
  // weight 0.25 and the head with weight 0.75.
  std::string vcount = "1 1 2 2 2";
  std::string v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 3";
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Leaving the attribute out and giving a wrong count are different failures, so the word absent is
// reserved for the first. Any other text is written as it stands.
std::string CountAttribute(const std::string& count) {
  return count == "absent" ? std::string() : " count=\"" + count + "\"";
}

// The ids start with the controller's own, which lets several controllers stand in one document.
// Line breaks and attribute order matter: the failure table searches for pieces of this text, some
// of them spanning a line break, and each piece has to occur exactly once.
std::string ControllerXml(const SkinFields& s) {
  const std::string& id = s.id;
  return "<controller id=\"" + id + "\"><skin source=\"" + s.source + "\">\n"
         "<bind_shape_matrix>" + s.bindShape + "</bind_shape_matrix>\n"
         "<source id=\"" + id + "-joints\"><Name_array id=\"" + id + "-names\"" +
         CountAttribute(s.nameCount) + ">" + s.names + "</Name_array></source>\n"
         "<source id=\"" + id + "-binds\"><float_array id=\"" + id + "-binds-array\">" +
         s.inverseBinds + "</float_array></source>\n"
         "<source id=\"" + id + "-weights\"><float_array id=\"" + id + "-weights-array\"" +
         CountAttribute(s.weightCount) + ">" + s.weights + "</float_array></source>\n"
         "<joints><input semantic=\"JOINT\" source=\"#" + id + "-joints\"/>"
         "<input semantic=\"INV_BIND_MATRIX\" source=\"#" + id + "-binds\"/></joints>\n"
         "<vertex_weights" + CountAttribute(s.positionCount) + ">" +
         ReplaceAll(s.inputs, "@", id + "-") +
         "<vcount>" + s.vcount + "</vcount><v>" + s.v + "</v></vertex_weights>\n"
         "</skin></controller>\n";
}

std::string Controllers(const std::vector<SkinFields>& skins) {
  std::string text = "<library_controllers>\n";
  for (const SkinFields& s : skins) text += ControllerXml(s);
  return text + "</library_controllers>";
}

std::string CharacterWithSkin(const SkinFields& s) { return CharacterWith(Controllers({s})); }

// ---- Reading results back ----------------------------------------------------------------

struct WeightCall {
  // Mesh vertices are numbered from 1, while positions in the document count from 0.
  int vertex;
  std::vector<short> joints;
  std::vector<float> weights;
  // Weights compare exactly. That works because the expected ones are binary fractions such as
  // 0.75 or, for 1.5e-6f, the float that the same decimal text gives.
  bool operator==(const WeightCall& o) const {
    return vertex == o.vertex && joints == o.joints && weights == o.weights;
  }
};

// googletest finds this by its name and argument type and uses it in the message of a failed
// comparison; otherwise it would print the object's raw bytes.
void PrintTo(const WeightCall& c, std::ostream* os) {
  *os << "{vertex " << c.vertex << ": joints";
  for (short j : c.joints) *os << ' ' << j;
  *os << ", weights";
  for (float w : c.weights) *os << ' ' << w;
  *os << '}';
}

// A null layer gives an empty list, the same as a layer without calls. Tests that need to tell the
// two apart check the layer pointer itself.
std::vector<WeightCall> Calls(const KEPPolySurfaceVertexSkinLayer* layer) {
  std::vector<WeightCall> calls;
  if (!layer) return calls;
  for (const KEPPolySurfaceVertexSkinLayer::Call& c : layer->GetCalls()) {
    // The layer keeps the joints and weights of its calls in two long arrays: first is where a
    // call's share begins and count how many entries it has. A call with count 0 still yields an
    // entry here, with empty lists.
    WeightCall w{c.vertex, {}, {}};
    for (int i = 0; i < c.count; ++i) {
      w.joints.push_back(layer->GetJoints()[c.first + static_cast<size_t>(i)]);
      w.weights.push_back(layer->GetWeights()[c.first + static_cast<size_t>(i)]);
    }
    calls.push_back(w);
  }
  return calls;
}

// The calls of the entry with that skin id.
std::vector<WeightCall> CallsOf(KEPMOColladaParserSkin* container, const char* skinId) {
  // Neither an absent container nor an unknown skin id records a failure here. Both give an empty
  // list, which the caller's comparison with the expected calls then rejects.
  if (!container) return {};
  const int index = container->GetSkinIndex(KEPUnicodeString(skinId));
  if (index < 0) return {};
  return Calls(container->GetSkinLayer(index));
}

// Weights of the character's positions: 0 and 1 on the hip, 2 and 3 shared by hip and spine, 4
// shared by spine and head (joint indices: hip 0, spine 1, head 2).
WeightCall Hip(int vertex) { return {vertex, {0}, {1.0f}}; }
WeightCall HipSpine(int vertex) { return {vertex, {0, 1}, {0.5f, 0.5f}}; }
WeightCall SpineHead(int vertex) { return {vertex, {1, 2}, {0.25f, 0.75f}}; }

// ---- Rigid transformations for expected values (RigidMatrix.h) ------------------------------

void ExpectNear(const KEPCDSTransformation& actual, const Matrix& expected, const std::string& what) {
  // Matrix holds its numbers row by row, four to a row, so row i has its rotation at 4 * i to 4 *
  // i + 2 and its translation at 4 * i + 3. For i = 2 these are 8, 9, 10 and 11.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(actual.GetMatrix()(i, j), expected[static_cast<size_t>(4 * i + j)], 1e-9) << what << " R(" << i << "," << j << ")";
    EXPECT_NEAR(actual.GetVector()[i], expected[static_cast<size_t>(4 * i + 3)], 1e-9) << what << " t(" << i << ")";
  }
}

// Absolute transformation of description joint j in the skeleton.
KEPCDSTransformation Absolute(KEPMOSkeleton* skeleton, KEPMOSkeletonDescription* d, int j) {
  KEPCDSTransformation t;
  // The skeleton's joint is looked up through the description's joint, because the description
  // holds the rest placements and the skeleton the posed ones. When there is none, the failure is
  // recorded and a default-made transformation returned, so the caller goes on without following a
  // null pointer.
  KEPMOSkeletonJoint* joint = skeleton ? skeleton->GetJoint(d->GetJoint(j)) : nullptr;
  if (!joint) {
    ADD_FAILURE() << "no joint " << j;
    return t;
  }
  joint->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(t);
  return t;
}

KEPMOSkeleton* SkeletonOf(KEPMOColladaParserSkin* container, const char* skinId) {
  if (!container) return nullptr;
  const int index = container->GetSkinIndex(KEPUnicodeString(skinId));
  return index < 0 ? nullptr : container->GetSkeletons()[index];
}

// The numbers that end the error text of a failed skin, from the inside out. They follow whatever
// the failing step printed, and have to change together with what the parser prints.
const std::vector<int> kSkinChain = {1505, 1491, 308};

std::vector<int> Chain(std::vector<int> inner) {
  inner.insert(inner.end(), kSkinChain.begin(), kSkinChain.end());
  return inner;
}

}  // namespace

// ---- The character document -----------------------------------------------------------------

TEST(SkinImport, CharacterWeightsReachEveryMeshVertexThroughTheMapping) {
  Session s;
  ParseRun run = s.Parse(Character());
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(CheckHostInvariants(*s.parser, {"doc"}), std::vector<std::string>());

  // What the fixture promises besides the skin.
  KEPMOSkeletonDescription* d = s.parser->GetSkeletonDescription();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetNbJoints(), 3);
  ASSERT_NE(s.parser->GetMotionFromFileId(KEPUnicodeString("doc")), nullptr);
  EXPECT_EQ(s.parser->GetMotionFromFileId(KEPUnicodeString("doc"))->GetNbFrames(), 3);
  EXPECT_EQ(s.parser->GetFrameRate(KEPUnicodeString("doc")), 24.0f);

  KEPMOColladaParserSkin* container = s.Container();
  ASSERT_NE(container, nullptr);
  ASSERT_EQ(container->GetNbSkins(), 1);
  EXPECT_EQ(container->GetSkinId(0), "body");
  EXPECT_EQ(container->GetTexture(0), "character.png");
  KEPPolySurfaceVertexSkinLayer* layer = container->GetSkinLayer(0);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetModeAnimation(), 1);
  EXPECT_EQ(layer->GetRefCount(), 1) << "the reader keeps no reference of its own";
  ASSERT_NE(container->GetSkeleton(), nullptr);
  EXPECT_EQ(container->GetSkeleton()->GetHolds(), 1) << "the reader keeps no hold of its own";

  // Split vertices: position 0 -> 1, 4; 1 -> 2; 2 -> 3, 5, 8; 3 -> 6, 7; 4 -> 9.
  EXPECT_EQ(Calls(layer), std::vector<WeightCall>({Hip(1), Hip(4), Hip(2), HipSpine(3), HipSpine(5),
                                                   HipSpine(8), HipSpine(6), HipSpine(7), SpineHead(9)}));
  s.ExpectCleanTeardown();
}

TEST(SkinImport, WithoutAMappingPositionPGetsVertexPPlusOne) {
  Session s;
  // Has to be set before the parse. Without texture coordinates the geometry keeps its five
  // positions as five vertices and stores no mapping, so position 4 becomes vertex 5 here instead
  // of vertex 9.
  s.parser->SetGenerateTexCoords(0);
  ParseRun run = s.Parse(Character());
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(s.Container()->GetVertexMapping(0), nullptr);
  EXPECT_EQ(CallsOf(s.Container(), "body"),
            std::vector<WeightCall>({Hip(1), Hip(2), HipSpine(3), HipSpine(4), SpineHead(5)}));
  s.ExpectCleanTeardown();
}

TEST(SkinImport, AMappedPositionWeightsEachOfItsVerticesInTurn) {
  // Triangles (0 1 2) (3 0 1) (1 2 3): position 3 becomes vertices 4 and 9, position 4 none.
  Session s;
  // Going through the corners in order numbers the vertices 1 to 9, so position 0 becomes 1 and 5,
  // position 1 becomes 2, 6 and 7, and position 2 becomes 3 and 8. The calls come position by
  // position, not by ascending vertex number. The weights listed for position 4 lead to no call
  // and no error.
  const std::string doc = Replace(Character(), "<p>0 0 0 1 0 1 2 0 2  0 0 0 2 0 2 3 0 3  3 0 3 2 0 2 4 0 4</p>",
                                  "<p>0 0 0 1 0 1 2 0 2  3 0 3 0 0 0 1 0 1  1 0 1 2 0 2 3 0 3</p>");
  ParseRun run = s.Parse(doc);
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(CallsOf(s.Container(), "body"),
            std::vector<WeightCall>({Hip(1), Hip(5), Hip(2), Hip(6), Hip(7), HipSpine(3), HipSpine(8),
                                     HipSpine(4), HipSpine(9)}));
  s.ExpectCleanTeardown();
}

TEST(SkinImport, NamedJointsSitAtTheInverseOfTheirInverseBind) {
  // Bound in a pose other than the rest pose, with an identity bind shape.
  const Matrix hip = Rotation(0, 0.3, 0.1, 0.2, 1.0);
  const Matrix spine = Product(Rotation(2, 0.7, 0.2, 0.1, 1.6), Rotation(0, 0.3, 0, 0, 0));
  const Matrix head = Rotation(1, -0.4, 0.0, 0.3, 2.1);
  SkinFields skin;
  // The document gets the inverses and the test expects the poses themselves back. Since they
  // differ from the rest placements, a result taken from the scene's nodes would not match.
  skin.inverseBinds = Matrix16(InverseRigid(hip)) + " " + Matrix16(InverseRigid(spine)) + " " + Matrix16(InverseRigid(head));
  Session s;
  ParseRun run = s.Parse(CharacterWithSkin(skin));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = s.parser->GetSkeletonDescription();
  KEPMOSkeleton* posed = SkeletonOf(s.Container(), "body");
  ASSERT_NE(posed, nullptr);
  ExpectNear(Absolute(posed, d, 0), hip, "hip");
  ExpectNear(Absolute(posed, d, 1), spine, "spine");
  ExpectNear(Absolute(posed, d, 2), head, "head");
  // The description keeps its rest placements.
  KEPCDSTransformation rest;
  // The rest placement is relative to the parent, 0.5 along z with no turn, although the posed
  // spine stands at 1.6. A pose written back into the description would change this value.
  d->GetJoint(1)->GetMOSkeletonJointDescriptionImpl()->GetPlacement(rest);
  ExpectNear(rest, Rotation(0, 0, 0, 0, 0.5), "spine rest");
  s.ExpectCleanTeardown();
}

TEST(SkinImport, JointsTheSkinDoesNotNameGetTheInverseBindShapeOnly) {
  // Only the spine is named; the bind shape is a rotation and translation with scale 2, whose
  // scale the split drops. Unnamed joints end at B^-1, the spine at B^-1 ∘ (its bind pose).
  const Matrix shape = Rotation(2, 1.5707963267948966, 1, 2, 3);
  const Matrix spine = Rotation(0, 0.5, 0.2, -0.1, 1.5);
  SkinFields skin;
  // The factor 2 goes into the matrix text alone; the expected values below are made from the
  // shape without it, so a scale left in the result would show as entries of the wrong size.
  skin.bindShape = Matrix16(shape, 2.0);
  skin.names = "spine";
  skin.nameCount = "1";
  skin.inverseBinds = Matrix16(InverseRigid(spine));
  // With one name, 0 is the one index that leads to a joint, so both influences of a shared
  // position name the spine. Repeating a joint within a position is accepted.
  skin.v = "0 0  0 0  0 1 0 1  0 1 0 1  0 2 0 3";
  Session s;
  ParseRun run = s.Parse(CharacterWithSkin(skin));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOSkeletonDescription* d = s.parser->GetSkeletonDescription();
  KEPMOSkeleton* posed = SkeletonOf(s.Container(), "body");
  ASSERT_NE(posed, nullptr);
  ExpectNear(Absolute(posed, d, 0), InverseRigid(shape), "hip (root, unnamed)");
  ExpectNear(Absolute(posed, d, 1), Product(InverseRigid(shape), spine), "spine (named)");
  // The head does not move along with its posed parent: its absolute transformation equals the
  // root's, not the spine's followed by a rest offset.
  ExpectNear(Absolute(posed, d, 2), InverseRigid(shape), "head (unnamed child of a named joint)");
  s.ExpectCleanTeardown();
}

// ---- Weights ------------------------------------------------------------------------------

TEST(SkinImport, InfluencesKeepTheirOrderAndNameTheirJointThroughTheSid) {
  // Names in another order than the joints: spine (joint 1), hip (0), head (2). Position 4
  // lists (2, 0.25) then (0, 0.75): the third name, then the first.
  SkinFields skin;
  skin.names = "spine hip head";
  // Joint numbers in v index the name list, not the skeleton. For position 4, "2 2 0 3" reads as
  // name 2 with weight 2 and name 0 with weight 3: the head, joint 2, gets 0.25 and the spine,
  // joint 1, gets 0.75. The pairs are not sorted by joint.
  skin.v = "0 0  0 0  0 1 1 1  0 1 1 1  2 2 0 3";
  Session s;
  ParseRun run = s.Parse(CharacterWithSkin(skin));
  ASSERT_EQ(run.result, 0) << run.errors;
  const std::vector<WeightCall> calls = CallsOf(s.Container(), "body");
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[8], (WeightCall{9, {2, 1}, {0.25f, 0.75f}}));
  EXPECT_EQ(calls[0], (WeightCall{1, {1}, {1.0f}}));  // name 0 is the spine now
  s.ExpectCleanTeardown();
}

TEST(SkinImport, WeightsAboveOneMillionthAreKeptOthersDroppedAndEmptyPositionsStillCalled) {
  // Position 1 has no influence; position 2 has (hip, 1e-6), dropped, and (spine, 1.5e-6),
  // kept; position 3 keeps none of its two; position 4 has a zero weight on joint -1 (the bind
  // shape, as exporters write it), dropped without its joint being looked at.
  SkinFields skin;
  // The second number equals the threshold and is dropped; the third lies just above it and stays.
  // The counts below add up to 1 + 0 + 2 + 2 + 2 = 7 influences, so v holds 14 integers, and
  // position 4 starts at "-1 4", joint -1 with the zero weight at index 4.
  skin.weights = "1 0.000001 0.0000015 0.75 0";
  skin.weightCount = "5";
  skin.vcount = "1 0 2 2 2";
  skin.v = "0 0  0 1 1 2  0 1 1 1  -1 4 2 3";
  Session s;
  // Keeps one vertex per position, so each expected call stands for one position and an empty one
  // can be seen in its place.
  s.parser->SetGenerateTexCoords(0);
  ParseRun run = s.Parse(CharacterWithSkin(skin));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(CallsOf(s.Container(), "body"),
            std::vector<WeightCall>({Hip(1), {2, {}, {}}, {3, {1}, {1.5e-6f}}, {4, {}, {}}, {5, {2}, {0.75f}}}));
  s.ExpectCleanTeardown();
}

TEST(SkinImport, AnInputOfAnotherSemanticWidensTheStrideAndIsSkipped) {
  // Offsets 0, 1 and 3: stride 4. The skipped values would be out of range as indices.
  SkinFields skin;
  // The stride is the largest offset plus one, counted over inputs of any semantic. Offset 2
  // belongs to no input and is stepped over too. Eight influences of four numbers each make the 32
  // integers of v.
  skin.inputs = Input("JOINT", "0") + Input("WEIGHT", "1") + Input("MORPH_WEIGHT", "3");
  skin.v = "0 0 99 -7  0 0 99 -7  0 1 99 -7 1 1 99 -7  0 1 99 -7 1 1 99 -7  1 2 99 -7 2 3 99 -7";
  Session s;
  ParseRun run = s.Parse(CharacterWithSkin(skin));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(CallsOf(s.Container(), "body"),
            std::vector<WeightCall>({Hip(1), Hip(4), Hip(2), HipSpine(3), HipSpine(5), HipSpine(8),
                                     HipSpine(6), HipSpine(7), SpineHead(9)}));
  s.ExpectCleanTeardown();
}

TEST(SkinImport, MorePositionsThanTheGeometryHasGetNoCalls) {
  // vertex_weights counts seven positions; the geometry has five. The two extra positions have
  // no mesh vertex, with or without a mapping, and get no call.
  SkinFields skin;
  skin.positionCount = "7";
  // The extra entries are complete: the counts add up to 10 and v has 20 integers, so the lists
  // agree with each other and the parse must succeed. What limits the calls is the number of
  // positions in the geometry.
  skin.vcount = "1 1 2 2 2 1 1";
  skin.v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 3  0 0  1 0";
  for (int texCoords = 1; texCoords >= 0; --texCoords) {
    Session s;
    s.parser->SetGenerateTexCoords(static_cast<unsigned char>(texCoords));
    ParseRun run = s.Parse(CharacterWithSkin(skin));
    ASSERT_EQ(run.result, 0) << run.errors;
    const std::vector<WeightCall> expected =
        texCoords ? std::vector<WeightCall>({Hip(1), Hip(4), Hip(2), HipSpine(3), HipSpine(5), HipSpine(8),
                                             HipSpine(6), HipSpine(7), SpineHead(9)})
                  : std::vector<WeightCall>({Hip(1), Hip(2), HipSpine(3), HipSpine(4), SpineHead(5)});
    EXPECT_EQ(CallsOf(s.Container(), "body"), expected) << "texture coordinates " << texCoords;
    s.ExpectCleanTeardown();
  }
}

TEST(SkinImport, SkinIdIsTheSourceWithoutItsHashAndUnknownIdsGetEntriesOfTheirOwn) {
  // Three controllers in one document: "body" written without '#', one on a geometry that does
  // not exist (no mapping: position numbers), and one on the body again, which replaces the
  // first skin's layer and skeleton.
  SkinFields plain;
  plain.source = "body";
  SkinFields ghost;
  ghost.id = "ghostSkin";
  ghost.source = "#ghost";
  SkinFields again;
  again.id = "againSkin";
  // Other weights at indices 2 and 3 let the comparison below tell this skin from the first one:
  // position 4 is now split 0.5 and 0.5 instead of 0.25 and 0.75.
  again.weights = "1 0.5 0.5 0.5";
  Session s;
  // An element of another name between them is not counted as a controller.
  ParseRun run = s.Parse(CharacterWith("<library_controllers>" + ControllerXml(plain) + "<extra/>" +
                                       ControllerXml(ghost) + ControllerXml(again) + "</library_controllers>"));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOColladaParserSkin* container = s.Container();
  // Three controllers give two entries, because an entry is found by the skin id, and both
  // spellings of the body's source, with and without the hash, lead to the same one.
  ASSERT_EQ(container->GetNbSkins(), 2);
  EXPECT_EQ(container->GetSkinId(0), "body");
  EXPECT_EQ(container->GetSkinId(1), "ghost");
  EXPECT_EQ(CallsOf(container, "ghost"),
            std::vector<WeightCall>({Hip(1), Hip(2), HipSpine(3), HipSpine(4), SpineHead(5)}));
  const std::vector<WeightCall> body = CallsOf(container, "body");
  ASSERT_EQ(body.size(), 9u);
  EXPECT_EQ(body[8], (WeightCall{9, {1, 2}, {0.5f, 0.5f}})) << "the later skin of an id wins";
  EXPECT_NE(container->GetSkeletons()[0], container->GetSkeletons()[1]) << "each skin gets its own skeleton";
  s.ExpectCleanTeardown();
}

TEST(SkinImport, DocumentsWithoutControllersStoreNothing) {
  Session s;
  ParseRun run = s.Parse(CharacterWith(""));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOColladaParserSkin* container = s.Container();
  ASSERT_NE(container, nullptr);  // the geometry made it
  EXPECT_EQ(container->GetSkinLayer(0), nullptr);
  EXPECT_EQ(container->GetSkeleton(), nullptr);
  s.ExpectCleanTeardown();
}

// ---- Failures ------------------------------------------------------------------------------

TEST(SkinImport, FailuresGiveTheirChainAndLeaveNoLayerBehind) {
  // Where a case lists two numbers, the first is the point inside a reader and the second the step
  // that called it: 651 then 1644 for the weights, 679 then 1668 for the influence counts, 679
  // then 1730 for the influences.
  struct Case {
    const char* name;
    std::function<void(SkinFields&)> edit;         // on the character's skin
    std::vector<std::pair<std::string, std::string>> replace;  // then on the controller text
    std::vector<int> lines;                      // the skin's own chain (1505, 1491, 308 follow)
    std::string message;                         // the error text's first line, if any
  };
  const auto none = [](SkinFields&) {};
  // Several cases rest on sums. The default counts add up to 8 influences, so offset 1000000000
  // gives a stride of 1000000001 and a product of 8000000008, beyond int, while offset 9 asks for
  // 80 integers where v has 16. The last index is 3 among the weights and 2 among the names, so a
  // 4 or a 3 is one too far. Four influences in one position exceed the three joints.
  const std::vector<Case> cases = {
      {"controller without skin", none, {{"<skin source=\"#body\">", "<morph source=\"#body\">"}, {"</skin>", "</morph>"}},
       {1513}, "Node <controller> is expecting a <skin> node"},
      {"no bind_shape_matrix", none, {{"<bind_shape_matrix>", "<shape>"}, {"</bind_shape_matrix>", "</shape>"}}, {1518}, ""},
      {"bind shape of 15 numbers", [](SkinFields& s) { s.bindShape = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0"; }, {}, {581, 1524}, ""},
      {"no joints", none, {{"<joints>", "<jointz>"}, {"</joints>", "</jointz>"}}, {1530}, ""},
      {"no Name_array", none, {{"<Name_array", "<IDREF_array"}, {"</Name_array>", "</IDREF_array>"}}, {1542}, ""},
      {"Name_array without count", [](SkinFields& s) { s.nameCount = "absent"; }, {}, {1548}, ""},
      {"Name_array one name short", [](SkinFields& s) { s.names = "hip spine"; }, {}, {1906, 1555}, ""},
      {"a name that is no sid", [](SkinFields& s) { s.names = "hip spine Head"; }, {}, {1915, 1555}, ""},
      {"no JOINT input under joints", none, {{"<input semantic=\"JOINT\" source=\"#bodySkin-joints\"/>", ""}}, {984, 1536}, ""},
      {"no INV_BIND_MATRIX input", none, {{"<input semantic=\"INV_BIND_MATRIX\"", "<input semantic=\"BIND\""}}, {984, 1561}, ""},
      {"no float_array of inverse binds", none, {{"<float_array id=\"bodySkin-binds-array\">", "<IDREF_array id=\"bodySkin-binds-array\">"}, {"</float_array></source>\n<source id=\"bodySkin-weights\">", "</IDREF_array></source>\n<source id=\"bodySkin-weights\">"}}, {1567}, ""},
      {"inverse binds one matrix short", [](SkinFields& s) { s.inverseBinds = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"; }, {}, {612, 1592}, ""},
      {"no vertex_weights", none, {{"<vertex_weights", "<vertex_weightz"}, {"</vertex_weights>", "</vertex_weightz>"}}, {1620}, ""},
      {"weights without count", [](SkinFields& s) { s.weightCount = "absent"; }, {}, {1638}, ""},
      {"one weight fewer than counted", [](SkinFields& s) { s.weightCount = "5"; s.weights = "1 0.5 0.25 0.75 "; }, {}, {651, 1644}, ""},
      {"vertex_weights without count", [](SkinFields& s) { s.positionCount = "absent"; }, {}, {1651}, ""},
      {"no vcount", none, {{"<vcount>1 1 2 2 2</vcount>", ""}}, {1657}, ""},
      {"no WEIGHT input", [](SkinFields& s) { s.inputs = Input("JOINT", "0") + Input("TEXCOORD", "1"); }, {}, {984, 1626}, ""},
      {"no float_array of weights", none, {{"<float_array id=\"bodySkin-weights-array\"", "<IDREF_array id=\"bodySkin-weights-array\""}, {"</float_array></source>\n<joints>", "</IDREF_array></source>\n<joints>"}}, {1632}, ""},
      {"vcount one short", [](SkinFields& s) { s.vcount = "1  1  2  2  2"; s.positionCount = "6"; }, {}, {679, 1668}, ""},
      {"no v", none, {{"<v>0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 3</v>", ""}}, {1680}, ""},
      {"offset 1a", [](SkinFields& s) { s.inputs = Input("JOINT", "0") + Input("WEIGHT", "1a"); }, {}, {1701}, ""},
      {"empty offset", [](SkinFields& s) { s.inputs = Input("JOINT", "") + Input("WEIGHT", "1"); }, {}, {1701}, ""},
      {"offset missing", none, {{"source=\"#bodySkin-weights\" offset=\"1\"", "source=\"#bodySkin-weights\""}}, {1701}, ""},
      {"v one influence too many", [](SkinFields& s) { s.v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 3 1 1"; }, {}, {679, 1730}, ""},
      // Tight lists one number short are too short by their length alone: refused before they
      // are allocated for, they fail as any wrong count does.
      {"weights one short", [](SkinFields& s) { s.weights = "1 0.5 0.25"; }, {}, {651, 1644}, ""},
      {"vcount one short, tight", [](SkinFields& s) { s.vcount = "1 1 2 2"; }, {}, {679, 1668}, ""},
      {"empty vcount", [](SkinFields& s) { s.vcount = ""; }, {}, {679, 1668}, ""},
      {"v one integer short", [](SkinFields& s) { s.v = "0 0 0 0 0 1 1 1 0 1 1 1 1 2 2"; }, {}, {679, 1730}, ""},
      {"empty v", [](SkinFields& s) { s.v = ""; }, {}, {679, 1730}, ""},
      {"no names", [](SkinFields& s) { s.names = ""; }, {}, {1906, 1555}, ""},
      // Documents that would take the reader outside its arrays or beyond its text.
      {"Name_array count negative", [](SkinFields& s) { s.nameCount = "-1"; }, {}, {1550}, ""},
      {"Name_array count beyond its text", [](SkinFields& s) { s.nameCount = "2000000000"; }, {}, {1906, 1555}, ""},
      {"weight count negative", [](SkinFields& s) { s.weightCount = "-4"; }, {}, {1640}, ""},
      {"weight count beyond its text", [](SkinFields& s) { s.weightCount = "100000"; }, {}, {651, 1644}, ""},
      {"position count negative", [](SkinFields& s) { s.positionCount = "-5"; }, {}, {1653}, ""},
      {"position count beyond vcount", [](SkinFields& s) { s.positionCount = "2147483647"; }, {}, {679, 1668}, ""},
      {"negative vcount value", [](SkinFields& s) { s.vcount = "1 1 2 -2 2"; }, {}, {1670}, ""},
      {"vcount sum beyond int", [](SkinFields& s) { s.vcount = "1 1 2 2147483647 2"; }, {}, {1670}, ""},
      {"negative offset", [](SkinFields& s) { s.inputs = Input("JOINT", "-1") + Input("WEIGHT", "0"); }, {}, {1703}, ""},
      {"no JOINT input", [](SkinFields& s) { s.inputs = Input("JOINTS", "0") + Input("WEIGHT", "1"); }, {}, {1710}, ""},
      {"stride times influences beyond int", [](SkinFields& s) { s.inputs = Input("JOINT", "0") + Input("WEIGHT", "1000000000"); }, {}, {1728}, ""},
      {"stride times influences beyond v", [](SkinFields& s) { s.inputs = Input("JOINT", "0") + Input("WEIGHT", "9"); }, {}, {679, 1730}, ""},
      {"WEIGHT value past the weights", [](SkinFields& s) { s.v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 4"; }, {}, {1760}, ""},
      {"negative WEIGHT value", [](SkinFields& s) { s.v = "0 0  0 -1  0 1 1 1  0 1 1 1  1 2 2 3"; }, {}, {1760}, ""},
      {"JOINT value past the names", [](SkinFields& s) { s.v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 3 3"; }, {}, {1765}, ""},
      {"negative JOINT value with a weight", [](SkinFields& s) { s.v = "0 0  -1 0  0 1 1 1  0 1 1 1  1 2 2 3"; }, {}, {1765}, ""},
      {"more influences than joints", [](SkinFields& s) { s.vcount = "1 1 2 2 4"; s.v = "0 0  0 0  0 1 1 1  0 1 1 1  1 2 2 3 0 1 1 1"; }, {}, {1770}, ""},
  };
  for (const Case& c : cases) {
    SkinFields skin;
    // The fields are edited before the controller text is made and the replacements run on the
    // finished text, since they change element names that no field reaches. They go in order, and
    // each has to match exactly one place at its turn.
    c.edit(skin);
    std::string controllers = Controllers({skin});
    for (const auto& r : c.replace) controllers = Replace(controllers, r.first, r.second);
    Session s;
    ParseRun run = s.Parse(CharacterWith(controllers));
    EXPECT_EQ(run.result, 1) << c.name;
    EXPECT_EQ(run.lines, Chain(c.lines)) << c.name << "\n" << run.errors;
    const std::string first = run.errors.substr(0, run.errors.find('\n'));
    // Without a message, the first line of the error text is already a source position, which
    // FailureLines turns into one number.
    if (c.message.empty())
      EXPECT_EQ(FailureLines(first + "\n").size(), 1u) << c.name << ": no message expected, got " << first;
    else
      EXPECT_EQ(first, c.message) << c.name;
    // The geometry made the container before the controllers were read, so it is there after a
    // failed skin too; what must be absent is the layer and the skeleton.
    KEPMOColladaParserSkin* container = s.Container();
    ASSERT_NE(container, nullptr) << c.name;
    EXPECT_EQ(container->GetSkinLayer(0), nullptr) << c.name << ": a failed skin stores no layer";
    EXPECT_EQ(container->GetSkeleton(), nullptr) << c.name;
    s.ExpectCleanTeardown();
  }
}

TEST(SkinImport, AnArrayTheAllocatorRefusesReachesItsReaderAsNoBuffer) {
  // Lists long enough that their array is above the allocator's limit for one request: the
  // reader is given no buffer and fails at its own failure point, then the step at its own.
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + item;
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(SkinFields&)> edit;
    std::vector<int> lines;
  };
  // Each size makes the intended array the first to be refused: 2000 names pass the joint step and
  // fail at the matrices, where 20000 fail already at the joints. The matrix text still holds
  // three matrices, yet the number is 630 and not the 612 of a short list, so the array is asked
  // for before the matrices run out. In the last case 1 + 1 + 2 + 2 + 14994 makes 15000 influences
  // of two integers, exactly the 30000 in v, so the counts agree and the array is what fails.
  const std::vector<Case> cases = {
      {"joint descriptions", [&](SkinFields& s) { s.names = repeat("hip", 20000); s.nameCount = "20000"; },
       {1922, 1555}},
      {"inverse bind matrices", [&](SkinFields& s) { s.names = repeat("hip", 2000); s.nameCount = "2000"; },
       {630, 1592}},
      {"weights", [&](SkinFields& s) { s.weights = repeat("0.5", 20000); s.weightCount = "20000"; }, {662, 1644}},
      {"influence counts", [&](SkinFields& s) { s.vcount = repeat("1", 30000); s.positionCount = "30000"; },
       {698, 1668}},
      {"influences", [&](SkinFields& s) { s.vcount = "1 1 2 2 14994"; s.v = repeat("0", 30000); }, {698, 1730}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkinFields skin;
    c.edit(skin);
    Session s;
    // Set after the parser was made and before the parse. 100000 still admits the smaller requests
    // of the steps that come before the one under test.
    s.allocator.SetLimit(100000);
    ParseRun run = s.Parse(CharacterWithSkin(skin));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.lines, Chain(c.lines)) << run.errors;
    s.ExpectCleanTeardown();
  }
}

TEST(SkinImport, ControllersNeedASkeletonDescription) {
  Session s;
  // The scene has no nodes, so no description is made, and the step stops before it looks at a
  // controller: the one here has no skin, yet neither 1513 nor the 1505 and 1491 of a failed skin
  // appear.
  ParseRun run = s.Parse(Collada("<library_visual_scenes><visual_scene id=\"s\"/></library_visual_scenes>"
                                 "<library_controllers><controller id=\"c\"/></library_controllers>"));
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, std::vector<int>({1476, 308}));
  EXPECT_EQ(s.Container(), nullptr) << "no container is made for a step that cannot start";
  s.ExpectCleanTeardown();
}

TEST(SkinImport, ASkeletonThatCannotBeMadeFailsAfterTheLayerIsStored) {
  BasicSession<NoSkeletonFactory> s;
  const size_t begin = Character().find("<library_animations>");
  // The end position includes the closing tag, so the erased range is the complete element.
  const size_t end = Character().find("</library_animations>") + std::string("</library_animations>").size();
  std::string doc = Character();
  doc.erase(begin, end - begin);  // the animations would need a skeleton first
  ParseRun run = s.Parse(doc);
  EXPECT_EQ(run.result, 1);
  // The skeleton is made after the weights were stored. Unlike a failure in the weights, this one
  // leaves an entry that has a layer and no skeleton, so code that reads the container after an
  // error has to check both.
  EXPECT_EQ(run.lines, Chain({1835}));
  KEPMOColladaParserSkin* container = s.Container();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(Calls(container->GetSkinLayer(0)).size(), 9u) << "the layer stays stored";
  EXPECT_EQ(container->GetSkeleton(), nullptr);
  s.ExpectCleanTeardown();
}

TEST(SkinImport, JointIndicesBeyondSixteenBitsAreRefusedNotWrapped) {
  // A host description of 32770 joints; the layer stores joint indices as 16-bit values.
  for (const bool farJointWeighted : {false, true}) {
    Session s;
    int error = 0;
    KEPMOSkeletonDescription* d = s.factory.CreateSkeletonDescription(error);
    ASSERT_NE(d, nullptr);
    // The root is joint 0 and the loop adds 32769 more beneath it, giving indices 0 to 32769. That
    // covers SHRT_MAX, 32767, and the first index past it, 32768, so both sids below name joints
    // that exist.
    for (int j = 1; j < 32770; ++j) d->CreateJoint(d->GetRootJoint());
    ASSERT_EQ(d->GetNbJoints(), 32770);
    s.parser->UseExternalSkeletonDescription(*d);
    s.factory.Release(d);
    // The scene of this document has no nodes to take sids from, so the entries are put in
    // directly, before the parse that looks them up.
    KEPMOColladaParserTestAccess::RegisterSid(*s.parser, "near", SHRT_MAX);
    KEPMOColladaParserTestAccess::RegisterSid(*s.parser, "far", SHRT_MAX + 1);

    SkinFields skin;
    skin.names = "near far";
    skin.nameCount = "2";
    skin.inverseBinds = std::string(kIdentity) + " " + kIdentity;
    skin.weights = "1";
    skin.weightCount = "1";
    skin.positionCount = "2";
    skin.vcount = "1 1";
    // Both runs name the far joint, but one of them gives it no weight. That run passes, so the
    // 16-bit check applies to joints that receive a weight and not to the names.
    skin.v = farJointWeighted ? "0 0  1 0" : "0 0  0 0";
    // No geometry has this id, so there is no mapping and the two positions become vertices 1 and
    // 2.
    skin.source = "#nothing";
    ParseRun run = s.Parse(Collada("<library_visual_scenes><visual_scene id=\"s\"/></library_visual_scenes>" +
                                   Controllers({skin})));
    if (farJointWeighted) {
      EXPECT_EQ(run.result, 1);
      EXPECT_EQ(run.lines, Chain({1775}));
      EXPECT_EQ(s.Container()->GetNbSkins(), 0) << "no layer stored";
    } else {
      EXPECT_EQ(run.result, 0) << run.errors;
      EXPECT_EQ(CallsOf(s.Container(), "nothing"),
                std::vector<WeightCall>({{1, {SHRT_MAX}, {1.0f}}, {2, {SHRT_MAX}, {1.0f}}}));
    }
    s.ExpectCleanTeardown();
  }
}

// ---- Skinned skeletons -------------------------------------------------------------------

TEST(SkinnedSkeleton, HandsTheContainerOverWithTexturesAndCorrectiveShapesInOrder) {
  BasicSession<ShapeNotingFactory> s;
  // The middle pair has a negative number and the largest intptr_t. Both must come through
  // unchanged and in the same place, so the shapes are neither sorted nor filtered on the way.
  KEPMOColladaParserCorrectiveShape shapes[3] = {{7, 70}, {-1, INTPTR_MAX}, {3, 30}};
  s.parser->SetCorrectiveShapes(3, shapes);
  ASSERT_EQ(s.Parse(Character()).result, 0);
  KEPMOColladaParserSkin* container = s.Container();

  KEPMOSkinnedSkeletonDescription* description = nullptr;
  KEPMOSkinnedSkeleton* skinned = s.parser->CreateSkinnedSkeleton(KEPUnicodeString("doc"), &description);
  ASSERT_NE(skinned, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(skinned->GetDescription(), description);
  EXPECT_FALSE(container->OwnsMeshes());
  ASSERT_EQ(description->GetNbSkins(), 1);
  // The same pointers are expected, not copies: the description shares the skeleton, the mesh and
  // the layer with the container.
  EXPECT_EQ(description->GetSkeleton(0), container->GetSkeletons()[0]);
  EXPECT_EQ(description->GetMesh(0), container->GetMesh(0, 0));
  EXPECT_EQ(description->GetSkinLayer(0), container->GetSkinLayer(0));
  EXPECT_EQ(description->GetTexture(0), "character.png");
  EXPECT_EQ(description->GetCorrectiveShapes(),
            (std::vector<std::pair<int, intptr_t>>{{7, 70}, {-1, INTPTR_MAX}, {3, 30}}));
  EXPECT_EQ(s.factory.shapesAtCreation, std::vector<int>({3})) << "shapes come before the skinned skeleton";

  // Shapes set later do not reach objects made before; a description alone gets none.
  shapes[0].first = 99;
  s.parser->SetCorrectiveShapes(1, shapes);
  EXPECT_EQ(description->GetCorrectiveShapes().size(), 3u);
  // The parser has one shape set at this point, so the empty list shows that CreateSkinnedSkeleton
  // adds the shapes and this call does not.
  KEPMOSkinnedSkeletonDescription* alone = s.parser->CreateSkinnedSkeletonDescription(KEPUnicodeString("doc"));
  ASSERT_NE(alone, nullptr);
  EXPECT_TRUE(alone->GetCorrectiveShapes().empty());
  EXPECT_EQ(alone->GetTexture(0), "character.png");

  s.factory.Release(alone);
  // The description inside the skinned skeleton is not released separately. The teardown counts
  // require that it goes together with the skinned skeleton.
  s.factory.Release(skinned);
  s.ExpectCleanTeardown();
}

TEST(SkinnedSkeleton, ADescriptionAloneLeavesTheMeshesWithTheContainer) {
  Session s;
  ASSERT_EQ(s.Parse(Character()).result, 0);
  KEPMOSkinnedSkeletonDescription* d = s.parser->CreateSkinnedSkeletonDescription(KEPUnicodeString("doc"));
  ASSERT_NE(d, nullptr);
  // Unlike CreateSkinnedSkeleton, this call does not take the meshes away: the container stays
  // responsible for them while the description refers to the same ones.
  EXPECT_TRUE(s.Container()->OwnsMeshes());
  EXPECT_EQ(d->GetMesh(0), s.Container()->GetMesh(0, 0));
  s.factory.Release(d);
  s.ExpectCleanTeardown();
}

TEST(SkinnedSkeleton, UnknownDocumentsGiveNothingAndLeaveTheOutputAlone) {
  Session s;
  ASSERT_EQ(s.Parse(Character()).result, 0);
  // The pointer is compared and not followed, so any address other than null will do. It tells an
  // output that was left alone from one that was set to null.
  KEPMOSkinnedSkeletonDescription* sentinel = reinterpret_cast<KEPMOSkinnedSkeletonDescription*>(&s);
  KEPMOSkinnedSkeletonDescription* out = sentinel;
  EXPECT_EQ(s.parser->CreateSkinnedSkeleton(KEPUnicodeString("other"), &out), nullptr);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(s.parser->CreateSkinnedSkeletonDescription(KEPUnicodeString("other")), nullptr);
  // A lookup that finds no document must not hand the meshes over as a side effect.
  EXPECT_TRUE(s.Container()->OwnsMeshes());
  // Without an output pointer the description is reachable through the skinned skeleton only.
  KEPMOSkinnedSkeleton* skinned = s.parser->CreateSkinnedSkeleton(KEPUnicodeString("doc"), nullptr);
  ASSERT_NE(skinned, nullptr);
  ASSERT_NE(skinned->GetDescription(), nullptr);
  EXPECT_EQ(skinned->GetDescription()->GetNbSkins(), 1);
  s.factory.Release(skinned);
  s.ExpectCleanTeardown();
}

TEST(SkinnedSkeleton, WithoutADescriptionFromTheFactoryTheMeshesAreHandedOverAllTheSame) {
  BasicSession<NoDescriptionFactory> s;
  ASSERT_EQ(s.Parse(Character()).result, 0);
  KEPMOSkinnedSkeletonDescription* sentinel = reinterpret_cast<KEPMOSkinnedSkeletonDescription*>(&s);
  KEPMOSkinnedSkeletonDescription* out = sentinel;
  EXPECT_EQ(s.parser->CreateSkinnedSkeleton(KEPUnicodeString("doc"), &out), nullptr);
  // The document is known here, so the output is written, with null; for an unknown document it
  // keeps its earlier value. A caller that starts it at null can treat both alike.
  EXPECT_EQ(out, nullptr);
  // The hand-over is not undone when the factory returns nothing. The teardown below still
  // requires the polyhedral objects to be gone, so the meshes must be freed although no skinned
  // object took them.
  EXPECT_FALSE(s.Container()->OwnsMeshes());
  EXPECT_EQ(s.factory.descriptionCalls, 1);
  // The parser must not go on with a null description: the second factory operation is not
  // reached.
  EXPECT_EQ(s.factory.skeletonCalls, 0);
  EXPECT_EQ(s.parser->CreateSkinnedSkeletonDescription(KEPUnicodeString("doc")), nullptr);
  s.ExpectCleanTeardown();
}

// Every host object is released once whatever the order: parse, any number of skinned objects,
// the parser's destruction and the releases of the skinned objects. While a skinned object is
// held its bodies, meshes and layers stay alive, also after the parser is gone.
TEST(SkinnedSkeleton, EveryOrderOfCreationDestructionAndReleaseReleasesEachObjectOnce) {
  // S: CreateSkinnedSkeleton, D: CreateSkinnedSkeletonDescription, P: destroy the parser,
  // r: release the latest object still held, R: release all held objects.
  const char* const orders[] = {"SPR", "SrDPR", "DSSPR", "DPR", "SSrPR", "DSRP", "DDSPrR", "P"};
  // An order has to place its S and D steps before P, since they go through the parser, may use r
  // only while something is held, and must end with nothing held. SSrPR makes two skinned
  // skeletons, releases the second, destroys the parser and then releases the first.
  for (const char* order : orders) {
    Session s;
    ASSERT_EQ(s.Parse(Character()).result, 0) << order;
    // Skinned skeletons and descriptions share this base class, so one list can hold both and the
    // same Release call serves either.
    std::vector<const KEPMOObject*> held;
    std::vector<KEPMOSkinnedSkeletonDescription*> descriptions;  // of what is held, in step
    for (const char* step = order; *step; ++step) {
      switch (*step) {
        case 'S': {
          // The first such call takes the meshes from the container. In DSSPR a second one follows
          // and has to work from the same container after its meshes were handed over.
          KEPMOSkinnedSkeleton* skinned = s.parser->CreateSkinnedSkeleton(KEPUnicodeString("doc"), nullptr);
          ASSERT_NE(skinned, nullptr) << order;
          held.push_back(skinned);
          descriptions.push_back(skinned->GetDescription());
          break;
        }
        case 'D': {
          KEPMOSkinnedSkeletonDescription* d = s.parser->CreateSkinnedSkeletonDescription(KEPUnicodeString("doc"));
          ASSERT_NE(d, nullptr) << order;
          held.push_back(d);
          descriptions.push_back(d);
          break;
        }
        case 'P':
          // The parser pointer is null from here on, and what is still held has to live by its own
          // references.
          s.DestroyParser();
          break;
        case 'r':
          s.factory.Release(held.back());
          held.pop_back();
          descriptions.pop_back();
          break;
        case 'R':
          while (!held.empty()) {
            // Goes from the newest to the oldest. In DDSPrR the r step takes the skinned skeleton,
            // and this loop then the second description before the first.
            s.factory.Release(held.back());
            held.pop_back();
            descriptions.pop_back();
          }
          break;
      }
      // What is held is alive and whole.
      for (KEPMOSkinnedSkeletonDescription* d : descriptions) {
        ASSERT_TRUE(s.factory.IsLive(d)) << order << " at " << step - order;
        KEPPolyBody* body = d->GetMesh(0);
        ASSERT_NE(body, nullptr);
        ASSERT_EQ(body->GetFaces().Size(), 1) << order;
        // The face list counts from 1, so this is its single entry. The mesh behind it must still
        // have its nine split vertices and the layer its nine calls, which would not survive a
        // release that came too early.
        KEPIPolyMesh* mesh = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface()->AsMesh();
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->GetNbVertices(), 9) << order;
        EXPECT_EQ(d->GetSkinLayer(0)->GetCalls().size(), 9u) << order;
        EXPECT_TRUE(s.factory.IsLive(d->GetSkeleton(0))) << order;
      }
      if (!s.parser && !held.empty()) {
        // Counted from the session's start. A positive number shows that the held objects keep
        // polyhedral data alive after the parser and its container are gone.
        EXPECT_GT(s.PolyLiveSinceStart(), 0) << order;
      }
    }
    EXPECT_TRUE(held.empty()) << order << " must end with everything released";
    s.ExpectCleanTeardown();
  }
}
