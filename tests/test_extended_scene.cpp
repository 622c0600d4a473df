// Extended import: the scene section, on small documents of each exporter's dialect: which nodes
// become joints, the rigid rest placements (NODE ancestors and scale folded in, every kind of
// transformation element), several top-level joints, Blender's repeated armature, later
// documents against the first one's skeleton, and the failures of the step.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "RigidMatrix.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

const double kPi = 3.14159265358979323846;

std::string Node(const std::string& id, const std::string& type, const std::string& inner = "",
                 const std::string& sid = "") {
  std::string s = "<node id=\"" + id + "\" name=\"" + id + "\"";
  if (!sid.empty()) s += " sid=\"" + sid + "\"";
  if (!type.empty()) s += " type=\"" + type + "\"";
  return s + ">" + inner + "</node>";
}

std::string Scene(const std::string& nodes) {
  return "<library_visual_scenes><visual_scene id=\"Scene\">" + nodes +
         "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#Scene\"/></scene>";
}

// A channel library with one matrix channel on each of the given nodes (two keys, both the
// identity), enough to make them animated.
std::string Channels(const std::vector<std::string>& targets) {
  std::string s = "<library_animations>";
  int k = 0;
  for (const std::string& target : targets) {
    const std::string id = "a" + std::to_string(k++);
    s += "<animation id=\"" + id + "\"><source id=\"" + id + "-in\"><float_array id=\"" + id +
         "-in-a\" count=\"2\">0 1</float_array><technique_common><accessor source=\"#" + id +
         "-in-a\" count=\"2\" stride=\"1\"><param type=\"float\"/></accessor></technique_common></source>"
         "<source id=\"" + id + "-out\"><float_array id=\"" + id + "-out-a\" count=\"32\">" +
         "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</float_array><technique_common>"
         "<accessor source=\"#" + id + "-out-a\" count=\"2\" stride=\"16\"><param type=\"float4x4\"/></accessor>"
         "</technique_common></source><sampler id=\"" + id + "-s\"><input semantic=\"INPUT\" source=\"#" + id +
         "-in\"/><input semantic=\"OUTPUT\" source=\"#" + id + "-out\"/></sampler><channel source=\"#" + id +
         "-s\" target=\"" + target + "/transform\"/></animation>";
  }
  return s + "</library_animations>";
}

// A skin controller naming the given joints (Name_array), with identity inverse binds and no
// positions to weigh: the scene step only looks at the names.
std::string SkinNaming(const std::string& controller, const std::string& names, int count,
                       const char* array = "Name_array") {
  std::string inverseBinds;
  for (int i = 0; i < count; ++i) inverseBinds += "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
  return "<library_controllers><controller id=\"" + controller + "\"><skin source=\"#g\"><source id=\"" +
         controller + "-j\"><" + array + " id=\"" + controller + "-ja\" count=\"" + std::to_string(count) + "\">" +
         names + "</" + array + "></source><source id=\"" + controller + "-b\"><float_array id=\"" + controller +
         "-ba\">" + inverseBinds + "</float_array></source><source id=\"" + controller + "-w\"><float_array id=\"" +
         controller + "-wa\">1</float_array></source><joints><input semantic=\"JOINT\" source=\"#" + controller +
         "-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#" + controller + "-b\"/></joints>"
         "<vertex_weights count=\"0\"><input semantic=\"JOINT\" source=\"#" + controller + "-j\" offset=\"0\"/>"
         "<input semantic=\"WEIGHT\" source=\"#" + controller + "-w\" offset=\"1\"/></vertex_weights>"
         "</skin></controller></library_controllers>";
}

std::string InstanceController(const std::string& controller, const std::string& skeleton) {
  return "<instance_controller url=\"#" + controller + "\"><skeleton>#" + skeleton +
         "</skeleton></instance_controller>";
}

