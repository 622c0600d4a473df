// Fuzz target: builds a skeleton and a motion from the input (any hierarchy, names of any
// bytes, any placements), writes it, reads the written document back and checks that it
// round-trips: same joints, names, hierarchy, rest placements and frames.
//
// With some inputs it also gives the writer a skin container (SetSkins): a mesh whose triangles
// have three different corners, weights on its vertices, a bind-pose skeleton, a texture name,
// and sometimes one bad thing (a weight on a vertex the mesh lacks, a joint index outside the
// skeleton, a weight or position that is not finite). A bad entry must fail the Write and leave
// no file; a sound one must read back with the same triangle count, texture and weights at every
// triangle corner.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOColladaParserSkin.h"
#include "KEPMOColladaWriter.h"

namespace {

// Hands out the input byte by byte; once it is used up, Next gives 0, so even an empty input still
// builds a full skeleton. The order of calls decides what each byte means, and the data is only
// borrowed.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t Next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  // Byte 0 gives -1 and 255 gives 1; 127 gives about -0.004, so exact zero does not occur.
  double Unit() { return (Next() - 127.5) / 127.5; }  // in [-1, 1]

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// Aborting makes the fuzzer keep the input as a crash. A joint or frame of -1 means that the
// failure belongs to none.
void Fail(const char* what, int joint = -1, int frame = -1) {
  std::fprintf(stderr, "fuzz_roundtrip: %s (joint %d, frame %d)\n", what, joint, frame);
  std::abort();
}

// The directory is made on the first call and reused by later inputs in the same process. mkdtemp
// replaces the X's in dir itself, so dir must be a writable array. Standard output goes to
// /dev/null unless KEPMO_FUZZ_VERBOSE is set; Fail prints to stderr and stays visible.
const std::string& OutputPath() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/kepmo_fuzz_roundtripXXXXXX";
    if (!mkdtemp(dir)) std::abort();
    path = std::string(dir) + "/motion.dae";
    if (!std::getenv("KEPMO_FUZZ_VERBOSE")) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null) dup2(fileno(null), 1);
    }
  }
  return path;
}

// A name survives the trip when it is text an XML document can carry (valid UTF-8 without
// control characters other than tab, LF and CR), holds no '/' (the channel target ends the joint
// id at the first '/'), and is unique among the joints' written names.
bool ValidXmlText(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // The lead byte tells how many continuation bytes follow. E0, ED, F0 and F4 would need a
    // further check of the second byte, and they are refused here together with EE and EF.
    // Refusing a valid name costs only the comparison for that input.
    const size_t extra = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE1 && c <= 0xEC) ? 2 : (c >= 0xF1 && c <= 0xF3) ? 3 : 0;
    // The last continuation byte, at i + extra, must lie inside the string: with size 2, i = 0 and
    // extra = 2, 2 > 1 refuses it. The string is not empty here, so size() - 1 cannot wrap.
    if (extra == 0 || i + extra >= s.size() + 1 || i + extra > s.size() - 1) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Takes seven bytes: four for a quaternion, w first, which is scaled to unit length, and three for
// a position within -100 to 100. With the input used up, all four parts are -1 and n is 2, so q is
// (-0.5, -0.5, -0.5, -0.5) and t is (-100, -100, -100).
void SetRandomPlacement(Bytes& in, double q[4], double t[3]) {
  double w = in.Unit(), x = in.Unit(), y = in.Unit(), z = in.Unit();
  double n = std::sqrt(w * w + x * x + y * y + z * z);
  if (n < 1e-3) {
    w = 1;
    x = y = z = 0;
    n = 1;
  }
  q[0] = w / n;
  q[1] = x / n;
  q[2] = y / n;
  q[3] = z / n;
  for (int k = 0; k < 3; ++k) t[k] = in.Unit() * 100.0;
}

bool Near(const KEPCDSTransformation& a, const KEPCDSTransformation& b) {
  for (int r = 0; r < 3; ++r) {
    if (std::fabs(a.GetVector()[r] - b.GetVector()[r]) > 1e-9) return false;
    for (int c = 0; c < 3; ++c)
      if (std::fabs(a.GetMatrix()(r, c) - b.GetMatrix()(r, c)) > 1e-9) return false;
  }
  return true;
}

