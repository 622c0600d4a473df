// Linear blend skinning as render --deform does it (tools/KEPMOToolPose): a small skinned
// document is imported, its mesh deformed by the container's skin layer and bind-pose skeleton
// at each frame, and every vertex compared with COLLADA's skinning formula worked out here from
// the document's own matrices:
//     v' = sum over influences of  weight · joint world (at the frame) · inverse bind · bind shape · v.
// The bind shape matrix is a rotation and a translation, so that using it twice, or not at all,
// or in the wrong order, shows.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "KEPMOToolPose.h"
#include "RigidMatrix.h"
#include "TestSupport.h"

namespace {

using kepmo_tool::JointWorlds;
using kepmo_tool::SkinDeformer;

// ---- 4x4 matrices, row-major as COLLADA writes them ------------------------------------------

using M4 = kepmo_test::Matrix;
using kepmo_test::Product;

std::array<double, 3> Apply(const M4& m, const std::array<double, 3>& p) {
  std::array<double, 3> r{};
  for (int i = 0; i < 3; ++i) r[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3];
  return r;
}

M4 Translate(double x, double y, double z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}; }

std::string Text(const M4& m) {
  std::string s;
  char buf[32];
  for (double v : m) {
    std::snprintf(buf, sizeof buf, "%.17g ", v);
    s += buf;
  }
  return s;
}

// ---- The document ------------------------------------------------------------------------------

// Two joints: J0 (sid s0), and J1 (sid s1) under it. Bound where J0 stands 0.2 up Z and J1 3
// above it; the rest posture (the nodes' matrices) is elsewhere, so that the bind pose comes
// from the skin and not from the skeleton.
const M4 kBindShape = {0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 1};  // 90° about Z, moved
const M4 kBindWorld[2] = {Translate(0, 0, 0.2), Translate(0, 3, 0.2)};
const M4 kInverseBind[2] = {Translate(0, 0, -0.2), Translate(0, -3, -0.2)};

// Per frame, each joint's placement relative to its parent.
const M4 kFrames[3][2] = {
    // 0: the bind pose.
    {Translate(0, 0, 0.2), Translate(0, 3, 0)},
    // 1: J0 turned 90° about Z and moved; J1 carried along.
    {{0, -1, 0, 5, 1, 0, 0, 0, 0, 0, 1, 0.2, 0, 0, 0, 1}, Translate(0, 3, 0)},
    // 2: J0 at its bind place; J1 turned about X (cos 0.8, sin 0.6).
    {Translate(0, 0, 0.2), {1, 0, 0, 0, 0, 0.8, -0.6, 3, 0, 0.6, 0.8, 0, 0, 0, 0, 1}},
};

struct Position {
  std::array<double, 3> p;
  std::vector<std::pair<int, double>> influences;  // joint, weight
};
// Positions of the geometry (before the bind shape) and their weights.
const std::vector<Position> kPositions = {
    {{0.3, -0.2, 0.1}, {{0, 1.0}}},               // all J0
    {{0.4, 2.9, -0.3}, {{1, 1.0}}},               // all J1
    {{-0.5, 1.5, 0.2}, {{0, 0.5}, {1, 0.5}}},     // halfway
    {{0.1, 2.2, 0.7}, {{0, 0.25}, {1, 0.75}}},    // mostly J1
    {{0.0, 0.0, 1.0}, {}},                        // no weight at all
    {{1.0, 1.0, 1.0}, {{1, 0.5}}},                // weights adding up to 0.5
};

std::string Animation(int joint) {
  const std::string id = "J" + std::to_string(joint);
  std::string matrices;
  for (const auto& frame : kFrames) matrices += Text(frame[joint]);
  return "<animation id=\"" + id + "-anim\">"
         "<source id=\"" + id + "-in\"><float_array id=\"" + id + "-in-a\" count=\"3\">0 1 2</float_array>"
         "<technique_common><accessor source=\"#" + id + "-in-a\" count=\"3\" stride=\"1\">"
         "<param name=\"TIME\" type=\"float\"/></accessor></technique_common></source>"
         "<source id=\"" + id + "-out\"><float_array id=\"" + id + "-out-a\" count=\"48\">" + matrices +
         "</float_array><technique_common><accessor source=\"#" + id + "-out-a\" count=\"3\" stride=\"16\">"
         "<param name=\"TRANSFORM\" type=\"float4x4\"/></accessor></technique_common></source>"
         "<sampler id=\"" + id + "-smp\"><input semantic=\"INPUT\" source=\"#" + id + "-in\"/>"
         "<input semantic=\"OUTPUT\" source=\"#" + id + "-out\"/></sampler>"
         "<channel source=\"#" + id + "-smp\" target=\"" + id + "/transform\"/></animation>";
}

