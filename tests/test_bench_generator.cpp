// The benchmark document generator: a generated document holds what the generator announces,
// in the layout the import reads, and the import reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RigidMatrix.h"
#include "TestSupport.h"
#include "bench/BenchDocument.h"

namespace {

using kepmo_bench::DocumentCounts;
using kepmo_bench::DocumentOptions;

// Reads documents through the host XML layer, as the import does.
class Dom {
 public:
  // A null document leaves ok false and collada null. ok says only that a document was loaded, so
  // a test must check collada separately to know that the COLLADA root was found.
  explicit Dom(const std::string& path) : document(kepmo_test::LoadDocument(path)) {
    ok = !document.IsNull();
    if (ok) collada = Child(document, "COLLADA");
  }

  // index counts from 0 among the children of that name. A child that isn't there must come back
  // as a null node: Children ends its loop on that, and the mesh test uses it to show a primitive
  // is absent.
  KEPIDOMNode_var Child(const KEPIDOMNode_var& node, const char* name, int index = 0) {
    return utils.FindNode(node, name, index, 0, nullptr);
  }
  // Follows a path of first children.
  KEPIDOMNode_var Path(KEPIDOMNode_var node, std::initializer_list<const char*> names) {
    // Each step takes child 0 of its name, and an empty list returns the node itself. The walk
    // does not stop at a missing step, so a null node is handed to the next lookup.
    for (const char* name : names) node = Child(node, name);
    return node;
  }
  std::vector<KEPIDOMNode_var> Children(const KEPIDOMNode_var& node, const char* name) {
    std::vector<KEPIDOMNode_var> all;
    // The loop has no upper bound; the first null child ends it, so a node without such children
    // gives an empty vector.
    for (int i = 0;; ++i) {
      KEPIDOMNode_var child = Child(node, name, i);
      if (child.IsNull()) return all;
      all.push_back(child);
    }
  }
  std::string Attribute(const KEPIDOMNode_var& node, const char* name) {
    KEPUnicodeString text;
    utils.GetNodeAttribute(node, name, text);
    return text.ConvertToChar();
  }
  int IntAttribute(const KEPIDOMNode_var& node, const char* name) {
    // Starts at -1, a value no element count can have. The check is EXPECT rather than ASSERT
    // because gtest's fatal assertions can only be used in functions returning void.
    int value = -1;
    EXPECT_TRUE(utils.GetNodeIntAttribute(node, name, value)) << name;
    return value;
  }
  std::string Text(const KEPIDOMNode_var& node) {
    KEPUnicodeString text;
    EXPECT_TRUE(utils.GetNodeText(node, text));
    return text.ConvertToChar();
  }
  std::vector<double> Doubles(const KEPIDOMNode_var& node) {
    const std::string text = Text(node);
    // The tokens are counted first so that the buffer has exactly the size the parser may fill.
    const int n = KEPMOXMLParserUtils::CountTokens(text.data(), text.size());
    std::vector<double> values(static_cast<size_t>(n));
    // Starting at -1 makes the comparison with n fail if the parser never sets it, even for an
    // empty text where n is 0.
    int found = -1;
    EXPECT_TRUE(KEPMOXMLParserUtils::ParseDoubleArray(text.data(), text.size(), values.data(), n,
                                                      found));
    EXPECT_EQ(found, n);
    return values;
  }
  std::vector<int> Ints(const KEPIDOMNode_var& node) {
    std::vector<int> values;
    for (const std::string& token : Tokens(node)) {
      int value = 0;
      EXPECT_TRUE(KEPMOXMLParserUtils::ConvertInt(token.data(), token.data() + token.size(), value))
          << token;
      // A token that fails to convert still takes its place, so the result has one value per token
      // and later indices stay aligned.
      values.push_back(value);
    }
    return values;
  }
  std::vector<std::string> Tokens(const KEPIDOMNode_var& node) {
    KEPListValKEPUnicodeString list;
    KEPMOXMLParserUtils::Tokenize(KEPUnicodeString(Text(node).c_str()), ' ', list);
    std::vector<std::string> tokens;
    // The list is indexed from 1 to Size() inclusive, while the vector it fills starts at 0.
    for (int i = 1; i <= list.Size(); ++i) tokens.push_back(list[i].ConvertToChar());
    return tokens;
  }
  // The source element whose id is the reference of the container's input of that semantic.
  KEPIDOMNode_var Source(const KEPIDOMNode_var& parent, const char* container,
                         const char* semantic) {
    // Follows the reference in two steps: the input with the wanted semantic gives "#x", then the
    // parent's direct source children are searched for the id "x". Without a match the result is a
    // null node.
    KEPIDOMNode_var input;
    utils.FindChildWithAttribute(Child(parent, container), "input", "semantic", semantic, input);
    const std::string ref = Attribute(input, "source");
    for (const KEPIDOMNode_var& source : Children(parent, "source"))
      if ("#" + Attribute(source, "id") == ref) return source;
    return KEPIDOMNode_var();
  }

