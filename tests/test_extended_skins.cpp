// Extended import: the skins section, on small documents of each exporter's dialect: joints by
// sid (scoped by the instance's skeleton) or by id, optional bind shapes, -1 and repeated
// influences, skins over morphs, several skins over one geometry, scaled armatures, the
// default's documents read alike in both modes, and the refusals of skins that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KEPMOColladaFailurePoints.h"
#include "TestSupport.h"

using namespace kepmo_test;

class KEPMOColladaParserSkinTestAccess {
 public:
  static KEPIPolyMesh* PolyMesh(KEPMOColladaParserSkin& skin, int index) { return skin.GetPolyMesh(index); }
};

namespace {

using Point = KEPMOColladaFailurePoint;

int Line(Point point) { return static_cast<int>(point); }

// ---- Documents ----------------------------------------------------------------------------

const char* const kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

std::string Translation(double x, double y, double z) {
  char text[160];
  std::snprintf(text, sizeof text, "1 0 0 %.17g 0 1 0 %.17g 0 0 1 %.17g 0 0 0 1", x, y, z);
  return text;
}

// A geometry of four positions (a quad standing in the xz plane, from z = 0.5 to 1.5) and two
// triangles.
std::string Quad(const std::string& id) {
  return "<geometry id=\"" + id + "\"><mesh>"
         "<source id=\"" + id + "-p\"><float_array id=\"" + id + "-pa\" count=\"12\">"
         "0 0 0.5  1 0 0.5  1 0 1.5  0 0 1.5</float_array>"
         "<technique_common><accessor source=\"#" + id + "-pa\" count=\"4\" stride=\"3\">"
         "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
         "</accessor></technique_common></source>"
         "<vertices id=\"" + id + "-v\"><input semantic=\"POSITION\" source=\"#" + id + "-p\"/></vertices>"
         "<triangles count=\"2\"><input semantic=\"VERTEX\" source=\"#" + id + "-v\" offset=\"0\"/>"
         "<p>0 1 2 0 2 3</p></triangles></mesh></geometry>";
}

// One skin controller. The defaults bind the quad to the joints "bone" and "tip" of the rig
// below (Bone at z = 1, Tip at z = 2, both unrotated): positions 0 and 1 to Bone, 2 and 3
// half to each. An empty bindShape leaves bind_shape_matrix out.
struct SkinFields {
  std::string id = "skin";
  std::string source = "#mesh";
  std::string bindShape = kIdentity;
  std::string jointArray = "Name_array";
  std::string names = "bone tip";
  std::string nameCount = "2";
  std::string inverseBinds = Translation(0, 0, -1) + "  " + Translation(0, 0, -2);
  std::string inverseBindCount;  // none
  std::string weights = "1 0.5";
  std::string weightCount = "2";
  std::string positionCount = "4";
  std::string jointOffset = "0";
  std::string weightOffset = "1";
  std::string vcount = "1 1 2 2";
  std::string v = "0 0  0 0  0 1 1 1  0 1 1 1";
};

std::string Count(const std::string& count) { return count.empty() ? "" : " count=\"" + count + "\""; }

std::string Controller(const SkinFields& s) {
  const std::string& id = s.id;
  return "<controller id=\"" + id + "\"><skin source=\"" + s.source + "\">" +
         (s.bindShape.empty() ? "" : "<bind_shape_matrix>" + s.bindShape + "</bind_shape_matrix>") +
         "<source id=\"" + id + "-j\"><" + s.jointArray + " id=\"" + id + "-ja\"" + Count(s.nameCount) + ">" +
         s.names + "</" + s.jointArray + "></source>"
         "<source id=\"" + id + "-b\"><float_array id=\"" + id + "-ba\"" + Count(s.inverseBindCount) + ">" + s.inverseBinds +
         "</float_array></source>"
         "<source id=\"" + id + "-w\"><float_array id=\"" + id + "-wa\"" + Count(s.weightCount) + ">" + s.weights +
         "</float_array></source>"
         "<joints><input semantic=\"JOINT\" source=\"#" + id + "-j\"/>"
         "<input semantic=\"INV_BIND_MATRIX\" source=\"#" + id + "-b\"/></joints>"
         "<vertex_weights" + Count(s.positionCount) + ">"
         "<input semantic=\"JOINT\" source=\"#" + id + "-j\" offset=\"" + s.jointOffset + "\"/>"
         "<input semantic=\"WEIGHT\" source=\"#" + id + "-w\" offset=\"" + s.weightOffset + "\"/>"
         "<vcount>" + s.vcount + "</vcount><v>" + s.v + "</v></vertex_weights></skin></controller>";
}

// An armature as Blender writes one: a NODE holding the joint Bone (at `bone` in its frame)
// with its child Tip one unit up; ids prefixed by `prefix`. `type` is the bones' node type (a
// skin makes joints of NODE bones too, as 3ds Max and Assimp write them).
std::string Armature(const std::string& prefix, const std::string& armature = kIdentity,
                     const std::string& bone = Translation(0, 0, 1), const std::string& tip = Translation(0, 0, 1),
                     const std::string& type = "JOINT") {
  return "<node id=\"" + prefix + "Armature\" type=\"NODE\"><matrix>" + armature + "</matrix>"
         "<node id=\"" + prefix + "Bone\" sid=\"bone\" type=\"" + type + "\"><matrix>" + bone + "</matrix>"
         "<node id=\"" + prefix + "Tip\" sid=\"tip\" type=\"" + type + "\"><matrix>" + tip + "</matrix></node>"
         "</node></node>";
}

// A node instancing a controller, with its skeleton root.
std::string Instance(const std::string& node, const std::string& controller, const std::string& skeleton) {
  return "<node id=\"" + node + "\" type=\"NODE\"><instance_controller url=\"#" + controller + "\">"
         "<skeleton>#" + skeleton + "</skeleton></instance_controller></node>";
}

std::string Document(const std::string& geometries, const std::string& controllers, const std::string& nodes) {
  return Collada("<library_geometries>" + geometries + "</library_geometries>"
                 "<library_controllers>" + controllers + "</library_controllers>"
                 "<library_visual_scenes><visual_scene id=\"scene\">" + nodes + "</visual_scene>"
                 "</library_visual_scenes><scene><instance_visual_scene url=\"#scene\"/></scene>");
}

// The rig: one armature, the quad and one skin of the given fields.
std::string Rig(const SkinFields& s) {
  return Document(Quad("mesh"), Controller(s), Armature("") + Instance("Body", s.id, "Bone"));
}

// ---- Reading the results -------------------------------------------------------------------

class ExtendedSkins : public ParserFixture {
 protected:
  ParseRun Parse(const std::string& xml) {
    parser->SetExtendedImport(1);
    return ParseText(xml);
  }
  KEPMOColladaParserSkin* Container() { return parser->GetSkinFromFileId(KEPUnicodeString("doc")); }
  int Entry(const std::string& id) {
    KEPMOColladaParserSkin* container = Container();
    return container ? container->GetSkinIndex(KEPUnicodeString(id.c_str())) : -1;
  }
  std::string JointName(int index) {
    const KEPMOSkeletonJointDescription* joint = parser->GetSkeletonDescription()->GetJoint(index);
    return joint && joint->GetName() ? joint->GetName()->Std() : std::string("?");
  }
  int JointIndex(const std::string& name) {
    KEPMOSkeletonDescription* description = parser->GetSkeletonDescription();
    for (int j = 0; description && j < description->GetNbJoints(); ++j)
      if (JointName(j) == name) return j;
    return -1;
  }
  // The mesh vertex of a position of the entry's geometry (its first, through the mapping).
  int VertexOf(int entry, int position) {
    KEPRawCollint* mapping = Container()->GetVertexMapping(entry);
    if (!mapping) return position + 1;
    return mapping[position].Size() > 0 ? mapping[position][1] : -1;
  }
  // The weights that the entry's layer gives a position, by joint name; the number of
  // influences of its call in `count`.
  std::map<std::string, double> WeightsOf(const std::string& id, int position, int* count = nullptr) {
    std::map<std::string, double> weights;
    const int entry = Entry(id);
    KEPPolySurfaceVertexSkinLayer* layer = entry >= 0 ? Container()->GetSkinLayer(entry) : nullptr;
    if (!layer) {
      ADD_FAILURE() << "no layer for " << id;
      return weights;
    }
    const int vertex = VertexOf(entry, position);
    int calls = 0;
    for (const KEPPolySurfaceVertexSkinLayer::Call& call : layer->GetCalls()) {
      if (call.vertex != vertex) continue;
      ++calls;
      if (count) *count = call.count;
      for (int i = 0; i < call.count; ++i)
        weights[JointName(layer->GetJoints()[call.first + static_cast<size_t>(i)])] +=
            layer->GetWeights()[call.first + static_cast<size_t>(i)];
    }
    EXPECT_EQ(calls, 1) << "calls for vertex " << vertex << " of " << id;
    return weights;
  }
  // The absolute transformation of a joint in the entry's bind-pose skeleton.
  KEPCDSTransformation BindAbsolute(const std::string& id, const std::string& joint) {
    KEPCDSTransformation t;
    const int entry = Entry(id);
    KEPMOSkeleton* skeleton = entry >= 0 ? Container()->GetSkeletons()[entry] : nullptr;
    KEPMOSkeletonJoint* j = skeleton ? skeleton->GetJointByIndex(JointIndex(joint)) : nullptr;
    if (!j) {
      ADD_FAILURE() << "no bind joint " << joint << " in " << id;
      return t;
    }
    j->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(t);
    return t;
  }
};

void ExpectTranslation(const KEPCDSTransformation& t, double x, double y, double z) {
  EXPECT_NEAR(t.GetVector()[0], x, 1e-12);
  EXPECT_NEAR(t.GetVector()[1], y, 1e-12);
  EXPECT_NEAR(t.GetVector()[2], z, 1e-12);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t.GetMatrix()(r, c), r == c ? 1.0 : 0.0, 1e-12);
}

