// Results of a whole import stay exactly what they were while the import is made faster: a
// generated document (skeleton, motion, mesh, skin) is imported and everything the host
// received is folded into one digest, compared with the digest the import gave before any of
// the fast paths existed. Also the failure chains of the index-list extraction, whose three
// extractions run as one pass over the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "bench/BenchDocument.h"

using namespace kepmo_test;

namespace {

// FNV-1a, 64 bits, over a canonical byte stream: every value is fed in a fixed width, doubles
// and floats by their bit patterns (so -0, NaN payloads and the last bit all count), and
// every list by its length first (so no two different dumps run together alike).
class Digest {
 public:
  void Bytes(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) m_hash = (m_hash ^ p[i]) * 0x100000001b3ULL;
  }
  void Int(long long v) { Bytes(&v, sizeof v); }
  void Double(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Bytes(&bits, sizeof bits);
  }
  void Float(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Bytes(&bits, sizeof bits);
  }
  void Text(const std::string& s) {
    Int(static_cast<long long>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Placement(const KEPCDSTransformation& t) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Double(t.GetMatrix()(r, c));
    for (int i = 0; i < 3; ++i) Double(t.GetVector()[i]);
  }
  uint64_t Value() const { return m_hash; }

 private:
  uint64_t m_hash = 0xcbf29ce484222325ULL;
};

KEPIPolyMesh* MeshOf(KEPPolyBody* body) {
  if (!body || body->GetFaces().Size() != 1) return nullptr;
  KEPIPolySurface* surface = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface();
  return surface ? surface->AsMesh() : nullptr;
}

// Everything the host holds after the import of document "doc" with `positions` COLLADA
// positions: the description, the frame rate, every frame, and per skin the mesh, the
// mapping, the weights and the bind-pose skeleton.
void DigestImport(KEPMOColladaParser& parser, int positions, Digest& d) {
  const KEPUnicodeString id("doc");
  const KEPMOSkeletonDescription* description = parser.GetSkeletonDescription();
  ASSERT_NE(description, nullptr);
  d.Int(description->GetNbJoints());
  d.Int(description->GetUpAxis());
  for (int j = 0; j < description->GetNbJoints(); ++j) {
    const KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    ASSERT_NE(joint, nullptr);
    d.Text(joint->GetName() ? joint->GetName()->Std() : std::string("<none>"));
    d.Int(joint->GetParent() ? joint->GetParent()->GetIndex() : -1);
    KEPCDSTransformation rest;
    joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(rest);
    d.Placement(rest);
  }
  d.Float(parser.GetFrameRate(id));

  KEPMOBasicMotion* motion = parser.GetMotionFromFileId(id);
  ASSERT_NE(motion, nullptr);
  d.Int(motion->GetNbFrames());
  for (int f = 0; f < motion->GetNbFrames(); ++f)
    for (int j = 0; j < description->GetNbJoints(); ++j) {
      KEPCDSTransformation t;
      ASSERT_TRUE(motion->GetPlacement(f, j, t));
      d.Placement(t);
    }

  KEPMOColladaParserSkin* skin = parser.GetSkinFromFileId(id);
  ASSERT_NE(skin, nullptr);
  d.Int(skin->GetNbSkins());
  KEPMOSkeleton** skeletons = skin->GetSkeletons();
  for (int i = 0; i < skin->GetNbSkins(); ++i) {
    d.Text(skin->GetSkinId(i).Std());
    d.Text(skin->GetTexture(i).Std());
    KEPIPolyMesh* mesh = MeshOf(skin->GetMesh(i, 0));
    ASSERT_NE(mesh, nullptr);
    d.Int(mesh->GetNbVertices());
    d.Int(mesh->GetNbTriangles());
    for (int v = 1; v <= mesh->GetNbVertices(); ++v) {
      for (int k = 0; k < 3; ++k) d.Double(mesh->GetPosition(v)[k]);
      const double* normal = mesh->GetNormal(v);
      d.Int(normal ? 1 : 0);
      for (int k = 0; normal && k < 3; ++k) d.Double(normal[k]);
      const double* uv = mesh->GetTexCoord(v);
      d.Int(uv ? 1 : 0);
      for (int k = 0; uv && k < 2; ++k) d.Double(uv[k]);
    }
    for (int t = 1; t <= mesh->GetNbTriangles(); ++t)
      for (int k = 0; k < 3; ++k) d.Int(mesh->GetTriangle(t)[k]);
    const KEPRawCollint* mapping = skin->GetVertexMapping(i);
    d.Int(mapping ? 1 : 0);
    for (int p = 0; mapping && p < positions; ++p) {
      d.Int(mapping[p].Size());
      for (int r = 1; r <= mapping[p].Size(); ++r) d.Int(mapping[p][r]);
    }
    const KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(i);
    ASSERT_NE(layer, nullptr);
    d.Int(static_cast<long long>(layer->GetCalls().size()));
    for (const KEPPolySurfaceVertexSkinLayer::Call& call : layer->GetCalls()) {
      d.Int(call.vertex);
      d.Int(call.count);
      for (int k = 0; k < call.count; ++k) {
        d.Int(layer->GetJoints()[call.first + static_cast<size_t>(k)]);
        d.Float(layer->GetWeights()[call.first + static_cast<size_t>(k)]);
      }
    }
    ASSERT_TRUE(skeletons && skeletons[i]);
    d.Int(skeletons[i]->GetNbJoints());
    for (int j = 0; j < skeletons[i]->GetNbJoints(); ++j) {
      KEPCDSTransformation t;
      skeletons[i]->GetJointByIndex(j)->GetMOSkeletonJointImpl()->GetPlacement(t);
      d.Placement(t);
    }
  }
}

struct DigestCase {
  bool polylist;
  unsigned char texCoords;
  uint64_t digest;  // what the import gave before the fast paths
};

void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << (c.polylist ? "polylist" : "triangles") << (c.texCoords ? "" : ", no texcoords");
}