  bool ok = false;
  KEPMOXMLParserUtils utils;
  KEPIDOMDocument_var document;
  KEPIDOMNode_var collada;
};

using kepmo_test::Matrix;
using kepmo_test::Product;

// Both names are kept because the document uses both: animation channels target a joint by id,
// while the skin's Name_array lists sids.
struct Joint {
  std::string id;
  std::string sid;
  Matrix world;
};

// The JOINT hierarchy under a node, depth first, with each joint's world transformation.
void CollectJoints(Dom& dom, const KEPIDOMNode_var& node, const Matrix& parentWorld,
                   std::vector<Joint>& joints) {
  for (const KEPIDOMNode_var& child : dom.Children(node, "node")) {
    // Skipping a node skips its whole subtree, so a JOINT below a node of another type is not
    // collected. This also keeps the skinned body's node out of the list.
    if (dom.Attribute(child, "type") != "JOINT") continue;
    const std::vector<KEPIDOMNode_var> matrices = dom.Children(child, "matrix");
    // A fatal failure returns from this call only. The calls above it go on with their remaining
    // children, and the joint is left out of the list.
    ASSERT_EQ(matrices.size(), 1u);
    const Matrix local = dom.Doubles(matrices[0]);
    ASSERT_EQ(local.size(), 16u);
    // Parent on the left, local on the right: matrices are row-major with the translation in
    // elements 3, 7 and 11, so a point goes through the local transformation first.
    const Matrix world = Product(parentWorld, local);
    // The joint is added before its children, so parents precede them. The recursion is given the
    // local world, not the stored element, because growing the vector may move its elements.
    joints.push_back({dom.Attribute(child, "id"), dom.Attribute(child, "sid"), world});
    CollectJoints(dom, child, world, joints);
  }
}

// The triangles a primitive lists, as index groups of three ints per corner; a polylist is
// triangulated the way the import does it (a quadrilateral c0 c1 c2 c3 gives c0 c1 c3 and
// c3 c1 c2).
std::vector<int> TriangleCorners(Dom& dom, const KEPIDOMNode_var& primitive, bool polylist) {
  const std::vector<int> p = dom.Ints(dom.Child(primitive, "p"));
  // A triangles element already lists three corners per triangle, so its indices are returned
  // unchanged.
  if (!polylist) return p;
  std::vector<int> corners;
  size_t corner = 0;
  // Copies the three indices of corner c, those at 3c to 3c + 2 in p.
  auto put = [&](size_t c) { corners.insert(corners.end(), &p[3 * c], &p[3 * c] + 3); };
  for (int n : dom.Ints(dom.Child(primitive, "vcount"))) {
    EXPECT_TRUE(n == 3 || n == 4) << n;
    EXPECT_LE(3 * (corner + n), p.size());
    // The expectation above records a failure but does not stop, so this break keeps put from
    // reading past the end of p. With corner 12 and n 3, for instance, p must hold at least 45
    // ints.
    if (3 * (corner + n) > p.size()) break;
    // The order is relative to the polygon's first corner: a quadrilateral starting at corner 4
    // gives corners 4 5 7 and 7 5 6.
    const std::vector<size_t> order =
        n == 3 ? std::vector<size_t>{0, 1, 2} : std::vector<size_t>{0, 1, 3, 3, 1, 2};
    for (size_t k : order) put(corner + k);
    corner += static_cast<size_t>(n);
  }
  // The polygons must use up p exactly; indices left over after the last vcount entry fail here.
  EXPECT_EQ(3 * corner, p.size());
  return corners;
}

struct Written {
  DocumentCounts counts;
  std::string path;
};

// The document is generated in memory and then put in a temporary file, because both Dom and the
// import read from a path. The announced byte count is checked on each call.
Written Write(const DocumentOptions& options) {
  std::string text;
  Written w;
  w.counts = kepmo_bench::WriteDocument(options, text);
  EXPECT_EQ(w.counts.bytes, text.size());
  w.path = kepmo_test::WriteTempFile(text);
  return w;
}

// Only the form depends on the parameter and the other options are equal, so the two variants can
// be compared triangle by triangle.
DocumentOptions Tiny(bool polylist) {
  DocumentOptions o;
  o.joints = 13;  // the root and two chains, the second one short
  o.keys = 4;
  o.triangles = 7;  // odd: the last grid cell holds a single triangle
  o.polylist = polylist;
  return o;
}

// The parameter is true for a polylist and false for a triangles element.
class BenchGenerator : public ::testing::TestWithParam<bool> {};

// The skeleton is read first because the later sections are checked against it: animation targets
// against the ids, inverse bind matrices against the sids and world transformations.
TEST_P(BenchGenerator, DocumentHoldsTheAnnouncedCountsAndConsistentValues) {
  const bool polylist = GetParam();
  const Written w = Write(Tiny(polylist));
  const DocumentCounts& c = w.counts;
  EXPECT_EQ(c.joints, 13);
  EXPECT_EQ(c.keys, 4);
  EXPECT_EQ(c.triangles, 7);
  // Seven triangles in four polygons means three quadrilaterals and one triangle: 3 * 2 + 1 = 7.
  EXPECT_EQ(c.polygons, polylist ? 4 : 7);
  Dom dom(w.path);
  ASSERT_TRUE(dom.ok);
  ASSERT_FALSE(dom.collada.IsNull());

  // Skeleton: one top-level JOINT hierarchy with distinct ids and sids.
  const KEPIDOMNode_var scene = dom.Path(dom.collada, {"library_visual_scenes", "visual_scene"});
  std::vector<Joint> joints;
  CollectJoints(dom, scene, kepmo_test::kIdentityMatrix, joints);
  ASSERT_EQ(static_cast<int>(joints.size()), c.joints);
  // The maps point into joints, so that vector must not change from here on. A repeated id or sid
  // would overwrite its entry and make the map smaller than the vector.
  std::map<std::string, const Joint*> byId, bySid;
  for (const Joint& j : joints) byId[j.id] = &j, bySid[j.sid] = &j;
  EXPECT_EQ(byId.size(), joints.size());
  EXPECT_EQ(bySid.size(), joints.size());
  EXPECT_EQ(dom.Children(scene, "node").size(), 2u);  // the skeleton and the skinned body

  // Animations: one per joint, keys matrices each, targeting "<id>/transform".
  const std::vector<KEPIDOMNode_var> animations =
      dom.Children(dom.Child(dom.collada, "library_animations"), "animation");
  ASSERT_EQ(static_cast<int>(animations.size()), c.joints);
  // With as many animations as joints and each target a known id, a set as large as the joint list
  // means that every joint is animated exactly once.
  std::set<std::string> animated;
  for (const KEPIDOMNode_var& a : animations) {
    const KEPIDOMNode_var input = dom.Source(a, "sampler", "INPUT");
    EXPECT_EQ(dom.IntAttribute(dom.Path(input, {"technique_common", "accessor"}), "count"), c.keys);
    EXPECT_EQ(static_cast<int>(dom.Doubles(dom.Child(input, "float_array")).size()), c.keys);
    const KEPIDOMNode_var output = dom.Source(a, "sampler", "OUTPUT");
    const KEPIDOMNode_var array = dom.Child(output, "float_array");
    const std::vector<double> keys = dom.Doubles(array);
    EXPECT_EQ(static_cast<int>(keys.size()), 16 * c.keys);
    EXPECT_EQ(dom.IntAttribute(array, "count"), 16 * c.keys);
    // Elements 12 to 15 are the last row of a row-major matrix, 0 0 0 1 for an affine
    // transformation. The loop takes whole matrices only, since the size check above does not stop
    // the test.
    for (int k = 0; k + 16 <= static_cast<int>(keys.size()); k += 16)
      EXPECT_EQ(std::vector<double>(&keys[k + 12], &keys[k + 16]),
                (std::vector<double>{0, 0, 0, 1}));
    const std::string target = dom.Attribute(dom.Child(a, "channel"), "target");
    const size_t slash = target.find('/');
    ASSERT_NE(slash, std::string::npos) << target;
    EXPECT_EQ(target.substr(slash), "/transform");
    EXPECT_EQ(byId.count(target.substr(0, slash)), 1u) << target;
    animated.insert(target.substr(0, slash));
  }
  EXPECT_EQ(animated.size(), joints.size());

  // Mesh.
  const KEPIDOMNode_var geometry = dom.Path(dom.collada, {"library_geometries", "geometry"});
  const KEPIDOMNode_var mesh = dom.Child(geometry, "mesh");
  const KEPIDOMNode_var positions = dom.Source(mesh, "vertices", "POSITION");
  EXPECT_EQ(dom.IntAttribute(dom.Path(positions, {"technique_common", "accessor"}), "count"),
            c.positions);
  EXPECT_EQ(static_cast<int>(dom.Doubles(dom.Child(positions, "float_array")).size()),
            3 * c.positions);
  const char* primitiveName = polylist ? "polylist" : "triangles";
  EXPECT_TRUE(dom.Child(mesh, polylist ? "triangles" : "polylist").IsNull());
  const KEPIDOMNode_var primitive = dom.Child(mesh, primitiveName);
  EXPECT_EQ(dom.IntAttribute(primitive, "count"), c.polygons);
  // Comparing the whole map also rejects an additional semantic. TriangleCorners and the corner
  // checks below depend on this layout: position, normal and texture coordinate index, in steps of
  // three.
  std::map<std::string, std::string> offsets;
  for (const KEPIDOMNode_var& input : dom.Children(primitive, "input"))
    offsets[dom.Attribute(input, "semantic")] = dom.Attribute(input, "offset");
  EXPECT_EQ(offsets, (std::map<std::string, std::string>{
                         {"VERTEX", "0"}, {"NORMAL", "1"}, {"TEXCOORD", "2"}}));
  const KEPIDOMNode_var normals = dom.Source(mesh, primitiveName, "NORMAL");
  const int normalCount =
      dom.IntAttribute(dom.Path(normals, {"technique_common", "accessor"}), "count");
  EXPECT_EQ(static_cast<int>(dom.Doubles(dom.Child(normals, "float_array")).size()),
            3 * normalCount);
  const KEPIDOMNode_var uv = dom.Source(mesh, primitiveName, "TEXCOORD");
  EXPECT_EQ(static_cast<int>(dom.Doubles(dom.Child(uv, "float_array")).size()), 2 * c.positions);
  const std::vector<int> corners = TriangleCorners(dom, primitive, polylist);
  // Three corners of three indices make nine ints per triangle, 63 for seven. Fatal, because the
  // loop below reads nine at a time.
  ASSERT_EQ(static_cast<int>(corners.size()), 9 * c.triangles);
  for (size_t t = 0; t < corners.size(); t += 9) {
    // The position indices of the three corners, three ints apart. The check compares indices, not
    // coordinates.
    const int a = corners[t], b = corners[t + 3], d = corners[t + 6];
    EXPECT_TRUE(a != b && b != d && a != d) << "triangle " << t / 9 << " is degenerate";
    for (size_t k = t; k < t + 9; k += 3) {
      EXPECT_LT(corners[k], c.positions);
      EXPECT_LT(corners[k + 1], normalCount);
      EXPECT_EQ(corners[k + 2], corners[k]);  // texture coordinates follow the positions
    }
  }
  // Both forms describe the same triangles.
  const Written other = Write(Tiny(!polylist));
  Dom otherDom(other.path);
  const KEPIDOMNode_var otherPrimitive = otherDom.Path(
      otherDom.collada,
      {"library_geometries", "geometry", "mesh", polylist ? "triangles" : "polylist"});
  // Compared as ordered lists: the same triangles in another order, or starting from another
  // corner, would fail. The quadrilateral split in TriangleCorners therefore has to match the
  // order the triangles form is written in.
  EXPECT_EQ(TriangleCorners(otherDom, otherPrimitive, !polylist), corners);

  // Skin.
  const KEPIDOMNode_var skin = dom.Path(dom.collada, {"library_controllers", "controller", "skin"});
  EXPECT_EQ(dom.Attribute(skin, "source"), "#" + dom.Attribute(geometry, "id"));
  const std::vector<double> bindShape = dom.Doubles(dom.Child(skin, "bind_shape_matrix"));
  // With an identity bind shape, the inverse bind matrices can be checked below against the joints
  // alone.
  EXPECT_EQ(bindShape, kepmo_test::kIdentityMatrix);
  const KEPIDOMNode_var names = dom.Child(dom.Source(skin, "joints", "JOINT"), "Name_array");
  EXPECT_EQ(dom.IntAttribute(names, "count"), c.joints);
  const std::vector<std::string> sids = dom.Tokens(names);
  ASSERT_EQ(static_cast<int>(sids.size()), c.joints);
  const std::vector<double> inverseBinds =
      dom.Doubles(dom.Child(dom.Source(skin, "joints", "INV_BIND_MATRIX"), "float_array"));
  ASSERT_EQ(inverseBinds.size(), 16 * sids.size());
  // Each inverse bind matrix undoes its joint's rest pose in the hierarchy.
  for (size_t k = 0; k < sids.size(); ++k) {
    // Checked before the lookup because operator[] on a missing sid would insert a null pointer,
    // which is then dereferenced.
    ASSERT_EQ(bySid.count(sids[k]), 1u) << sids[k];
    const Matrix product =
        Product(Matrix(&inverseBinds[16 * k], &inverseBinds[16 * k + 16]), bySid[sids[k]]->world);
    // Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, where e % 5 is 0; the others must
    // be near zero.
    for (int e = 0; e < 16; ++e)
      EXPECT_NEAR(product[e], e % 5 == 0 ? 1.0 : 0.0, 2e-5) << sids[k] << " element " << e;
  }
  const KEPIDOMNode_var weights = dom.Child(skin, "vertex_weights");
  EXPECT_EQ(dom.IntAttribute(weights, "count"), c.positions);
  const std::vector<double> weightValues =
      dom.Doubles(dom.Child(dom.Source(skin, "vertex_weights", "WEIGHT"), "float_array"));
  EXPECT_EQ(static_cast<int>(weightValues.size()), c.influences);
  const std::vector<int> vcount = dom.Ints(dom.Child(weights, "vcount"));
  ASSERT_EQ(static_cast<int>(vcount.size()), c.positions);
  const std::vector<int> v = dom.Ints(dom.Child(weights, "v"));
  // Each influence is two ints, a joint index and then a weight index.
  ASSERT_EQ(static_cast<int>(v.size()), 2 * c.influences);
  // Runs on across all positions and is never reset, because v is one flat list. If the first two
  // vcount entries were 2 and 3, the second position would own pairs 2 to 4, ints 4 to 9 of v.
  size_t pair = 0;
  for (int n : vcount) {
    EXPECT_TRUE(n >= 1 && n <= 4) << n;
    double sum = 0;
    // The second condition keeps the reads inside v when vcount asks for more pairs than it holds.
    for (int k = 0; k < n && pair < v.size() / 2; ++k, ++pair) {
      EXPECT_TRUE(v[2 * pair] >= 0 && v[2 * pair] < c.joints) << v[2 * pair];
      ASSERT_EQ(v[2 * pair + 1], static_cast<int>(pair));  // one weight value per influence
      EXPECT_GT(weightValues[pair], 1e-6);
      sum += weightValues[pair];
    }
    EXPECT_NEAR(sum, 1.0, 5e-4);
  }
  // A vcount that adds up to fewer influences than announced leaves pair short of the total.
  EXPECT_EQ(static_cast<int>(pair), c.influences);
}

INSTANTIATE_TEST_SUITE_P(Forms, BenchGenerator, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The returned text ends the test's name, so it must be unique within
                           // the suite and hold only letters, digits and underscores.
                           return info.param ? "Polylist" : "Triangles";
                         });