typedef std::map<std::string, double> Weights;

void ExpectWeights(const Weights& actual, const Weights& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& w : expected) {
    const auto found = actual.find(w.first);
    if (found == actual.end()) {
      ADD_FAILURE() << "no weight for " << w.first;
      continue;
    }
    EXPECT_NEAR(found->second, w.second, 1e-7) << w.first;
  }
}

// ---- Joints, bind shapes, influences -------------------------------------------------------

// The same rig written in several ways: each gives the rig's weights and bind pose.
TEST_F(ExtendedSkins, JointFormsAndOptionalBindShapeGiveTheRig) {
  struct Case {
    const char* what;
    SkinFields fields;
    std::string console;  // a console line the case must print, if any
  };
  std::vector<Case> cases(8);
  cases[0].what = "Name_array of sids";
  cases[1].what = "IDREF_array of ids";
  cases[1].fields.jointArray = "IDREF_array";
  cases[1].fields.names = "Bone Tip";
  cases[2].what = "no bind_shape_matrix";
  cases[2].fields.bindShape = "";
  cases[3].what = "Name_array without a count";
  cases[3].fields.nameCount = "";
  // A hand-edited document with one value too many in an array: the first `count` are read,
  // and a console line says so (the name past the count would not even resolve).
  cases[4].what = "a Name_array with a name past its count";
  cases[4].fields.names = "bone tip nowhere";
  cases[4].console = "Name_array \"skin-ja\" holds 3 values, more than its count 2: the first 2 are read";
  cases[5].what = "an IDREF_array with an id past its count";
  cases[5].fields.jointArray = "IDREF_array";
  cases[5].fields.names = "Bone Tip Nowhere";
  cases[5].console = "IDREF_array \"skin-ja\" holds 3 values, more than its count 2: the first 2 are read";
  cases[6].what = "weights past their count (a word among them)";
  cases[6].fields.weights = "1 0.5 0.25 x";
  cases[6].console = "float_array \"skin-wa\" holds 4 values, more than its count 2";
  cases[7].what = "a third inverse bind matrix past the count of two";
  cases[7].fields.inverseBinds += std::string("  ") + kIdentity;
  cases[7].fields.inverseBindCount = "32";
  cases[7].console = "float_array \"skin-ba\" holds 48 values, more than its count 32";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseRun run = Parse(Rig(c.fields));
    ASSERT_EQ(run.result, 0) << run.errors;
    if (c.console.empty()) EXPECT_EQ(run.console.find("more than its count"), std::string::npos) << run.console;
    else EXPECT_NE(run.console.find(c.console), std::string::npos) << run.console;
    ExpectWeights(WeightsOf("mesh", 0), {{"Bone", 1.0}});
    ExpectWeights(WeightsOf("mesh", 3), {{"Bone", 0.5}, {"Tip", 0.5}});
    ExpectTranslation(BindAbsolute("mesh", "Bone"), 0, 0, 1);
    ExpectTranslation(BindAbsolute("mesh", "Tip"), 0, 0, 2);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  ExpectCleanTeardown();
}