// A character made from the input, for SetSkins.
struct Character {
  KEPMOColladaParserSkin* skins = nullptr;
  bool bad = false;  // holds something the writer must refuse
  int triangles = 0;
  std::string texture;
  // Per triangle corner (in triangle order), the vertex's influences as given.
  std::vector<std::vector<std::pair<short, float>>> cornerWeights;
};

void MakeCharacter(Bytes& in, KEPMOFactory& factory, KEPMemAllocator& allocator, KEPMOSkeletonDescription& d,
                   Character& c) {
  const int joints = d.GetNbJoints();
  c.skins = new (allocator) KEPMOColladaParserSkin(factory);
  const KEPUnicodeString id("Body");
  const int vertices = 3 + in.Next() % 8;
  const int badKind = in.Next() % 8;  // 1 to 4: one bad thing; else none
  KEPIPolyMesh* mesh = KEPPolyFactoryRetriever::GetPolyFactory()->CreatePolyMesh();
  KEPIPolyPositionLayer* positions = nullptr;
  mesh->GetPositionLayer(positions);
  for (int v = 1; v <= vertices; ++v) {
    int number = 0;
    mesh->AddVertex(number);
    const double x = badKind == 4 && v == vertices ? NAN : in.Unit() * 10;
    positions->SetPosition(number, x, in.Unit() * 10, in.Unit() * 10);
  }
  positions->Release();
  c.triangles = 1 + in.Next() % 6;
  std::vector<int> corners;
  for (int t = 0; t < c.triangles; ++t) {
    int a = 1 + in.Next() % vertices, b = 1 + in.Next() % vertices, e = 1 + in.Next() % vertices;
    if (b == a) b = a % vertices + 1;
    while (e == a || e == b) e = e % vertices + 1;
    const int corner[3] = {a, b, e};
    int number = 0;
    mesh->AddTriangle(corner, number);
    corners.insert(corners.end(), corner, corner + 3);
  }
  KEPPolyBody* body = new KEPPolyBody;
  body->MakeFace(mesh);
  mesh->Release();
  c.skins->SetMesh(id, body);

  std::vector<std::vector<std::pair<short, float>>> weights(static_cast<size_t>(vertices));
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  for (int v = 1; v <= vertices; ++v) {
    const int n = in.Next() % (joints < 3 ? joints + 1 : 4);
    std::vector<short> js;
    std::vector<float> ws;
    for (int k = 0; k < n; ++k) {
      // Distinct joints, so that both imports read the same influences back.
      short j = static_cast<short>((in.Next() + k) % joints);
      while (std::find(js.begin(), js.end(), j) != js.end()) j = static_cast<short>((j + 1) % joints);
      js.push_back(j);
      ws.push_back(static_cast<float>(1 + in.Next()) / 256.0f);
    }
    if (badKind == 2 && v == 1) js.push_back(static_cast<short>(joints)), ws.push_back(0.5f);
    if (badKind == 3 && v == 1) js.push_back(0), ws.push_back(INFINITY);
    layer->SetWeights(v, static_cast<int>(js.size()), js.data(), ws.data());
    for (size_t k = 0; k < js.size(); ++k) weights[static_cast<size_t>(v - 1)].emplace_back(js[k], ws[k]);
  }
  if (badKind == 1) {
    const short j = 0;
    const float w = 1;
    layer->SetWeights(vertices + 1, 1, &j, &w);
  }
  c.skins->SetSkinLayer(id, layer);
  layer->Release();
  for (int v : corners) c.cornerWeights.push_back(weights[static_cast<size_t>(v - 1)]);

  // The bind pose: the rest posture with the root moved.
  KEPMOSkeleton* bind = factory.CreateSkeleton(&d, nullptr);
  bind->GetJointByIndex(0)->SetPosition(in.Unit(), in.Unit(), in.Unit());
  c.skins->SetSkeleton(id, bind);
  factory.Release(bind);
  const int length = in.Next() % 6;
  for (int k = 0; k < length; ++k) c.texture.push_back(static_cast<char>('a' + in.Next() % 26));
  if (!c.texture.empty()) {
    KEPUnicodeString texture(c.texture.c_str());
    c.skins->SetTexture(id, texture);
  }
  c.bad = badKind >= 1 && badKind <= 4;
}

