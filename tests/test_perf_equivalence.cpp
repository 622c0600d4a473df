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

}  // namespace