std::string SkinnedDocument() {
  std::string positions, weights = "1 0.5 0.25 0.75", vcount, v;
  for (const Position& p : kPositions) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g ", p.p[0], p.p[1], p.p[2]);
    positions += buf;
    vcount += std::to_string(p.influences.size()) + " ";
    for (const auto& influence : p.influences) {
      const int weightIndex = influence.second == 1.0 ? 0 : influence.second == 0.5 ? 1 : influence.second == 0.25 ? 2 : 3;
      v += std::to_string(influence.first) + " " + std::to_string(weightIndex) + " ";
    }
  }
  const std::string n = std::to_string(kPositions.size());
  return kepmo_test::Collada(
      "<asset><up_axis>Z_UP</up_axis></asset>"
      "<library_animations>" + Animation(0) + Animation(1) + "</library_animations>"
      "<library_geometries><geometry id=\"Geo\"><mesh>"
      "<source id=\"Geo-p\"><float_array id=\"Geo-p-a\" count=\"" + std::to_string(3 * kPositions.size()) + "\">" +
      positions + "</float_array><technique_common><accessor source=\"#Geo-p-a\" count=\"" + n +
      "\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
      "<param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
      "<vertices id=\"Geo-v\"><input semantic=\"POSITION\" source=\"#Geo-p\"/></vertices>"
      "<triangles count=\"3\"><input semantic=\"VERTEX\" source=\"#Geo-v\" offset=\"0\"/>"
      "<p>0 1 2 0 2 3 3 4 5</p></triangles></mesh></geometry></library_geometries>"
      "<library_controllers><controller id=\"Skin\"><skin source=\"#Geo\">"
      "<bind_shape_matrix>" + Text(kBindShape) + "</bind_shape_matrix>"
      "<source id=\"Skin-j\"><Name_array id=\"Skin-j-a\" count=\"2\">s0 s1</Name_array></source>"
      "<source id=\"Skin-ib\"><float_array id=\"Skin-ib-a\" count=\"32\">" + Text(kInverseBind[0]) +
      Text(kInverseBind[1]) + "</float_array></source>"
      "<source id=\"Skin-w\"><float_array id=\"Skin-w-a\" count=\"4\">" + weights + "</float_array></source>"
      "<joints><input semantic=\"JOINT\" source=\"#Skin-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#Skin-ib\"/>"
      "</joints><vertex_weights count=\"" + n + "\"><input semantic=\"JOINT\" source=\"#Skin-j\" offset=\"0\"/>"
      "<input semantic=\"WEIGHT\" source=\"#Skin-w\" offset=\"1\"/><vcount>" + vcount + "</vcount><v>" + v +
      "</v></vertex_weights></skin></controller></library_controllers>"
      "<library_visual_scenes><visual_scene id=\"S\">"
      "<node id=\"J0\" sid=\"s0\" type=\"JOINT\"><matrix>" + Text(Translate(0, 0, 0)) + "</matrix>"
      "<node id=\"J1\" sid=\"s1\" type=\"JOINT\"><matrix>" + Text(Translate(0, 2, 0)) + "</matrix></node>"
      "</node></visual_scene></library_visual_scenes>");
}

// COLLADA's formula for position p at frame f: the weighted sum, weights as given.
std::array<double, 3> Expected(const Position& p, int frame) {
  const M4 world[2] = {kFrames[frame][0], Product(kFrames[frame][0], kFrames[frame][1])};
  std::array<double, 3> sum{};
  for (const auto& influence : p.influences) {
    const std::array<double, 3> q = Apply(Product(world[influence.first], Product(kInverseBind[influence.first], kBindShape)), p.p);
    for (int c = 0; c < 3; ++c) sum[c] += influence.second * q[c];
  }
  return sum;
}