// The read-back container's weights at every triangle corner, as the import made them.
std::vector<std::vector<std::pair<short, float>>> CornerWeights(KEPMOColladaParserSkin& skins) {
  std::vector<std::vector<std::pair<short, float>>> out;
  KEPPolyBody* body = skins.GetMesh(0, 0);
  if (!body || body->GetFaces().Size() != 1) return out;
  KEPIPolyMesh* mesh = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface()->AsMesh();
  KEPPolySurfaceVertexSkinLayer* layer = skins.GetSkinLayer(0);
  if (!mesh || !layer) return out;
  std::vector<const KEPPolySurfaceVertexSkinLayer::Call*> last(static_cast<size_t>(mesh->GetNbVertices()) + 1, nullptr);
  for (const auto& call : layer->GetCalls())
    if (call.vertex >= 1 && call.vertex <= mesh->GetNbVertices()) last[static_cast<size_t>(call.vertex)] = &call;
  for (int t = 1; t <= mesh->GetNbTriangles(); ++t)
    for (int k = 0; k < 3; ++k) {
      std::vector<std::pair<short, float>> w;
      if (const auto* call = last[static_cast<size_t>(mesh->GetTriangle(t)[k])])
        for (int i = 0; i < call->count; ++i)
          w.emplace_back(layer->GetJoints()[call->first + static_cast<size_t>(i)],
                         layer->GetWeights()[call->first + static_cast<size_t>(i)]);
      out.push_back(w);
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const std::string& path = OutputPath();
  std::remove(path.c_str());

  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  const long polyLive = KEPPolyRefCounted::GetLiveCount();
  int error = 0;
  KEPMOSkeletonDescription* d = factory.CreateSkeletonDescription(error);
  const int joints = 1 + in.Next() % 24;
  std::vector<std::string> written;  // the name each joint is written under
  std::set<std::string> seen;
  bool namesSurvive = true;
  for (int i = 0; i < joints; ++i) {
    KEPMOSkeletonJointDescription* j = i == 0 ? d->GetRootJoint() : d->CreateJoint(d->GetJoint(in.Next() % i));
    const int length = in.Next() % 10;
    std::string name;
    if (length > 0) {
      for (int k = 0; k < length - 1; ++k) name.push_back(static_cast<char>(in.Next()));
      j->SetName(KEPUnicodeString(name.c_str(), name.size()));
    } else {
      name = "Node" + std::to_string(i);
    }
    if (!ValidXmlText(name) || name.find('/') != std::string::npos || !seen.insert(name).second)
      namesSurvive = false;
    if (name.find('\0') != std::string::npos) namesSurvive = false;
    written.push_back(name);
    double q[4], t[3];
    SetRandomPlacement(in, q, t);
    j->SetOrientation(q);
    j->SetPosition(t[0], t[1], t[2]);
  }
  d->SetUpAxis(in.Next() % 3);

  const int frames = in.Next() % 5;
  KEPMOBasicMotion* motion = factory.CreateBasicMotion(1, d, nullptr);
  KEPMOSkeleton* pose = factory.CreateSkeleton(d, nullptr);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < joints; ++i) {
      double q[4], t[3];
      SetRandomPlacement(in, q, t);
      KEPMOSkeletonJoint* sj = pose->GetJointByIndex(i);
      sj->SetOrientation(q);
      sj->SetPosition(t[0], t[1], t[2]);
    }
    motion->AddFrame(pose);
  }
  factory.Release(pose);

  Character character;
  if (in.Next() % 3 == 0) MakeCharacter(in, factory, allocator, *d, character);

  KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
  writer->SetInterchangeProfile(in.Next() & 1);
  writer->SetSkins(character.skins);
  const bool wrote = writer->Write(path.c_str(), *motion, frames, 30.0f, "scene") != 0;
  KEPMOColladaWriter::RemoveInstance(allocator, writer);
  if (character.skins && character.bad) {
    if (wrote) Fail("a bad skin entry was written");
    if (access(path.c_str(), F_OK) == 0) Fail("a refused write left a file");
  }

  if (wrote) {
    KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
    const long result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("rt"));
    if (namesSurvive) {
      if (result != 0) Fail("written document does not read back");
      const KEPMOSkeletonDescription* back = parser->GetSkeletonDescription();
      if (!back || back->GetNbJoints() != joints) Fail("joint count differs");
      // The writer names joints depth first; the import numbers them in document order, which
      // is the same walk, so joint i of the description written is found by name.
      for (int i = 0; i < joints; ++i) {
        const KEPMOSkeletonJointDescription* original = d->GetJoint(i);
        const KEPMOSkeletonJointDescription* copy = nullptr;
        for (int k = 0; k < joints && !copy; ++k)
          if (back->GetJoint(k)->GetName() && back->GetJoint(k)->GetName()->Std() == written[i]) copy = back->GetJoint(k);
        if (!copy) Fail("joint name lost", i);
        const KEPMOSkeletonJointDescription* p = original->GetParent();
        const KEPMOSkeletonJointDescription* pc = copy->GetParent();
        if ((p == nullptr) != (pc == nullptr)) Fail("hierarchy differs", i);
        if (p && pc->GetName()->Std() != written[p->GetIndex()]) Fail("parent differs", i);
        KEPCDSTransformation a, b;
        original->GetMOSkeletonJointDescriptionImpl()->GetPlacement(a);
        copy->GetMOSkeletonJointDescriptionImpl()->GetPlacement(b);
        if (!Near(a, b)) Fail("rest placement differs", i);
        // The joints of the read skeleton in the written one's index order: the weights name
        // joints by index.
        const KEPMOBasicMotion* m = parser->GetMotionFromFileId(KEPUnicodeString("rt"));
        if (!m) Fail("motion missing");
        if (frames > 0) {
          if (m->GetNbFrames() != frames) Fail("frame count differs");
          for (int f = 0; f < frames; ++f) {
            KEPCDSTransformation fa, fb;
            motion->GetPlacement(f, i, fa);
            m->GetPlacement(f, copy->GetIndex(), fb);
            if (!Near(fa, fb)) Fail("frame placement differs", i, f);
          }
        }
      }
    }
    if (namesSurvive && character.skins) {
      KEPMOColladaParserSkin* back = parser->GetSkinFromFileId(KEPUnicodeString("rt"));
      if (!back || back->GetNbSkins() != 1) Fail("the skin entry did not read back");
      KEPPolyBody* body = back->GetMesh(0, 0);
      KEPIPolyMesh* mesh = body && body->GetFaces().Size() == 1
                               ? static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface()->AsMesh()
                               : nullptr;
      if (!mesh || mesh->GetNbTriangles() != character.triangles) Fail("triangle count differs");
      if (back->GetTexture(0).Std() != character.texture) Fail("texture name differs");
      // Joint indices of the read skeleton, mapped back to the written one's by name.
      const KEPMOSkeletonDescription* read = parser->GetSkeletonDescription();
      std::vector<std::vector<std::pair<short, float>>> got = CornerWeights(*back);
      for (auto& corner : got)
        for (auto& w : corner) {
          const KEPUnicodeString* name = read->GetJoint(w.first)->GetName();
          short original = -1;
          for (int i = 0; i < joints; ++i)
            if (name && name->Std() == written[static_cast<size_t>(i)]) original = static_cast<short>(i);
          w.first = original;
        }
      if (got != character.cornerWeights) Fail("weights differ");
    }
    KEPMOColladaParser::RemoveInstance(allocator, parser);
  }
  if (character.skins) KEPMOColladaParserSkin::RemoveInstance(allocator, character.skins);
  factory.Release(motion);
  factory.Release(d);
  if (factory.GetLiveObjects() != 0 || factory.GetBadReleases() != 0) Fail("motion objects leaked or released twice");
  if (allocator.GetLiveBlocks() != 0) Fail("allocator blocks leaked");
  if (KEPPolyRefCounted::GetLiveCount() != polyLive) Fail("polyhedral objects leaked");
  return 0;
}