TEST(BenchGeneratorOutput, IsDeterministicAndFollowsTheSeed) {
  std::string a, b, c;
  DocumentOptions options = Tiny(false);
  kepmo_bench::WriteDocument(options, a);
  // The same options go into a separate string, so anything carried over from the first call that
  // changes the text would show.
  kepmo_bench::WriteDocument(options, b);
  EXPECT_EQ(a, b);
  options.seed += 1;
  kepmo_bench::WriteDocument(options, c);
  EXPECT_NE(a, c);
}

TEST(BenchGeneratorOutput, SmallPresetHasItsCountsAndSize) {
  DocumentOptions options;
  ASSERT_TRUE(kepmo_bench::PresetOptions("small", options));
  // The unknown name is tried on the options already filled, so the counts below also depend on
  // this call leaving the small preset's values in place.
  EXPECT_FALSE(kepmo_bench::PresetOptions("huge", options));
  std::string text;
  const DocumentCounts counts = kepmo_bench::WriteDocument(options, text);
  EXPECT_EQ(counts.joints, 60);
  EXPECT_EQ(counts.keys, 100);
  EXPECT_EQ(counts.triangles, 20000);
  EXPECT_GT(text.size(), 2500000u);  // about 3 MB
  EXPECT_LT(text.size(), 3600000u);
}