// The world placement of every joint: the rest placements composed down the hierarchy, as
// 4x4 row-major matrices.
std::map<std::string, Matrix> WorldPlacements(KEPMOSkeletonDescription* d) {
  std::map<std::string, Matrix> world;
  std::vector<Matrix> byIndex;
  for (int i = 0; d && i < d->GetNbJoints(); ++i) {
    KEPMOSkeletonJointDescription* j = d->GetJoint(i);
    KEPCDSTransformation t;
    j->GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
    Matrix m = kIdentityMatrix;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[static_cast<size_t>(4 * r + c)] = t.GetMatrix()(r, c);
      m[static_cast<size_t>(4 * r + 3)] = t.GetVector()[r];
    }
    if (j->GetParent()) m = Product(byIndex[static_cast<size_t>(j->GetParent()->GetIndex())], m);
    byIndex.push_back(m);
    world[j->GetName() ? j->GetName()->Std() : ""] = m;
  }
  return world;
}

double MaxDifference(const Matrix& a, const Matrix& b) {
  double d = 0;
  for (size_t i = 0; i < 16; ++i) d = std::fmax(d, std::fabs(a[i] - b[i]));
  return d;
}

Matrix Scaling(double x, double y, double z) {
  Matrix m = kIdentityMatrix;
  m[0] = x, m[5] = y, m[10] = z;
  return m;
}

std::vector<double> Position(const Matrix& m) { return {m[3], m[7], m[11]}; }

class ExtendedScene : public ParserFixture {
 protected:
  ParseRun Extended(const std::string& text, const std::string& fileId = "doc") {
    parser->SetExtendedImport(1);
    return ParseText(text, fileId);
  }
};