// Computed with the import as it was before its fast paths: split-vertex construction (one
// vertex per corner, with texture coordinates) and shared-vertex construction.
constexpr uint64_t kSplitDigest = 0xfdb0f9873ced7576ULL;
constexpr uint64_t kSharedDigest = 0x7a5a25736081e39cULL;

class PerfDigest : public ParserFixture, public ::testing::WithParamInterface<DigestCase> {};

// 40 joints in chains of ten, 200 keys, 20,000 triangles with per-corner normals and texture
// coordinates, one skin of 1 to 4 influences per position.
kepmo_bench::DocumentOptions DigestDocument(bool polylist) {
  kepmo_bench::DocumentOptions options;
  options.joints = 40;
  options.keys = 200;
  options.triangles = 20000;
  options.polylist = polylist;
  return options;
}

TEST_P(PerfDigest, ImportMatchesTheDigestOfTheReferenceImport) {
  const DigestCase& c = GetParam();
  std::string text;
  const kepmo_bench::DocumentCounts counts = kepmo_bench::WriteDocument(DigestDocument(c.polylist), text);
  ASSERT_EQ(counts.triangles, 20000);
  parser->SetGenerateTexCoords(c.texCoords);
  const ParseRun run = ParseText(text);
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  Digest d;
  DigestImport(*parser, counts.positions, d);
  EXPECT_EQ(d.Value(), c.digest) << std::hex << "0x" << d.Value();
  ExpectCleanTeardown();
}

// The polygon list of the generator triangulates into the triangles of the other form, so both
// forms give one digest.
INSTANTIATE_TEST_SUITE_P(Forms, PerfDigest,
                         ::testing::Values(DigestCase{false, 1, kSplitDigest}, DigestCase{true, 1, kSplitDigest},
                                           DigestCase{false, 0, kSharedDigest},
                                           DigestCase{true, 0, kSharedDigest}));

// ---- Conversion side by side ---------------------------------------------------------------

// Long arrays are converted in pieces side by side. With one thread or eight, the import is the
// same: the digest of a sound document, and the failure chain of a document whose bulk array
// has a bad token late in its text (in a later piece), in each kind of array.
class SideBySideImport : public ParserFixture {
 protected:
  void TearDown() override { KEPMOXMLParserUtils::SetConversionThreads(0); }
};

// The document with the token 7/8 of the way through the text of the first element that
// begins with `open` replaced by `bad`.
std::string WithLateBadToken(std::string text, const std::string& open, const std::string& bad) {
  const size_t tag = text.find(open);
  const size_t begin = text.find('>', tag) + 1;
  const size_t end = text.find('<', begin);
  size_t at = begin + (end - begin) / 8 * 7;
  while (text[at - 1] != ' ' && text[at - 1] != '\n') --at;
  const size_t after = text.find_first_of(" \n<", at);
  text.replace(at, after - at, bad);
  return text;
}

// The document with the last number of the first element that begins with `open` taken away:
// a list one short of its count.
std::string WithoutLastToken(std::string text, const std::string& open) {
  const size_t tag = text.find(open);
  const size_t begin = text.find('>', tag) + 1;
  size_t end = text.find('<', begin);
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\n')) --end;
  size_t start = end;
  while (start > begin && text[start - 1] != ' ' && text[start - 1] != '\n') --start;
  text.erase(start, end - start);
  return text;
}