// The first corner's vertex (position 0) has the document's position and its weights.
void ExpectFirstCornerAsInDocument(const std::string& path, const KEPIPolyMesh& mesh,
                                   const KEPPolySurfaceVertexSkinLayer& layer) {
  Dom dom(path);
  const KEPIDOMNode_var meshNode = dom.Path(dom.collada, {"library_geometries", "geometry", "mesh"});
  const std::vector<double> positions =
      dom.Doubles(dom.Child(dom.Source(meshNode, "vertices", "POSITION"), "float_array"));
  // A fatal failure in this helper returns to the calling test, which then goes on with its
  // remaining checks.
  ASSERT_GE(positions.size(), 3u);
  // Mesh vertices count from 1 and document positions from 0. The comparison is exact, so the
  // import must not scale or move the coordinates.
  EXPECT_EQ(std::vector<double>(mesh.GetPosition(1), mesh.GetPosition(1) + 3),
            std::vector<double>(positions.begin(), positions.begin() + 3));
  const KEPIDOMNode_var skin = dom.Path(dom.collada, {"library_controllers", "controller", "skin"});
  const std::vector<double> weights =
      dom.Doubles(dom.Child(dom.Source(skin, "vertex_weights", "WEIGHT"), "float_array"));
  const std::vector<int> v = dom.Ints(dom.Path(skin, {"vertex_weights", "v"}));
  const int n0 = dom.Ints(dom.Path(skin, {"vertex_weights", "vcount"}))[0];
  ASSERT_FALSE(layer.GetCalls().empty());
  // A call names a vertex and the run of its influences: count entries from index first in the
  // joint and weight arrays.
  const KEPPolySurfaceVertexSkinLayer::Call& first = layer.GetCalls()[0];
  EXPECT_EQ(first.vertex, 1);
  ASSERT_EQ(first.count, n0);
  for (int k = 0; k < n0; ++k) {
    EXPECT_EQ(layer.GetJoints()[first.first + k], v[2 * k]);  // sid "J<n>" is joint n
    // The weight is found through its index in v and narrowed to float, the precision it is
    // compared at.
    EXPECT_EQ(layer.GetWeights()[first.first + k], static_cast<float>(weights[v[2 * k + 1]]));
  }
}