// The document imported, its mesh and what deforming it takes. Each mesh vertex knows the
// COLLADA position it was made from (through the vertex mapping when there is one). The
// parameter: texture coordinates generated (one mesh vertex per triangle corner, with a vertex
// mapping) or not (one vertex per position).
class DeformFixture : public kepmo_test::ParserFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Import(GetParam())); }
  void TearDown() override { ExpectCleanTeardown(); }

  void Import(bool texCoords) {
    parser->SetGenerateTexCoords(texCoords ? 1 : 0);
    const kepmo_test::ParseRun run = ParseText(SkinnedDocument());
    ASSERT_EQ(run.result, 0) << run.errors;
    motion = parser->GetMotionFromFileId("doc");
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), 3);
    description = motion->GetSkeletonDescription();
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId("doc");
    ASSERT_NE(skin, nullptr);
    const int index = skin->GetSkinIndex("Geo");
    ASSERT_GE(index, 0);
    mesh = kepmo_tool::MeshOfBody(skin->GetMesh(index, 0));
    layer = skin->GetSkinLayer(index);
    bindPose = skin->GetSkeletons()[index];
    ASSERT_TRUE(mesh && layer && bindPose);
    const int n = mesh->GetNbVertices();
    positions.clear();
    for (int v = 1; v <= n; ++v) {
      const double* p = mesh->GetPosition(v);
      positions.emplace_back(p[0], p[1], p[2]);
    }
    positionOf.assign(static_cast<size_t>(n), -1);
    if (const KEPRawCollint* mapping = skin->GetVertexMapping(index)) {
      for (size_t p = 0; p < kPositions.size(); ++p)
        for (int r = 1; r <= mapping[p].Size(); ++r) positionOf[static_cast<size_t>(mapping[p][r] - 1)] = static_cast<int>(p);
    } else {
      ASSERT_EQ(static_cast<size_t>(n), kPositions.size());
      for (int v = 0; v < n; ++v) positionOf[static_cast<size_t>(v)] = v;
    }
  }

  // Deforms at `frame`; every vertex made from a weighted position must be where the formula
  // puts it, the unweighted one must be left out.
  void ExpectFrame(int frame, const SkinDeformer& deformer) {
    std::vector<KEPCDS3Vector> deformed;
    std::vector<unsigned char> placed;
    deformer.Deform(kepmo_tool::MotionJointWorlds(*description, *motion, frame), positions, deformed, placed);
    ASSERT_EQ(deformed.size(), positions.size());
    for (size_t v = 0; v < positions.size(); ++v) {
      const int p = positionOf[v];
      ASSERT_GE(p, 0) << "vertex " << v + 1;
      SCOPED_TRACE("frame " + std::to_string(frame) + ", vertex " + std::to_string(v + 1) + " (position " +
                   std::to_string(p) + ")");
      const Position& position = kPositions[static_cast<size_t>(p)];
      if (position.influences.empty()) {
        EXPECT_FALSE(placed[v]);
        continue;
      }
      ASSERT_TRUE(placed[v]);
      const std::array<double, 3> expected = Expected(position, frame);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(deformed[v][c], expected[c], 1e-12) << "coordinate " << c;
    }
  }

  KEPMOBasicMotion* motion = nullptr;
  const KEPMOSkeletonDescription* description = nullptr;
  KEPIPolyMesh* mesh = nullptr;
  KEPPolySurfaceVertexSkinLayer* layer = nullptr;
  KEPMOSkeleton* bindPose = nullptr;
  std::vector<KEPCDS3Vector> positions;
  std::vector<int> positionOf;  // mesh vertex (0-based) -> COLLADA position
};

// Frame 0 is the bind pose: every vertex whose weights add up to 1 lands on its bind-shape
// position, the bind shape matrix applied once.
TEST_P(DeformFixture, BindPoseFrameGivesTheBindShapePositions) {
  {
    const SkinDeformer deformer(*layer, kepmo_tool::SkeletonJointWorlds(*description, *bindPose),
                                mesh->GetNbVertices());
    std::vector<KEPCDS3Vector> deformed;
    std::vector<unsigned char> placed;
    deformer.Deform(kepmo_tool::MotionJointWorlds(*description, *motion, 0), positions, deformed, placed);
    for (size_t v = 0; v < positions.size(); ++v) {
      const Position& position = kPositions[static_cast<size_t>(positionOf[v])];
      double weight = 0;
      for (const auto& influence : position.influences) weight += influence.second;
      if (weight != 1.0) continue;
      const std::array<double, 3> bindShape = Apply(kBindShape, position.p);
      ASSERT_TRUE(placed[v]);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(deformed[v][c], bindShape[c], 1e-12) << "vertex " << v + 1;
    }
    // The bind-pose skeleton is where the skin was bound, carried into the mesh's coordinates:
    // its worlds are inverse(bind shape) times the bind worlds (here the rest posture differs).
    const JointWorlds bind = kepmo_tool::SkeletonJointWorlds(*description, *bindPose);
    for (int j = 0; j < 2; ++j) {
      const M4 world = kBindWorld[j];
      const std::array<double, 3> origin = Apply(kBindShape, {bind.transforms[static_cast<size_t>(j)].GetVector()[0],
                                                              bind.transforms[static_cast<size_t>(j)].GetVector()[1],
                                                              bind.transforms[static_cast<size_t>(j)].GetVector()[2]});
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(origin[c], world[4 * c + 3], 1e-12) << "joint " << j;
    }
  }
}