// A bind shape moves the mesh into the joints' frame: the bind pose is in the raw mesh's frame
// (S ∘ X). A joint the skin does not name keeps its rest placement relative to its parent (a
// root: S ∘ its rest placement), so the bind skeleton is whole however few joints are named.
TEST_F(ExtendedSkins, BindShapeMovesTheBindPose) {
  struct Case {
    const char* what;
    const char* names;
    std::string inverseBinds;
  };
  const Case cases[] = {
      {"both named", "bone tip", Translation(0, 0, -1) + " " + Translation(0, 0, -2)},
      {"the root not named", "tip", Translation(0, 0, -2)},
      {"the child not named", "bone", Translation(0, 0, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkinFields s;
    s.bindShape = Translation(0, 0, 0.25);
    s.names = c.names;
    s.nameCount = "";
    s.inverseBinds = c.inverseBinds;
    s.vcount = "1 1 1 1";
    s.v = "0 0  0 0  0 0  0 0";
    ParseRun run = Parse(Rig(s));
    ASSERT_EQ(run.result, 0) << run.errors;
    ExpectTranslation(BindAbsolute("mesh", "Bone"), 0, 0, 0.75);
    ExpectTranslation(BindAbsolute("mesh", "Tip"), 0, 0, 1.75);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  ExpectCleanTeardown();
}

// -1 binds an influence to the bind shape and adds nothing; a joint named twice at one
// position is one influence with the sum of the weights.
TEST_F(ExtendedSkins, MinusOneAddsNothingAndRepeatedJointsAreSummed) {
  SkinFields s;
  s.weights = "1 0.5 0.25";
  s.weightCount = "3";
  s.vcount = "2 3 1 1";
  s.v = "-1 1 0 1   0 2 0 2 1 1   1 0   0 0";
  ASSERT_EQ(Parse(Rig(s)).result, 0);
  ExpectWeights(WeightsOf("mesh", 0), {{"Bone", 0.5}});
  int count = 0;
  ExpectWeights(WeightsOf("mesh", 1, &count), {{"Bone", 0.5}, {"Tip", 0.5}});
  EXPECT_EQ(count, 2);
  ExpectWeights(WeightsOf("mesh", 2), {{"Tip", 1.0}});
  ExpectCleanTeardown();
}

// Two armatures whose bones have the same sids: the skin's names are looked for under the
// skeleton root of its instance, also where an armature earlier in the scene holds them.
TEST_F(ExtendedSkins, SidsAreScopedByTheInstanceSkeleton) {
  const std::string node = "NODE";
  const std::string armatures =
      Armature("A", kIdentity, Translation(5, 0, 1), Translation(0, 0, 1), node) + Armature("B", kIdentity, Translation(0, 0, 1), Translation(0, 0, 1), node);
  for (const char* root : {"BBone", "BArmature"}) {
    SCOPED_TRACE(root);
    ParseRun run = Parse(Document(Quad("mesh"), Controller(SkinFields()), armatures + Instance("Body", "skin", root)));
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(JointIndex("ABone"), -1);
    ExpectWeights(WeightsOf("mesh", 0), {{"BBone", 1.0}});
    ExpectWeights(WeightsOf("mesh", 2), {{"BBone", 0.5}, {"BTip", 0.5}});
    ExpectTranslation(BindAbsolute("mesh", "BTip"), 0, 0, 2);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  ExpectCleanTeardown();
}

// Maya writes joints without ids and names them in a skin by sid. Where one node's sid is
// another node's name, the skin's joint is the node of that sid, as COLLADA looks a Name_array
// up (a peer that looks up names binds the other node).
TEST_F(ExtendedSkins, AJointOfTheSkinIsTheNodeOfThatSidNotOfThatName) {
  const std::string rig =
      "<node id=\"Rig\" type=\"NODE\">"
      "<node id=\"Decoy\" name=\"bone\" sid=\"decoy\" type=\"JOINT\"><matrix>" + Translation(5, 0, 1) + "</matrix></node>"
      "<node name=\"Upper\" sid=\"bone\" type=\"JOINT\"><matrix>" + Translation(0, 0, 1) + "</matrix>"
      "<node name=\"Lower\" sid=\"tip\" type=\"JOINT\"><matrix>" + Translation(0, 0, 1) + "</matrix></node></node></node>";
  ParseRun run = Parse(Document(Quad("mesh"), Controller(SkinFields()), rig + Instance("Body", "skin", "Rig")));
  ASSERT_EQ(run.result, 0) << run.errors;
  // The id-less joints are named by their sids; the decoy keeps its id.
  EXPECT_EQ(JointList(parser->GetSkeletonDescription()),
            (std::vector<std::string>{"Rig", "Decoy<Rig", "bone<Rig", "tip<bone"}));
  ExpectWeights(WeightsOf("mesh", 0), {{"bone", 1.0}});
  ExpectWeights(WeightsOf("mesh", 2), {{"bone", 0.5}, {"tip", 0.5}});
  ExpectTranslation(BindAbsolute("mesh", "bone"), 0, 0, 1);
  ExpectTranslation(BindAbsolute("mesh", "tip"), 0, 0, 2);
  ExpectCleanTeardown();
}

// A body part exported without its skeleton (and not instantiated) names joints that are not
// in the document: its mesh is read as an entry without a skin layer, with a console line. A
// skin of which only some joints resolve is refused, naming those that do not.
TEST_F(ExtendedSkins, SkinsWhoseJointsNameNoNode) {
  SkinFields arm;
  arm.id = "armSkin";
  arm.source = "#arm";
  arm.names = "hand finger";
  struct Case {
    const char* what;
    std::string document;
    std::vector<std::string> withLayer, withoutLayer;
  } cases[] = {
      {"a document of the body part alone: no skeleton at all", Document(Quad("arm"), Controller(arm), ""), {}, {"arm"}},
      {"beside a rig and a skin that binds to it",
       Document(Quad("mesh") + Quad("arm"), Controller(SkinFields()) + Controller(arm), Armature("") + Instance("Body", "skin", "Bone")),
       {"mesh"}, {"arm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParseRun run = Parse(c.document);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_NE(run.console.find("Skin controller \"armSkin\": none of its joints is a node of the scene: its mesh is read without a skin"),
              std::string::npos) << run.console;
    for (const std::string& id : c.withLayer) {
      ASSERT_GE(Entry(id), 0) << id;
      EXPECT_NE(Container()->GetSkinLayer(Entry(id)), nullptr) << id;
    }
    for (const std::string& id : c.withoutLayer) {
      ASSERT_GE(Entry(id), 0) << id;
      EXPECT_EQ(Container()->GetSkinLayer(Entry(id)), nullptr) << id;
      EXPECT_NE(KEPMOColladaParserSkinTestAccess::PolyMesh(*Container(), Entry(id)), nullptr) << id;
    }
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }

  // Some names resolve, some do not: refused, and the message names every one that does not.
  SkinFields partial;
  partial.names = "bone nowhere tip elsewhere";
  partial.nameCount = "4";
  partial.inverseBinds += std::string("  ") + kIdentity + "  " + kIdentity;
  ParseRun run = Parse(Rig(partial));
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, (std::vector<int>{Line(Point::ExtSkinUnresolvedJoint), Line(Point::ExtSkinFailed),
                                         Line(Point::ControllersSection)}));
  EXPECT_NE(run.errors.find("Skin of \"mesh\": joints \"nowhere\", \"elsewhere\" are not joints of the scene"),
            std::string::npos) << run.errors;
  ExpectCleanTeardown();
}

// ---- Sources ----------------------------------------------------------------------------

// A skin over a morph binds the morph's base geometry, under the geometry's id.
TEST_F(ExtendedSkins, SkinOverMorphUsesTheBaseGeometry) {
  SkinFields s;
  s.source = "#blend";
  const std::string morph =
      "<controller id=\"blend\"><morph source=\"#mesh\" method=\"NORMALIZED\">"
      "<source id=\"blend-t\"><IDREF_array id=\"blend-ta\" count=\"1\">target</IDREF_array></source>"
      "<source id=\"blend-w\"><float_array id=\"blend-wa\" count=\"1\">0.5</float_array></source>"
      "<targets><input semantic=\"MORPH_TARGET\" source=\"#blend-t\"/>"
      "<input semantic=\"MORPH_WEIGHT\" source=\"#blend-w\"/></targets></morph></controller>";
  ParseRun run = Parse(Document(Quad("mesh") + Quad("target"), morph + Controller(s),
                                Armature("") + Instance("Body", "skin", "Bone")));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(Entry("blend"), -1);
  ExpectWeights(WeightsOf("mesh", 2), {{"Bone", 0.5}, {"Tip", 0.5}});
  ExpectTranslation(BindAbsolute("mesh", "Tip"), 0, 0, 2);
  ExpectCleanTeardown();
}

// Two skins over one geometry: the first under the geometry's id, the second under its
// controller's id with a body of its own; each keeps its own weights.
TEST_F(ExtendedSkins, TwoSkinsOverOneGeometryGetAnEntryEach) {
  SkinFields first, second;
  second.id = "second";
  second.v = "1 0  1 0  1 1 0 1  1 1 0 1";
  ParseRun run = Parse(Document(Quad("mesh"), Controller(first) + Controller(second),
                                Armature("") + Instance("Body", "skin", "Bone") + Instance("Copy", "second", "Bone")));
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_GE(Entry("mesh"), 0);
  ASSERT_GE(Entry("second"), 0);
  EXPECT_EQ(Entry("skin"), -1);
  KEPIPolyMesh* one = KEPMOColladaParserSkinTestAccess::PolyMesh(*Container(), Entry("mesh"));
  KEPIPolyMesh* two = KEPMOColladaParserSkinTestAccess::PolyMesh(*Container(), Entry("second"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one, two);
  EXPECT_EQ(one->GetNbVertices(), two->GetNbVertices());
  EXPECT_EQ(one->GetNbTriangles(), two->GetNbTriangles());
  ExpectWeights(WeightsOf("mesh", 0), {{"Bone", 1.0}});
  ExpectWeights(WeightsOf("second", 0), {{"Tip", 1.0}});
  ExpectCleanTeardown();
}

// ---- Scaled armatures -------------------------------------------------------------------

// Linear blend skinning of every vertex of an entry with the skeleton in its rest posture:
// the sum over its joints of weight · rest absolute · inverse(bind absolute) · position.
std::vector<KEPCDS3Vector> DeformAtRest(KEPMOFactory& factory, KEPMOColladaParser& parser,
                                        KEPMOColladaParserSkin& container, int entry) {
  std::vector<KEPCDS3Vector> out;
  KEPMOSkeleton* rest = factory.CreateSkeleton(parser.GetSkeletonDescription(), nullptr);
  KEPMOSkeleton* bind = container.GetSkeletons()[entry];
  KEPIPolyMesh* mesh = KEPMOColladaParserSkinTestAccess::PolyMesh(container, entry);
  KEPPolySurfaceVertexSkinLayer* layer = container.GetSkinLayer(entry);
  if (!rest || !bind || !mesh || !layer) {
    ADD_FAILURE() << "no skeleton, mesh or layer";
    if (rest) factory.Release(rest);
    return out;
  }
  out.resize(static_cast<size_t>(mesh->GetNbVertices()));
  for (const KEPPolySurfaceVertexSkinLayer::Call& call : layer->GetCalls()) {
    const double* p = mesh->GetPosition(call.vertex);
    KEPCDS3Vector sum;
    for (int i = 0; i < call.count; ++i) {
      const int joint = layer->GetJoints()[call.first + static_cast<size_t>(i)];
      const double w = layer->GetWeights()[call.first + static_cast<size_t>(i)];
      KEPCDSTransformation restAbsolute, bindAbsolute, inverseBind;
      rest->GetJointByIndex(joint)->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(restAbsolute);
      bind->GetJointByIndex(joint)->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(bindAbsolute);
      bindAbsolute.Inverse(inverseBind);
      const KEPCDSTransformation m = restAbsolute * inverseBind;
      const KEPCDS3Vector q = m.GetMatrix() * KEPCDS3Vector(p[0], p[1], p[2]) + m.GetVector();
      for (int k = 0; k < 3; ++k) sum[k] += w * q[k];
    }
    out[static_cast<size_t>(call.vertex - 1)] = sum;
  }
  factory.Release(rest);
  return out;
}

// Blender's scaled armature object: the inverse bind matrices carry the scale (and a turn) of
// the armature. Deformed with the rest skeleton, the mesh must stay where its bind shape put
// it; the product of the rigid parts would move every vertex.
// Armature: scale 2, a quarter turn about z, then one unit along x. Bone one unit up in it, Tip
// one unit along its y. Worlds: Bone (2R, (1, 0, 2)), Tip (2R, (-1, 0, 2)); their inverses,
// worked out by hand, are the inverse bind matrices. The quad's lower positions go to Bone, the
// upper ones to both.
SkinFields ScaledArmatureSkin(const std::string& bindShape) {
  SkinFields s;
  s.bindShape = bindShape;
  s.inverseBinds =
      "0 0.5 0 0  -0.5 0 0 0.5  0 0 0.5 -1  0 0 0 1   "
      "0 0.5 0 0  -0.5 0 0 -0.5  0 0 0.5 -1  0 0 0 1";
  s.weights = "1 0.5 0.25 0.75";
  s.weightCount = "4";
  s.v = "0 0  1 0  0 2 1 3  0 3 1 2";
  return s;
}

// That armature with the skin over `geometry`, instanced under Body.
std::string ScaledArmatureDocument(const std::string& geometry, const SkinFields& s) {
  return Document(geometry, Controller(s),
                  Armature("", "0 -2 0 1  2 0 0 0  0 0 2 0  0 0 0 1", Translation(0, 0, 1), Translation(0, 1, 0)) +
                      Instance("Body", "skin", "Bone"));
}

TEST_F(ExtendedSkins, ScaledArmatureAtRestGivesTheBindShape) {
  ParseRun run = Parse(ScaledArmatureDocument(Quad("mesh"), ScaledArmatureSkin(Translation(0, 0, 0.25))));
  ASSERT_EQ(run.result, 0) << run.errors;
  // The bound joints sit at their world positions, in the frame of the raw mesh.
  EXPECT_NEAR(BindAbsolute("mesh", "Bone").GetVector()[0], 1.0, 1e-12);
  EXPECT_NEAR(BindAbsolute("mesh", "Tip").GetVector()[0], -1.0, 1e-12);
  EXPECT_NEAR(BindAbsolute("mesh", "Tip").GetVector()[2], 1.75, 1e-12);
  const int entry = Entry("mesh");
  ASSERT_GE(entry, 0);
  KEPIPolyMesh* mesh = KEPMOColladaParserSkinTestAccess::PolyMesh(*Container(), entry);
  ASSERT_NE(mesh, nullptr);
  const std::vector<KEPCDS3Vector> deformed = DeformAtRest(host.factory, *parser, *Container(), entry);
  ASSERT_EQ(deformed.size(), static_cast<size_t>(mesh->GetNbVertices()));
  for (int vertex = 1; vertex <= mesh->GetNbVertices(); ++vertex) {
    const double* p = mesh->GetPosition(vertex);
    const KEPCDS3Vector& q = deformed[static_cast<size_t>(vertex - 1)];
    EXPECT_NEAR(q[0], p[0], 1e-9) << "vertex " << vertex;
    EXPECT_NEAR(q[1], p[1], 1e-9) << "vertex " << vertex;
    EXPECT_NEAR(q[2], p[2] + 0.25, 1e-9) << "vertex " << vertex;
  }
  ExpectCleanTeardown();
}

// A mesh parented to a scaled armature (as Blender writes it): the bind shape carries the
// inverse of the armature's scale, which rigid placements cannot, so the body holds the
// bind-shape positions and normals, and at rest the skin gives them back.
TEST_F(ExtendedSkins, ANonRigidBindShapeIsAppliedToTheBody) {
  // A quarter turn about z, scale 0.5, then (0.1, 0, 0.25).
  const SkinFields s = ScaledArmatureSkin("0 -0.5 0 0.1  0.5 0 0 0  0 0 0.5 0.25  0 0 0 1");
  // The quad with a normal per position, facing -y.
  std::string quad = Quad("mesh");
  const std::string vertices = "<input semantic=\"POSITION\" source=\"#mesh-p\"/>";
  quad.replace(quad.find(vertices), vertices.size(),
               vertices + "<input semantic=\"NORMAL\" source=\"#mesh-n\"/>");
  quad.replace(quad.find("<vertices"), 0,
               "<source id=\"mesh-n\"><float_array id=\"mesh-na\" count=\"12\">0 -1 0  0 -1 0  0 -1 0  0 -1 0"
               "</float_array><technique_common><accessor source=\"#mesh-na\" count=\"4\" stride=\"3\">"
               "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
               "</accessor></technique_common></source>");
  ParseRun run = Parse(ScaledArmatureDocument(quad, s));
  ASSERT_EQ(run.result, 0) << run.errors;
  const int entry = Entry("mesh");
  ASSERT_GE(entry, 0);
  KEPIPolyMesh* mesh = KEPMOColladaParserSkinTestAccess::PolyMesh(*Container(), entry);
  ASSERT_NE(mesh, nullptr);
  // The raw positions (x, 0, z), x of 0 or 1, z of 0.5 or 1.5, become (0.1, 0.5 x, 0.5 z + 0.25);
  // the normal turns to +x. (A triangle's corners may have vertices of their own.)
  const std::vector<KEPCDS3Vector> deformed = DeformAtRest(host.factory, *parser, *Container(), entry);
  ASSERT_EQ(deformed.size(), static_cast<size_t>(mesh->GetNbVertices()));
  ASSERT_GE(mesh->GetNbVertices(), 4);
  for (int vertex = 1; vertex <= mesh->GetNbVertices(); ++vertex) {
    const double* p = mesh->GetPosition(vertex);
    EXPECT_NEAR(p[0], 0.1, 1e-12) << "vertex " << vertex;
    const double x = p[1] / 0.5, z = (p[2] - 0.25) / 0.5;
    EXPECT_TRUE(std::fabs(x) < 1e-12 || std::fabs(x - 1) < 1e-12) << "vertex " << vertex << ": " << p[1];
    EXPECT_TRUE(std::fabs(z - 0.5) < 1e-12 || std::fabs(z - 1.5) < 1e-12) << "vertex " << vertex << ": " << p[2];
    const double* n = mesh->GetNormal(vertex);
    ASSERT_NE(n, nullptr);
    EXPECT_NEAR(n[0], 1.0, 1e-12);
    EXPECT_NEAR(n[1], 0.0, 1e-12);
    EXPECT_NEAR(n[2], 0.0, 1e-12);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(deformed[static_cast<size_t>(vertex - 1)][c], p[c], 1e-9) << "vertex " << vertex;
  }
  ExpectCleanTeardown();
}

// ---- Both modes ------------------------------------------------------------------------

// `text` with the one occurrence of `from` replaced.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not found: " << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The default's documents give the same layers and bind skeletons, number for number: the
// character as it stands, and with a bind shape and an inverse bind matrix whose rotation is
// written to six digits (rigid as exporters write rigid matrices).
TEST(ExtendedSkinsModes, DefaultDocumentsReadAlikeInBothModes) {
  const std::string character = ReadFile(DataPath("skin_character.dae"));
  const std::string rounded =
      Replace(Replace(character, "1 0 0 0 0 1 0 0 0 0 1 -1.5 0 0 0 1",
                      "1 0 0 0 0 0.866025 0.5 0 0 -0.5 0.866025 -1.5 0 0 0 1"),
              "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>",
              "<bind_shape_matrix>0.999999 0 0 0.1 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>");
  for (const std::string& text : {character, rounded}) {
    const std::string path = WriteTempFile(text);
    Host host;
    KEPMOColladaParser* parsers[2];
    for (int mode = 0; mode < 2; ++mode) {
      parsers[mode] = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
      parsers[mode]->SetExtendedImport(static_cast<unsigned char>(mode));
      CapturedStream err;
      parsers[mode]->SetErrorOutputStream(err.stream());
      EXPECT_EQ(parsers[mode]->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 0) << err.text();
      parsers[mode]->SetErrorOutputStream(nullptr);
    }
    KEPMOColladaParserSkin* skins[2] = {parsers[0]->GetSkinFromFileId(KEPUnicodeString("doc")),
                                        parsers[1]->GetSkinFromFileId(KEPUnicodeString("doc"))};
    ASSERT_TRUE(skins[0] && skins[1]);
    ASSERT_EQ(skins[0]->GetNbSkins(), skins[1]->GetNbSkins());
    for (int e = 0; e < skins[0]->GetNbSkins(); ++e) {
      EXPECT_EQ(skins[0]->GetSkinId(e).Std(), skins[1]->GetSkinId(e).Std());
      KEPPolySurfaceVertexSkinLayer* layers[2] = {skins[0]->GetSkinLayer(e), skins[1]->GetSkinLayer(e)};
      ASSERT_TRUE(layers[0] && layers[1]);
      ASSERT_EQ(layers[0]->GetCalls().size(), layers[1]->GetCalls().size());
      for (size_t c = 0; c < layers[0]->GetCalls().size(); ++c) {
        EXPECT_EQ(layers[0]->GetCalls()[c].vertex, layers[1]->GetCalls()[c].vertex);
        EXPECT_EQ(layers[0]->GetCalls()[c].count, layers[1]->GetCalls()[c].count);
      }
      EXPECT_EQ(layers[0]->GetJoints(), layers[1]->GetJoints());
      EXPECT_EQ(layers[0]->GetWeights(), layers[1]->GetWeights());
      KEPMOSkeleton* skeletons[2] = {skins[0]->GetSkeletons()[e], skins[1]->GetSkeletons()[e]};
      ASSERT_TRUE(skeletons[0] && skeletons[1]);
      ASSERT_EQ(skeletons[0]->GetNbJoints(), skeletons[1]->GetNbJoints());
      for (int j = 0; j < skeletons[0]->GetNbJoints(); ++j) {
        KEPCDSTransformation t[2];
        for (int m = 0; m < 2; ++m) skeletons[m]->GetJointByIndex(j)->GetMOSkeletonJointImpl()->GetPlacement(t[m]);
        for (int r = 0; r < 3; ++r) {
          EXPECT_EQ(t[0].GetVector()[r], t[1].GetVector()[r]) << "joint " << j;
          for (int c = 0; c < 3; ++c) EXPECT_EQ(t[0].GetMatrix()(r, c), t[1].GetMatrix()(r, c)) << "joint " << j;
        }
      }
    }
    for (KEPMOColladaParser* p : parsers) KEPMOColladaParser::RemoveInstance(host.allocator, p);
    host.ExpectNothingLeft();
  }
}

// ---- Refusals ---------------------------------------------------------------------------

// Skins that would take the reader outside its arrays, or that do not resolve, fail with
// their chain, and leave nothing behind.
TEST_F(ExtendedSkins, HostileSkinsFailWithTheirChain) {
  struct Case {
    const char* what;
    void (*change)(SkinFields&);
    std::vector<int> chain;
  };
  const int skin = Line(Point::ExtSkinFailed), section = Line(Point::ControllersSection);
  const std::vector<Case> cases = {
      {"joint index past the names", [](SkinFields& s) { s.v = "0 0  0 0  0 1 2 1  0 1 1 1"; },
       {Line(Point::ExtSkinJointPosition), skin, section}},
      {"joint index below -1", [](SkinFields& s) { s.v = "0 0  0 0  0 1 -2 1  0 1 1 1"; },
       {Line(Point::ExtSkinJointPosition), skin, section}},
      {"weight index past the weights", [](SkinFields& s) { s.v = "0 0  0 2  0 1 1 1  0 1 1 1"; },
       {Line(Point::ExtSkinWeightIndex), skin, section}},
      {"a name that is no joint", [](SkinFields& s) { s.names = "bone nowhere"; },
       {Line(Point::ExtSkinUnresolvedJoint), skin, section}},
      {"names fewer than their count", [](SkinFields& s) { s.nameCount = "3"; },
       {Line(Point::ExtSkinJointCount), skin, section}},
      {"ids fewer than their count", [](SkinFields& s) { s.jointArray = "IDREF_array"; s.names = "Bone Tip"; s.nameCount = "3"; },
       {Line(Point::ExtSkinJointCount), skin, section}},
      {"weights fewer than their count", [](SkinFields& s) { s.weightCount = "3"; },
       {Line(Point::FloatsCount), Line(Point::ExtSkinWeights), skin, section}},
      {"inverse binds whose count gives one matrix for two names",
       [](SkinFields& s) { s.inverseBindCount = "16"; },
       {Line(Point::ExtSkinInverseBinds), skin, section}},
      {"one inverse bind matrix for two names",
       [](SkinFields& s) { s.inverseBinds = Translation(0, 0, -1); },
       {Line(Point::FloatsCount), Line(Point::ExtSkinInverseBinds), skin, section}},
      {"a bind shape of 15 numbers", [](SkinFields& s) { s.bindShape = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0"; },
       {Line(Point::MatrixCount), Line(Point::ExtSkinBindShape), skin, section}},
      {"a billion weights", [](SkinFields& s) { s.weightCount = "1000000000"; },
       {Line(Point::FloatsCount), Line(Point::ExtSkinWeights), skin, section}},
      {"a billion positions", [](SkinFields& s) { s.positionCount = "1000000000"; },
       {Line(Point::IntegersCount), Line(Point::ExtSkinVcount), skin, section}},
      {"a negative position count", [](SkinFields& s) { s.positionCount = "-1"; },
       {Line(Point::ExtSkinPositionCount), skin, section}},
      {"influence counts past int", [](SkinFields& s) { s.vcount = "1 1 2147483647 2147483647"; },
       {Line(Point::ExtSkinInfluenceCounts), skin, section}},
      {"a negative influence count", [](SkinFields& s) { s.vcount = "1 1 -2 2"; },
       {Line(Point::ExtSkinInfluenceCounts), skin, section}},
      {"indices of v past int",
       [](SkinFields& s) {
         s.weightOffset = "2";
         s.vcount = "1 1 1 1000000000";
       },
       {Line(Point::ExtSkinV), skin, section}},
      {"v one index short", [](SkinFields& s) { s.v = "0 0  0 0  0 1 1 1  0 1 1"; },
       {Line(Point::IntegersCount), Line(Point::ExtSkinV), skin, section}},
      {"a negative offset", [](SkinFields& s) { s.weightOffset = "-1"; },
       {Line(Point::ExtSkinInfluenceInputs), skin, section}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkinFields s;
    c.change(s);
    ParseRun run = Parse(Rig(s));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.lines, c.chain) << run.errors;
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  }
  ExpectCleanTeardown();
}

}  // namespace

namespace {

// A skin of many positions over a geometry the document does not hold (each position then
// weighs vertex p + 1, as in the default): read under limits from a small part of its peak up
// to it, the skin meets the limit at its own point, in the controllers section, and nothing is
// left behind on any of the ways out.
TEST(ExtendedSkinsLimit, TheSkinMeetsTheLimitAtItsOwnPoint) {
  SkinFields s;
  s.source = "#nowhere";
  const int positions = 3000;
  s.positionCount = std::to_string(positions);
  s.vcount.clear();
  s.v.clear();
  for (int p = 0; p < positions; ++p) {
    s.vcount += "2 ";
    s.v += "0 0 1 1 ";
  }
  const std::string path = WriteTempFile(Rig(s));
  const LimitedRun clean = ParseLimited(path, 0, 1, 1);
  ASSERT_EQ(clean.result, 0) << clean.errors;
  std::set<std::pair<int, int>> met;
  constexpr size_t kSteps = 200;
  for (size_t i = 1; i < kSteps; ++i) {
    const size_t limit = clean.peak * i / kSteps;
    const LimitedRun run = ParseLimited(path, limit, 1, 1);
    EXPECT_LE(run.peak, limit);
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    if (run.result == 0) continue;
    ASSERT_FALSE(run.lines.empty());
    met.insert({run.lines.front(), run.lines.back()});
  }
  EXPECT_EQ(met.count({Line(Point::ExtSkinMemory), Line(Point::ControllersSection)}), 1u);
}

}  // namespace