TEST_F(SideBySideImport, OneThreadOrEightGiveTheSameImport) {
  std::string sound;
  const kepmo_bench::DocumentCounts counts = kepmo_bench::WriteDocument(DigestDocument(false), sound);
  struct Case {
    const char* name;
    std::string document;
    std::vector<int> lines;  // the failure chain; empty: the document is read
  } cases[] = {
      {"sound", sound, {}},
      {"normals", WithLateBadToken(sound, "<float_array id=\"Body-normals-array\"", "1.5."),
       {646, 1141, 1067, 1050, 303}},
      {"positions", WithLateBadToken(sound, "<float_array id=\"Body-positions-array\"", "x"),
       {646, 1098, 1067, 1050, 303}},
      {"index list", WithLateBadToken(sound, "<p>", "3x"), {690, 1357, 1067, 1050, 303}},
      {"skin indices", WithLateBadToken(sound, "<v>", "-"), {690, 1730, 1505, 1491, 308}},
      {"skin weights", WithLateBadToken(sound, "<float_array id=\"Body-skin-weights-array\"", "nan?"),
       {646, 1644, 1505, 1491, 308}},
      // Lists one number short of their count, as a cut-off export leaves them.
      {"normals one short", WithoutLastToken(sound, "<float_array id=\"Body-normals-array\""),
       {651, 1141, 1067, 1050, 303}},
      {"index list one short", WithoutLastToken(sound, "<p>"), {679, 1357, 1067, 1050, 303}},
      {"skin indices one short", WithoutLastToken(sound, "<v>"), {679, 1730, 1505, 1491, 308}},
  };
  for (const Case& c : cases) {
    uint64_t digest[2] = {};
    ParseRun runs[2];
    for (int k = 0; k < 2; ++k) {
      KEPMOXMLParserUtils::SetConversionThreads(k == 0 ? 1 : 8);
      runs[k] = ParseText(c.document);
      if (runs[k].result == 0) {
        Digest d;
        DigestImport(*parser, counts.positions, d);
        digest[k] = d.Value();
      }
      DestroyParser();
      parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    }
    EXPECT_EQ(runs[0].result, c.lines.empty() ? 0 : 1) << c.name << runs[0].errors;
    EXPECT_EQ(runs[0].lines, c.lines) << c.name;
    EXPECT_EQ(runs[1].result, runs[0].result) << c.name;
    EXPECT_EQ(runs[1].lines, runs[0].lines) << c.name;
    EXPECT_EQ(digest[1], digest[0]) << c.name;
  }
  ExpectCleanTeardown();
}

// ---- The index list's single pass: failure chains ----------------------------------------

// A mesh of three positions, normals and texture coordinates (stride 2) and one triangle,
// VERTEX/NORMAL/TEXCOORD at offsets 0/1/2, read from `primitive` (its element, with inputs and
// index lists).
std::string OneTriangle(const std::string& primitive, const std::string& normalInput = "source=\"#n\"") {
  return Collada(
      "<library_visual_scenes/><library_geometries><geometry id=\"g\"><mesh>"
      "<source id=\"p\"><float_array>0 0 0 1 0 0 0 1 0</float_array>"
      "<technique_common><accessor count=\"3\" stride=\"3\"/></technique_common></source>"
      "<source id=\"n\"><float_array>0 0 1 0 1 0 1 0 0</float_array>"
      "<technique_common><accessor count=\"3\" stride=\"3\"/></technique_common></source>"
      "<source id=\"t\"><float_array>0 0 1 0 0 1</float_array>"
      "<technique_common><accessor count=\"3\" stride=\"2\"/></technique_common></source>"
      "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>" +
      primitive.substr(0, primitive.find('>') + 1) +
      "<input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><input semantic=\"NORMAL\" " + normalInput +
      " offset=\"1\"/><input semantic=\"TEXCOORD\" source=\"#t\" offset=\"2\"/>" +
      primitive.substr(primitive.find('>') + 1) + "</mesh></geometry></library_geometries>");
}

std::string Triangles(const std::string& p) { return "<triangles count=\"1\"><p>" + p + "</p></triangles>"; }