// Every frame, every vertex: a vertex weighted fully to one joint moves rigidly with it, split
// weights give the blend of the two rigid motions, weights that do not add up to 1 are used as
// they are, and a vertex without weights is not placed.
TEST_P(DeformFixture, VerticesFollowTheirJointsByTheirWeights) {
  {
    const SkinDeformer deformer(*layer, kepmo_tool::SkeletonJointWorlds(*description, *bindPose),
                                mesh->GetNbVertices());
    for (int frame = 0; frame < 3; ++frame) ExpectFrame(frame, deformer);

    // Counted per mesh vertex: the corners made from the unweighted and the half-weighted
    // positions.
    int unweighted = 0, unnormalised = 0;
    for (int p : positionOf) {
      unweighted += p == 4;
      unnormalised += p == 5;
    }
    EXPECT_EQ(deformer.UnweightedVertices(), unweighted);
    EXPECT_EQ(deformer.UnnormalisedVertices(), unnormalised);
    EXPECT_GT(unweighted, 0);
  }
}

// A joint without a finite world transformation in the posture leaves the vertices it moves
// unplaced, and only those.
TEST_P(DeformFixture, VerticesOfAJointWithoutAPlaceAreLeftOut) {
  const SkinDeformer deformer(*layer, kepmo_tool::SkeletonJointWorlds(*description, *bindPose),
                              mesh->GetNbVertices());
  JointWorlds posture = kepmo_tool::MotionJointWorlds(*description, *motion, 1);
  posture.known[1] = 0;
  std::vector<KEPCDS3Vector> deformed;
  std::vector<unsigned char> placed;
  deformer.Deform(posture, positions, deformed, placed);
  // Only the vertices made from the position weighted to J0 alone keep a place.
  for (size_t v = 0; v < positions.size(); ++v) {
    EXPECT_EQ(placed[v] != 0, positionOf[v] == 0) << "vertex " << v + 1;
    if (positionOf[v] != 0) continue;
    const std::array<double, 3> expected = Expected(kPositions[0], 1);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(deformed[v][c], expected[c], 1e-12);
  }
}

// Deforming some vertices (as diff does, one per kind) gives for each exactly what deforming
// them all gives, in the order asked, placed or not alike; vertices made from one position have
// the same influences, those of other positions do not.
TEST_P(DeformFixture, SomeVerticesDeformAsAllDo) {
  const SkinDeformer deformer(*layer, kepmo_tool::SkeletonJointWorlds(*description, *bindPose), mesh->GetNbVertices());
  const JointWorlds posture = kepmo_tool::MotionJointWorlds(*description, *motion, 2);
  std::vector<KEPCDS3Vector> all, some;
  std::vector<unsigned char> placedAll, placedSome;
  deformer.Deform(posture, positions, all, placedAll);
  std::vector<int> asked;
  for (int v = static_cast<int>(positions.size()) - 1; v >= 0; v -= 2) asked.push_back(v);
  asked.push_back(-1);  // no such vertex: left unplaced
  deformer.DeformVertices(posture, positions, asked, some, placedSome);
  ASSERT_EQ(some.size(), asked.size());
  for (size_t i = 0; i + 1 < asked.size(); ++i) {
    const size_t v = static_cast<size_t>(asked[i]);
    EXPECT_EQ(placedSome[i], placedAll[v]) << "vertex " << v + 1;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(some[i][c], all[v][c]) << "vertex " << v + 1;
  }
  EXPECT_FALSE(placedSome.back());
  for (size_t v = 0; v < positions.size(); ++v)
    for (size_t w = 0; w < positions.size(); ++w)
      EXPECT_EQ(deformer.SameInfluences(static_cast<int>(v), static_cast<int>(w)), positionOf[v] == positionOf[w] ||
                    kPositions[static_cast<size_t>(positionOf[v])].influences == kPositions[static_cast<size_t>(positionOf[w])].influences)
          << v + 1 << " " << w + 1;
}

INSTANTIATE_TEST_SUITE_P(MeshVertices, DeformFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnePerCorner" : "OnePerPosition");
                         });

}  // namespace