// The import reads both forms completely.
class BenchGeneratorImport : public kepmo_test::ParserFixture,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(BenchGeneratorImport, ImportReadsEverySection) {
  const Written w = Write(Tiny(GetParam()));
  // The id "bench" given here is the key for the motion, frame rate and skin lookups below.
  const kepmo_test::ParseRun run = ParsePath(w.path, "bench");
  EXPECT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  ASSERT_NE(parser->GetSkeletonDescription(), nullptr);
  EXPECT_EQ(parser->GetSkeletonDescription()->GetNbJoints(), w.counts.joints);
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId("bench");
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->GetNbFrames(), w.counts.keys);
  EXPECT_FLOAT_EQ(parser->GetFrameRate("bench"), 30.0f);
  KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId("bench");
  ASSERT_NE(skin, nullptr);
  // Fatal, because the id, mesh and layer below are all taken from skin index 0.
  ASSERT_EQ(skin->GetNbSkins(), 1);
  EXPECT_STREQ(skin->GetSkinId(0).ConvertToChar(), "Body-mesh");
  KEPPolyBody* body = skin->GetMesh(0, 0);
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->GetFaces().Size(), 1);
  // GetFaces() counts from 1, and the size check above makes sure that entry exists. The surface
  // may not be a mesh, hence the null check that follows.
  KEPIPolyMesh* mesh = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface()->AsMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->GetNbTriangles(), w.counts.triangles);
  // Corners sharing a position are not merged: seven triangles give 21 vertices, whatever the
  // number of positions.
  EXPECT_EQ(mesh->GetNbVertices(), 3 * w.counts.triangles);  // one vertex per corner
  KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(0);
  ASSERT_NE(layer, nullptr);
  // Every corner's vertex is weighted once, with its position's influences.
  EXPECT_EQ(static_cast<int>(layer->GetCalls().size()), 3 * w.counts.triangles);
  EXPECT_EQ(layer->GetNbVertices(), 3 * w.counts.triangles);

  ExpectFirstCornerAsInDocument(w.path, *mesh, *layer);
  EXPECT_NE(skin->GetSkeleton(), nullptr);
  // Kept last because the motion, skin, mesh and layer pointers above were all obtained through
  // the parser.
  ExpectCleanTeardown();
}

INSTANTIATE_TEST_SUITE_P(Forms, BenchGeneratorImport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Polylist" : "Triangles";
                         });

}  // namespace