struct ChainCase {
  const char* name;
  std::string document;
  std::vector<int> lines;  // innermost first; empty: the document is read
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class PerfIndexChains : public ParserFixture, public ::testing::WithParamInterface<ChainCase> {};

// The three extractions of the index list read as one pass, yet every failure is the one the
// separate extractions give: the token count first, then per component its first bad token,
// each where its own step stands, with the range check of positions and the normal data check
// between them.
TEST_P(PerfIndexChains, FailAsTheSeparateExtractionsWould) {
  const ChainCase& c = GetParam();
  const ParseRun run = ParseText(c.document);
  EXPECT_EQ(run.result, c.lines.empty() ? 0 : 1) << run.errors;
  std::vector<int> expected = c.lines;
  if (!expected.empty()) expected.insert(expected.end(), {1067, 1050, 303});
  EXPECT_EQ(run.lines, expected) << run.errors;
  if (c.lines.empty()) {
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId("doc");
    ASSERT_NE(skin, nullptr);
    KEPIPolyMesh* mesh = MeshOf(skin->GetMesh(0, 0));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->GetNbTriangles(), 1);
    // Corner k takes position k, normal 2 - k (whose 1 is at k) and texture coordinates k.
    for (int k = 0; k < 3; ++k) {
      const double* normal = mesh->GetNormal(k + 1);
      const double* uv = mesh->GetTexCoord(k + 1);
      ASSERT_TRUE(normal && uv);
      EXPECT_EQ(normal[k], 1.0) << k;
      EXPECT_EQ(uv[0], k == 1 ? 1.0 : 0.0) << k;
      EXPECT_EQ(uv[1], k == 2 ? 1.0 : 0.0) << k;
      EXPECT_EQ(mesh->GetPosition(k + 1)[0], k == 1 ? 1.0 : 0.0) << k;
    }
  }
  ExpectCleanTeardown();
}

const std::string kQuadList = "<polylist count=\"1\"><vcount>3</vcount><p>";

INSTANTIATE_TEST_SUITE_P(
    Cases, PerfIndexChains,
    ::testing::Values(
        ChainCase{"sound", OneTriangle(Triangles("0 2 0 1 1 1 2 0 2")), {}},
        ChainCase{"sound polylist", OneTriangle(kQuadList + "0 2 0 1 1 1 2 0 2</p></polylist>"), {}},
        // The token count is checked before any token is converted.
        // (Room for nine tokens: a text too short to hold them is refused before it is read.)
        ChainCase{"short list with a bad position", OneTriangle(Triangles("x 2 0 1 1 1 2 0    ")), {679, 1357}},
        ChainCase{"long list with a bad normal", OneTriangle(Triangles("0 x 0 1 1 1 2 0 2 7")), {679, 1357}},
        ChainCase{"bad normal token", OneTriangle(Triangles("0 2 0 1 1.5 1 2 0 2")), {690, 1370}},
        ChainCase{"bad texture token", OneTriangle(Triangles("0 2 0 1 1 1 2 0 2x")), {690, 1399}},
        ChainCase{"texture token beyond int", OneTriangle(Triangles("0 2 0 1 1 99999999999 2 0 2")), {690, 1399}},
        ChainCase{"bad normal and texture tokens", OneTriangle(Triangles("0 2 t 1 n 1 2 0 2")), {690, 1370}},
        ChainCase{"bad position and normal tokens", OneTriangle(Triangles("0 2 0 p n 1 2 0 2")), {690, 1357}},
        // The positions' range check comes between the position and normal extractions.
        ChainCase{"bad normal, position out of range", OneTriangle(Triangles("0 n 0 1 1 1 3 0 2")), {1359}},
        ChainCase{"bad texture, position out of range", OneTriangle(Triangles("0 2 0 1 1 t 3 0 2")), {1359}},
        // So do the normal data and normal range checks, before the texture extraction.
        ChainCase{"normal out of range, bad texture", OneTriangle(Triangles("0 3 0 1 1 t 2 0 2")), {1378}},
        ChainCase{"bad normal without normal data",
                  OneTriangle(Triangles("0 n 0 1 1 1 2 0 2"), "source=\"\""), {996, 1365}},
        // Polygon lists: every integer of p is read by the polygon-list step itself.
        ChainCase{"polylist bad texture token", OneTriangle(kQuadList + "0 2 0 1 1 1 2 0 x</p></polylist>"),
                  {690, 1297}},
        ChainCase{"polylist short p", OneTriangle(kQuadList + "0 2 0 1 1 1 2 0    </p></polylist>"),
                  {679, 1297}},
        ChainCase{"polylist pentagon", OneTriangle("<polylist count=\"1\"><vcount>5</vcount><p>" +
                                                   std::string("0 2 0 1 1 1 2 0 2 0 0 0 1 1 1") + "</p></polylist>"),
                  {1344}},
        ChainCase{"polylist position out of range", OneTriangle(kQuadList + "0 2 0 1 1 1 3 0 2</p></polylist>"),
                  {1359}},
        ChainCase{"polylist normal out of range", OneTriangle(kQuadList + "0 2 0 1 3 1 2 0 2</p></polylist>"),
                  {1378}}));

}  // namespace