TEST_F(ExtendedScene, WhichNodesBecomeJoints) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> joints;  // empty: no description
  } cases[] = {
      {"JOINT nodes at any depth, under NODE parents; NODE leaves and other nodes are not joints",
       Scene(Node("Armature", "NODE", Node("Hip", "JOINT", Node("Leaf", "NODE") + Node("Grp", "NODE", Node("Knee", "JOINT"))))),
       {"Hip", "Knee<Hip"}},
      {"a node a skin names is a joint whatever its type (sid, then id, then name)",
       Scene(Node("Root", "NODE", Node("A", "NODE", Node("B", "NODE"), "sidA"))) + SkinNaming("c", "sidA B", 2),
       {"A", "B<A"}},
      {"IDREF_array names ids",
       Scene(Node("Root", "NODE", Node("A", "NODE"))) + SkinNaming("c", "A", 1, "IDREF_array"), {"A"}},
      {"an instance_controller's skeleton root is a joint",
       Scene(Node("Rig", "NODE", Node("Hip", "JOINT")) + Node("Mesh", "NODE", InstanceController("c", "Rig"))),
       {"Rig", "Hip<Rig"}},
      {"an animated NODE parent of joints is a joint, up the chain of animated parents",
       Scene(Node("Top", "NODE", Node("Root", "NODE", Node("Hip", "JOINT")))) + Channels({"Top", "Root"}),
       {"Top", "Root<Top", "Hip<Root"}},
      {"an animated NODE that is not a parent of joints stays a node",
       Scene(Node("Hip", "JOINT") + Node("Prop", "NODE")) + Channels({"Prop"}), {"Hip"}},
      {"without any joint the animated nodes are the joints",
       Scene(Node("Cube", "NODE") + Node("Lamp", "NODE")) + Channels({"Cube"}), {"Cube"}},
      {"neither joints nor animation: no skeleton", Scene(Node("Cube", "NODE")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const ParseRun run = Extended(Collada(c.body));
    EXPECT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(JointList(parser->GetSkeletonDescription()), c.joints);
  }
  ExpectCleanTeardown();
}

// Maya and 3ds Max write joints without ids (a skin finds them by sid); COLLADA does not require
// one. Each joint is named by its id, else its sid, else its name, else its place in the scene
// ("node" and its pre-order number), with "-2", "-3", ... on a name another joint has.
TEST_F(ExtendedScene, JointsWithoutIdAreNamedBySidNameOrPlace) {
  struct Case {
    const char* name;
    std::string nodes;
    std::vector<std::string> joints;
  } cases[] = {
      {"by sid (ColladaMaya)",
       "<node name=\"hips\" sid=\"Hips\" type=\"JOINT\"><node name=\"spine\" sid=\"Spine\" type=\"JOINT\"/></node>",
       {"Hips", "Spine<Hips"}},
      {"by name, else by place",
       "<node name=\"L Arm\" type=\"JOINT\"><translate>1 0 0</translate><node type=\"JOINT\"/></node>",
       {"L Arm", "node2<L Arm"}},
      {"a name taken by an id, a sid or a name gets the first free suffix",
       "<node id=\"Arm\" type=\"JOINT\"><node sid=\"Arm\" type=\"JOINT\"/><node name=\"Arm\" type=\"JOINT\"/>"
       "<node name=\"Arm-2\" type=\"JOINT\"/></node>",
       {"Arm", "Arm-2<Arm", "Arm-3<Arm", "Arm-2-2<Arm"}},
      {"ids are taken first, wherever they are",
       "<node name=\"Hip\" type=\"JOINT\"/><node id=\"Hip\" type=\"JOINT\"/>",
       {"Scene##invizible", "Hip-2<Scene##invizible", "Hip<Scene##invizible"}},
      {"a place that another joint's id already names",
       "<node id=\"node2\" type=\"JOINT\"><node type=\"JOINT\"/></node>", {"node2", "node2-2<node2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const ParseRun run = Extended(Collada(Scene(c.nodes)));
    EXPECT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(JointList(parser->GetSkeletonDescription()), c.joints);
  }

  // A later document of the same rig, also without ids, is matched joint for joint by those
  // names.
  DestroyParser();
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  const std::string rig = "<node sid=\"Hips\" type=\"JOINT\"><node sid=\"Spine\" type=\"JOINT\"><translate>0 X 0</translate></node></node>";
  auto withY = [&](const char* y) { std::string r = rig; r.replace(r.find('X'), 1, y); return r; };
  ASSERT_EQ(Extended(Collada(Scene(withY("1"))), "a").result, 0);
  const ParseRun second = Extended(Collada(Scene(withY("2"))), "b");
  EXPECT_EQ(second.result, 0) << second.errors;
  EXPECT_EQ(second.console.find("Skipping joint"), std::string::npos) << second.console;
  EXPECT_EQ(JointList(parser->GetSkeletonDescription()), (std::vector<std::string>{"Hips", "Spine<Hips"}));
  ExpectCleanTeardown();
}

// 3ds Max and SketchUp write repeated parts once, in library_nodes, and instance them with
// instance_node: each instance is a copy of the node at its place, its joints named after the
// nodes that instance them ("LeftHip.Leg"), so that the copies are told apart.
TEST_F(ExtendedScene, InstancedNodesAreCopiesAtTheirPlace) {
  const std::string leg = "<node id=\"Leg\" sid=\"leg\" type=\"JOINT\"><translate>0 -1 0</translate>"
                          "<node id=\"Knee\" sid=\"knee\" type=\"JOINT\"><translate>0 -1 0</translate></node></node>";
  const std::string library = "<library_nodes>" + leg +
                              "<node id=\"Finger\" type=\"JOINT\"><translate>0 0 1</translate></node>"
                              "<node id=\"Hand\" type=\"JOINT\"><translate>1 0 0</translate><instance_node url=\"#Finger\"/></node>"
                              "</library_nodes>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> joints;
    std::map<std::string, std::vector<double>> positions;  // world positions of some joints
    const char* console;                                    // a console line, or null
  } cases[] = {
      {"a node of library_nodes instanced twice",
       library + Scene("<node id=\"Hips\" type=\"JOINT\">"
                       "<node id=\"LeftHip\" type=\"NODE\"><translate>1 0 0</translate><instance_node url=\"#Leg\"/></node>"
                       "<node id=\"RightHip\" type=\"NODE\"><translate>-1 0 0</translate><instance_node url=\"#Leg\"/></node></node>"),
       {"Hips", "LeftHip.Leg<Hips", "LeftHip.Knee<LeftHip.Leg", "RightHip.Leg<Hips", "RightHip.Knee<RightHip.Leg"},
       {{"LeftHip.Knee", {1, -2, 0}}, {"RightHip.Knee", {-1, -2, 0}}},
       nullptr},
      {"a node of the scene instanced elsewhere in it",
       Scene(Node("A", "JOINT", "<translate>0 1 0</translate>" + Node("B", "JOINT", "<translate>0 1 0</translate>")) +
             Node("Holder", "NODE", "<translate>5 0 0</translate><instance_node url=\"#A\"/>")),
       {"Scene##invizible", "A<Scene##invizible", "B<A", "Holder.A<Scene##invizible", "Holder.B<Holder.A"},
       {{"B", {0, 2, 0}}, {"Holder.B", {5, 2, 0}}},
       nullptr},
      {"a node of the scene instanced before its place in it",
       Scene(Node("Holder", "NODE", "<translate>5 0 0</translate><instance_node url=\"#A\"/>") +
             Node("A", "JOINT", "<translate>0 1 0</translate>")),
       {"Scene##invizible", "Holder.A<Scene##invizible", "A<Scene##invizible"},
       {{"Holder.A", {5, 1, 0}}, {"A", {0, 1, 0}}},
       nullptr},
      {"an instanced node that instances another",
       library + Scene(Node("Arm", "JOINT", "<instance_node url=\"#Hand\"/>")),
       {"Arm", "Arm.Hand<Arm", "Arm.Hand.Finger<Arm.Hand"}, {{"Arm.Hand.Finger", {1, 0, 1}}}, nullptr},
      {"a node that instances itself: not followed",
       Scene(Node("Loop", "JOINT", "<translate>0 1 0</translate><instance_node url=\"#Loop\"/>")), {"Loop"}, {},
       "instance_node \"#Loop\" instances an ancestor of its own: not followed"},
      {"an instance of a node that is not there",
       Scene(Node("Root", "JOINT", "<instance_node url=\"#Nowhere\"/><instance_node url=\"other.dae#Leg\"/>")), {"Root"},
       {}, "instance_node \"other.dae#Leg\" names no node of the document: skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const ParseRun run = Extended(Collada(c.body));
    EXPECT_EQ(run.result, 0) << run.errors;
    EXPECT_EQ(JointList(parser->GetSkeletonDescription()), c.joints);
    const std::map<std::string, Matrix> world = WorldPlacements(parser->GetSkeletonDescription());
    for (const auto& p : c.positions) {
      ASSERT_TRUE(world.count(p.first)) << p.first;
      const std::vector<double> at = Position(world.at(p.first));
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(at[static_cast<size_t>(i)], p.second[static_cast<size_t>(i)], 1e-12) << p.first;
    }
    if (c.console) {
      EXPECT_NE(run.console.find(c.console), std::string::npos) << run.console;
    }
  }

  // The conformance-style document whose nodes instance themselves and each other: every such
  // instance is an ancestor's, and the document reads as if they were not there.
  DestroyParser();
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  parser->SetExtendedImport(1);
  const ParseRun cycle = ParsePath(std::string(KEPMO_TEST_DATA_DIR) + "/bad_scene_instance_cycle.dae");
  EXPECT_EQ(cycle.result, 0) << cycle.errors;
  EXPECT_EQ(JointList(parser->GetSkeletonDescription()), (std::vector<std::string>{"Hip", "Spine<Hip"}));
  EXPECT_NE(cycle.console.find("instance_node \"#Spine\" instances an ancestor of its own"), std::string::npos)
      << cycle.console;
  ExpectCleanTeardown();
}

// Instancing multiplies: a node that instances the next one twice, twenty levels down, would
// make two million copies. The copies stop at 200,000 with a failure of their own.
TEST_F(ExtendedScene, InstancingThatMultipliesFailsAtItsBound) {
  std::string library = "<library_nodes>";
  for (int k = 0; k < 21; ++k) {
    const std::string next = "<instance_node url=\"#N" + std::to_string(k + 1) + "\"/>";
    library += "<node id=\"N" + std::to_string(k) + "\" type=\"JOINT\">" + (k < 20 ? next + next : "") + "</node>";
  }
  library += "</library_nodes>";
  const ParseRun run = Extended(Collada(library + Scene(Node("Top", "JOINT", "<instance_node url=\"#N0\"/>"))));
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, (std::vector<int>{2050, 2001, 293})) << run.errors;
  EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, NodeAncestorsAndScaleFoldIntoRigidPlacements) {
  // Blender: an armature object rotated 90 degrees about Z, scaled by 2 and moved, with a bone
  // chain whose second bone sits 1 along its parent's Y.
  const std::string armature = "<translate sid=\"location\">1 2 3</translate><rotate sid=\"rotationZ\">0 0 1 90</rotate>"
                               "<scale sid=\"scale\">2 2 2</scale>";
  const std::string body =
      Scene(Node("Armature", "NODE",
                 armature + Node("Bone", "JOINT",
                                 "<matrix sid=\"transform\">1 0 0 0 0 0 -1 0 0 1 0 0 0 0 0 1</matrix>" +
                                     Node("Bone_001", "JOINT", "<matrix sid=\"transform\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1</matrix>",
                                          "Bone_001"),
                                 "Bone")));
  ASSERT_EQ(Extended(Collada(body)).result, 0);
  const std::map<std::string, Matrix> world = WorldPlacements(parser->GetSkeletonDescription());
  const Matrix object = Product(Translation(1, 2, 3), Product(Rotation(2, kPi / 2, 0, 0, 0), Scaling(2, 2, 2)));
  const Matrix bone = Product(object, Matrix{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  const Matrix bone1 = Product(bone, Translation(0, 1, 0));
  // Rigid: the rotation is the world transform's with the scale taken out; the positions are
  // the document's world positions, the child's two units (one scaled by 2) from its parent.
  EXPECT_LT(MaxDifference(world.at("Bone"), Rigid(bone)), 1e-12);
  EXPECT_LT(MaxDifference(world.at("Bone_001"), Rigid(bone1)), 1e-12);
  EXPECT_NEAR(Position(world.at("Bone_001"))[2], 3 + 2, 1e-12);
  ExpectCleanTeardown();
}

// Exporters write rotations to six or seven digits, so a bone's matrix is a rotation only
// within that rounding. Under a hundredfold armature object, with bones that reach far, the
// joints must still sit at the product of the document's own matrices: the rounding must not
// be carried, times the scale, into the translations below.
TEST_F(ExtendedScene, RoundedRotationsUnderAScaledArmatureKeepTheWorldPositions) {
  const std::string bone = "0.9449893 0 0.3271008 0.4522636 0 0.9999998 0 0.0000007 -0.3271006 0 0.9449894 -0.0951885 0 0 0 1";
  const Matrix local{0.9449893, 0, 0.3271008, 0.4522636, 0, 0.9999998, 0, 0.0000007, -0.3271006, 0, 0.9449894, -0.0951885,
                     0, 0, 0, 1};
  std::string chain;
  for (int j = 4; j >= 1; --j) {
    const std::string id = "B" + std::to_string(j);
    chain = Node(id, "JOINT", "<matrix sid=\"transform\">" + bone + "</matrix>" + chain, id);
  }
  const std::string armature =
      "<matrix sid=\"transform\">100 0 0 -4.023999 0 3.71403e-5 99.99998 0 0 -99.99998 3.71403e-5 -307.1353 0 0 0 1</matrix>";
  ASSERT_EQ(Extended(Collada(Scene(Node("Armature", "NODE", armature + chain)))).result, 0);
  const std::map<std::string, Matrix> world = WorldPlacements(parser->GetSkeletonDescription());
  Matrix expected{100, 0, 0, -4.023999, 0, 3.71403e-5, 99.99998, 0, 0, -99.99998, 3.71403e-5, -307.1353, 0, 0, 0, 1};
  for (int j = 1; j <= 4; ++j) {
    expected = Product(expected, local);
    const std::string id = "B" + std::to_string(j);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(Position(world.at(id))[c], expected[4 * c + 3], 1e-9) << id << ", coordinate " << c;
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, EveryTransformationElementInDocumentOrder) {
  // Each node holds the elements in the order given; its world transform is their product in
  // that order, computed here independently.
  struct Case {
    const char* name;
    std::string elements;
    Matrix expected;
  } cases[] = {
      {"translate then rotate (degrees)", "<translate>1 2 3</translate><rotate>1 0 0 90</rotate>",
       Product(Translation(1, 2, 3), Rotation(0, kPi / 2, 0, 0, 0))},
      {"rotate then translate", "<rotate>0 1 0 -30</rotate><translate>1 0 0</translate>",
       Product(Rotation(1, -kPi / 6, 0, 0, 0), Translation(1, 0, 0))},
      {"an axis that is not of unit length", "<rotate>0 0 5 45</rotate>", Rotation(2, kPi / 4, 0, 0, 0)},
      {"lookat: from (0 0 5) at the origin, Y up (a camera at z = 5 looking down -Z)",
       "<lookat>0 0 5 0 0 0 0 1 0</lookat>", Translation(0, 0, 5)},
      {"lookat: from (5 0 0) at the origin, Z up", "<lookat>5 0 0 0 0 0 0 0 1</lookat>",
       Matrix{0, 0, 1, 5, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
      {"matrix then translate", "<matrix>0 -1 0 4 1 0 0 0 0 0 1 0 0 0 0 1</matrix><translate>1 0 0</translate>",
       Matrix{0, -1, 0, 4, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    ASSERT_EQ(Extended(Collada(Scene(Node("J", "JOINT", c.elements)))).result, 0);
    EXPECT_LT(MaxDifference(WorldPlacements(parser->GetSkeletonDescription()).at("J"), c.expected), 1e-12);
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, SkewAndNonUniformScaleKeepTheWorldPositions) {
  // A skew of 45 degrees along X in proportion to Y, and a non-uniform scale, above a joint one
  // unit up Y: the child's world position is the document's exactly; its rotation is only the
  // nearest rotation (the placements are rigid).
  struct Case {
    const char* name;
    std::string elements;
    std::vector<double> childPosition;
  } cases[] = {
      {"skew", "<skew>45 0 1 0 1 0 0</skew>", {1, 1, 0}},
      {"non-uniform scale", "<scale>1 3 1</scale>", {0, 3, 0}},
      {"scale of a rotated frame", "<rotate>0 0 1 90</rotate><scale>2 1 1</scale>", {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const std::string body = Scene(Node("Root", "JOINT", c.elements + Node("Tip", "JOINT", "<translate>0 1 0</translate>")));
    ASSERT_EQ(Extended(Collada(body)).result, 0);
    const std::map<std::string, Matrix> world = WorldPlacements(parser->GetSkeletonDescription());
    const std::vector<double> p = Position(world.at("Tip"));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[static_cast<size_t>(i)], c.childPosition[static_cast<size_t>(i)], 1e-12);
    // Each placement stays a rotation.
    const Matrix& r = world.at("Root");
    const double det = r[0] * (r[5] * r[10] - r[6] * r[9]) - r[1] * (r[4] * r[10] - r[6] * r[8]) +
                       r[2] * (r[4] * r[9] - r[5] * r[8]);
    EXPECT_NEAR(det, 1.0, 1e-12);
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, SeveralTopLevelJointsHangUnderTheScenesRoot) {
  const std::string body = Scene(Node("Rig1", "NODE", "<translate>1 0 0</translate>" + Node("A", "JOINT", Node("A2", "JOINT"))) +
                                 Node("B", "JOINT", "<translate>0 2 0</translate>"));
  ASSERT_EQ(Extended(Collada(body)).result, 0);
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  EXPECT_EQ(JointList(d), (std::vector<std::string>{"Scene##invizible", "A<Scene##invizible", "A2<A", "B<Scene##invizible"}));
  // The scene's root is where the world is; the joints under it are the roots of their chains.
  EXPECT_TRUE(d->GetJoint(1)->IsChainRoot());
  EXPECT_TRUE(d->GetJoint(3)->IsChainRoot());
  EXPECT_FALSE(d->GetJoint(2)->IsChainRoot());
  const std::map<std::string, Matrix> world = WorldPlacements(d);
  EXPECT_EQ(Position(world.at("A")), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(Position(world.at("B")), (std::vector<double>{0, 2, 0}));
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, BlendersRepeatedArmatureIsReadOnce) {
  const std::string rig = Node("Armature", "NODE", "<scale>2 2 2</scale>" + Node("Bone", "JOINT", Node("Tip", "JOINT"), "Bone"));
  // The same subtree again (as Blender writes it beside an unparented skinned mesh): skipped.
  ParseRun run = Extended(Collada(Scene(rig + Node("Mesh", "NODE") + rig)));
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(JointList(parser->GetSkeletonDescription()), (std::vector<std::string>{"Bone", "Tip<Bone"}));
  EXPECT_NE(run.console.find("Skipping node Armature"), std::string::npos) << run.console;

  // A node that takes a used id but differs is no copy: two joints of one id fail as in the
  // default import.
  DestroyParser();
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  const std::string other = Node("Armature2", "NODE", Node("Bone", "JOINT", "<translate>0 1 0</translate>" + Node("Tip2", "JOINT"), "Bone2"));
  run = Extended(Collada(Scene(rig + other)));
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, (std::vector<int>{2024, 2023, 2002, 293}));
  EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, ADefaultDocumentGivesTheSameSkeletonInBothModes) {
  const std::string body =
      Scene(Node("Root", "JOINT",
                 "<matrix>0.36 -0.48 0.8 1.5 0.8 0.6 0 -2 -0.48 0.64 0.6 0.25 0 0 0 1</matrix>" +
                     Node("Arm", "JOINT", "<matrix>1 0 0 0.1 0 0 -1 0.2 0 1 0 0.3 0 0 0 1</matrix>", "arm")));
  ASSERT_EQ(ParseText(Collada(body)).result, 0);
  std::vector<KEPCDSTransformation> expected;
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  for (int j = 0; j < d->GetNbJoints(); ++j) {
    expected.emplace_back();
    d->GetJoint(j)->GetMOSkeletonJointDescriptionImpl()->GetPlacement(expected.back());
  }
  DestroyParser();
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  ASSERT_EQ(Extended(Collada(body)).result, 0);
  d = parser->GetSkeletonDescription();
  ASSERT_EQ(d->GetNbJoints(), 2);
  for (int j = 0; j < 2; ++j) {
    KEPCDSTransformation t;
    d->GetJoint(j)->GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(t.GetVector()[r], expected[static_cast<size_t>(j)].GetVector()[r]);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(t.GetMatrix()(r, c), expected[static_cast<size_t>(j)].GetMatrix()(r, c));
    }
  }
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, LaterDocumentsAreReadAgainstTheFirstSkeleton) {
  const std::string first = Scene(Node("Armature", "NODE", Node("Hip", "JOINT", Node("Knee", "JOINT"))));
  ASSERT_EQ(Extended(Collada(first), "a").result, 0);
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  // The second document has one joint more, which the skeleton does not have: left out.
  const std::string second = Scene(Node("Hip", "JOINT", Node("Knee", "JOINT", Node("Toe", "JOINT"))));
  const ParseRun run = Extended(Collada(second), "b");
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetSkeletonDescription(), d);
  EXPECT_EQ(JointList(d), (std::vector<std::string>{"Hip", "Knee<Hip"}));
  EXPECT_NE(run.console.find("Skipping joint Toe"), std::string::npos) << run.console;
  ExpectCleanTeardown();
}

TEST_F(ExtendedScene, FailuresOfTheStep) {
  std::string deep;
  // Joints: plain nodes may nest deeper (test_extended_hostile.cpp).
  for (int i = 0; i < 2001; ++i) deep += "<node id=\"n" + std::to_string(i) + "\" type=\"JOINT\">";
  for (int i = 0; i < 2001; ++i) deep += "</node>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<int> lines;
  } cases[] = {
      {"a translate of two numbers", Scene(Node("J", "JOINT", "<translate>1 2</translate>")), {2013, 2011, 2001, 293}},
      {"a rotate that is not numbers", Scene(Node("J", "JOINT", "<rotate>0 0 1 x</rotate>")), {2012, 2011, 2001, 293}},
      {"joints deeper than 2,000 levels", Scene(deep), {2010, 2001, 293}},
      {"two joints of one sid", Scene(Node("A", "JOINT", "", "s") + Node("B", "JOINT", "", "s")), {2025, 2023, 2002, 293}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const ParseRun run = Extended(Collada(c.body));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.lines, c.lines) << run.errors;
    EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
  }
  ExpectCleanTeardown();
}

}  // namespace
