// The writer's character (KEPMOColladaWriter::SetSkins): real documents read by the extended
// import, written with their skins and read back by both imports (the same joints, motion,
// textures, triangles, weights, bind poses and deformed corners); containers filled by a host
// (the id rule, shared and split positions, weights as held, the rest pose as bind pose); and
// the entries the writer refuses, which leave the target as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KEPMOToolPose.h"
#include "TempDir.h"
#include "TestSupport.h"

namespace {

using kepmo_test::ConsoleCapture;
using kepmo_test::DataPath;
using kepmo_test::Host;
using kepmo_test::ReadFile;

struct TempDir : kepmo_test::TempDir {
  TempDir() : kepmo_test::TempDir("kepmo_character") {}
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A parser of its own, on a host of the caller's.
class Reading {
 public:
  // texCoords off: one mesh vertex per position, no vertex mapping (SetGenerateTexCoords(0)).
  Reading(Host& host, const std::string& path, bool extended, bool texCoords = true) : m_host(host) {
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    parser->SetExtendedImport(extended ? 1 : 0);
    parser->SetGenerateTexCoords(texCoords ? 1 : 0);
    ConsoleCapture console;
    result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
    console.text();
  }
  ~Reading() { KEPMOColladaParser::RemoveInstance(m_host.allocator, parser); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  KEPMOSkeletonDescription* Description() { return parser->GetSkeletonDescription(); }
  KEPMOBasicMotion* Motion() { return parser->GetMotionFromFileId(KEPUnicodeString("doc")); }
  KEPMOColladaParserSkin* Skins() { return parser->GetSkinFromFileId(KEPUnicodeString("doc")); }
  float Fps() { return parser->GetFrameRate(KEPUnicodeString("doc")); }

  KEPMOColladaParser* parser = nullptr;
  long result = -1;

 private:
  Host& m_host;
};

struct WriteResult {
  bool ok = false;
  std::string console;
};

// One writer, one Write of every frame of `motion` (from frame 0) with `skins`.
WriteResult WriteCharacter(Host& host, const std::string& path, KEPMOBasicMotion& motion, KEPMOColladaParserSkin* skins,
                           float fps, bool interchange = false, bool oldEntry = false,
                           KEPMOColladaWriter::CharacterCounts* counts = nullptr) {
  WriteResult run;
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
  writer->SetInterchangeProfile(interchange ? 1 : 0);
  writer->SetSkins(skins);
  motion.SetCurrentFrame(0);
  {
    ConsoleCapture console;
    run.ok = oldEntry ? writer->Write(path.c_str(), motion, *motion.GetSkeletonDescription(), fps, "scene")
                      : writer->Write(path.c_str(), motion, motion.GetNbFrames(), fps, "scene");
    run.console = console.text();
  }
  if (counts) *counts = writer->GetCharacterCounts();
  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  return run;
}

// ---------------------------------------------------------------------------------------------
// What a reading gives of a character, for comparison
// ---------------------------------------------------------------------------------------------

using Point = std::array<double, 3>;

std::string NameOf(const KEPMOSkeletonJointDescription* j) {
  return j && j->GetName() ? j->GetName()->Std() : "<none>";
}

struct CharacterView {
  std::vector<std::string> joints;   // by index
  std::map<std::string, std::string> parentOf;
  int frames = 0;
  // Per frame, per joint name, the world placement.
  std::vector<std::map<std::string, KEPCDSTransformation>> worlds;
  struct Entry {
    std::string id, texture;
    int triangles = 0;
    bool skinned = false;
    std::map<std::string, KEPCDSTransformation> bindPose;  // by joint name
    // Both imports read an inverse bind matrix as a rigid placement (each of its first three
    // columns divided by its length). A bind pose whose inverse is not quite rigid (Blender's
    // single-precision matrices) therefore reads back as this one, and the deformation moves
    // by at most `rigidity` (the largest deviation of such a column's length from 1) times the
    // farthest vertex's distance from the origin times the largest sum of a vertex's weights.
    std::map<std::string, KEPCDSTransformation> rigidBindPose;
    double rigidity = 0, reach = 0, weightSum = 0;
    // Per triangle corner, in triangle order: the vertex's influences (joint name -> weight).
    std::vector<std::map<std::string, float>> weights;
    // Per compared frame, per corner: the deformed position (the mesh's own for no skin).
    std::vector<std::vector<Point>> corners;
    std::vector<std::vector<bool>> placed;  // per compared frame and corner: it has influences
  };
  std::vector<Entry> entries;
  double size = 0;  // the largest extent of the meshes and joints at rest
};

// A skinned entry without a bind-pose skeleton is taken as bound in the rest posture (as the
// writer writes it).
CharacterView View(KEPMOSkeletonDescription* d, KEPMOBasicMotion* motion, KEPMOColladaParserSkin* skins) {
  CharacterView v;
  if (!d || !motion) return v;
  for (int j = 0; j < d->GetNbJoints(); ++j) {
    v.joints.push_back(NameOf(d->GetJoint(j)));
    v.parentOf[v.joints.back()] = NameOf(d->GetJoint(j)->GetParent());
  }
  v.frames = motion->GetNbFrames();
  auto byName = [&](const kepmo_tool::JointWorlds& w) {
    std::map<std::string, KEPCDSTransformation> m;
    for (int j = 0; j < d->GetNbJoints(); ++j)
      if (w.Known(j)) m[v.joints[static_cast<size_t>(j)]] = w.transforms[static_cast<size_t>(j)];
    return m;
  };
  for (int f = 0; f < v.frames; ++f) v.worlds.push_back(byName(kepmo_tool::MotionJointWorlds(*d, *motion, f)));
  const std::vector<int> compared = {0, v.frames / 2, v.frames - 1};

  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  auto extend = [&](const double* p) {
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], p[c]);
      hi[c] = std::max(hi[c], p[c]);
    }
  };
  const kepmo_tool::JointWorlds rest = kepmo_tool::RestJointWorlds(*d);
  for (int j = 0; j < d->GetNbJoints(); ++j)
    if (rest.Known(j)) {
      const KEPCDS3Vector& t = rest.transforms[static_cast<size_t>(j)].GetVector();
      const double p[3] = {t[0], t[1], t[2]};
      extend(p);
    }

  for (int i = 0; skins && i < skins->GetNbSkins(); ++i) {
    KEPIPolyMesh* mesh = kepmo_tool::MeshOfBody(skins->GetMesh(i, 0));
    if (!mesh) continue;
    CharacterView::Entry e;
    e.id = skins->GetSkinId(i).Std();
    e.texture = skins->GetTexture(i).Std();
    e.triangles = mesh->GetNbTriangles();
    const int n = mesh->GetNbVertices();
    std::vector<KEPCDS3Vector> positions(static_cast<size_t>(n));
    for (int k = 1; k <= n; ++k) {
      const double* p = mesh->GetPosition(k);
      positions[static_cast<size_t>(k - 1)] = KEPCDS3Vector(p[0], p[1], p[2]);
      extend(p);
    }
    std::vector<int> corners;
    for (int t = 1; t <= e.triangles; ++t)
      for (int k = 0; k < 3; ++k) corners.push_back(mesh->GetTriangle(t)[k]);
    KEPPolySurfaceVertexSkinLayer* layer = skins->GetSkinLayer(i);
    KEPMOSkeleton* bind = skins->GetSkeletons()[i];
    e.skinned = layer != nullptr;
    if (e.skinned) {
      const kepmo_tool::JointWorlds bindWorlds = bind ? kepmo_tool::SkeletonJointWorlds(*d, *bind) : rest;
      e.bindPose = byName(bindWorlds);
      for (const auto& j : e.bindPose) {
        KEPCDSTransformation inverse, rigid;
        j.second.Inverse(inverse);
        for (int c = 0; c < 3; ++c) {
          const double length = KEPCDS3Vector(inverse.GetMatrix()(0, c), inverse.GetMatrix()(1, c),
                                              inverse.GetMatrix()(2, c)).Norm();
          e.rigidity = std::max(e.rigidity, std::fabs(length - 1));
          for (int r = 0; r < 3; ++r) inverse.GetMatrix()(r, c) /= length;
        }
        inverse.Inverse(rigid);
        e.rigidBindPose[j.first] = rigid;
      }
      for (const KEPCDS3Vector& p : positions) e.reach = std::max(e.reach, p.Norm());
      std::vector<std::map<std::string, float>> ofVertex(static_cast<size_t>(n));
      for (const auto& call : layer->GetCalls()) {
        std::map<std::string, float>& w = ofVertex[static_cast<size_t>(call.vertex - 1)];
        w.clear();
        for (int k = 0; k < call.count; ++k)
          w[NameOf(d->GetJoint(layer->GetJoints()[call.first + static_cast<size_t>(k)]))] +=
              layer->GetWeights()[call.first + static_cast<size_t>(k)];
      }
      for (int c : corners) e.weights.push_back(ofVertex[static_cast<size_t>(c - 1)]);
      for (const auto& w : ofVertex) {
        double sum = 0;
        for (const auto& x : w) sum += std::fabs(static_cast<double>(x.second));
        e.weightSum = std::max(e.weightSum, sum);
      }
      const kepmo_tool::SkinDeformer deformer(*layer, bindWorlds, n);
      for (int f : compared) {
        std::vector<KEPCDS3Vector> deformed;
        std::vector<unsigned char> placed;
        deformer.Deform(kepmo_tool::MotionJointWorlds(*d, *motion, f), positions, deformed, placed);
        std::vector<Point> out;
        std::vector<bool> isPlaced;
        for (int c : corners) {
          const KEPCDS3Vector& p = deformed[static_cast<size_t>(c - 1)];
          out.push_back(Point{p[0], p[1], p[2]});
          isPlaced.push_back(placed[static_cast<size_t>(c - 1)] != 0);
        }
        e.corners.push_back(out);
        e.placed.push_back(isPlaced);
      }
    } else {
      std::vector<Point> out;
      for (int c : corners) {
        const KEPCDS3Vector& p = positions[static_cast<size_t>(c - 1)];
        out.push_back(Point{p[0], p[1], p[2]});
      }
      e.corners.push_back(out);
    }
    v.entries.push_back(std::move(e));
  }
  double size = 0;
  for (int c = 0; c < 3; ++c)
    if (hi[c] >= lo[c]) size += (hi[c] - lo[c]) * (hi[c] - lo[c]);
  v.size = std::max(std::sqrt(size), 1e-9);
  return v;
}

// The largest difference of two placements: translations relative to `size`, rotation
// elements as they are.
double Difference(const KEPCDSTransformation& a, const KEPCDSTransformation& b, double size) {
  double worst = 0;
  for (int r = 0; r < 3; ++r) {
    worst = std::max(worst, std::fabs(a.GetVector()[r] - b.GetVector()[r]) / size);
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(a.GetMatrix()(r, c) - b.GetMatrix()(r, c)));
  }
  return worst;
}

// Every difference of `read` from `source` beyond `tolerance` (of the character's size).
void ExpectSameCharacter(const CharacterView& source, const CharacterView& read, double tolerance,
                         const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(source.joints.empty());
  EXPECT_EQ(std::set<std::string>(source.joints.begin(), source.joints.end()),
            std::set<std::string>(read.joints.begin(), read.joints.end()));
  EXPECT_EQ(source.parentOf, read.parentOf);
  ASSERT_EQ(source.frames, read.frames);
  const double size = source.size;
  // The worst difference beyond the tolerance of what is compared, relative to it.
  double worst = 0;
  std::string worstAt = "-";
  double limit = tolerance;
  auto take = [&](double d, const std::string& where) {
    if (!(d / limit <= worst)) {
      worst = d / limit;
      worstAt = where + " (" + std::to_string(d) + ", tolerance " + std::to_string(limit) + ")";
    }
  };
  for (int f = 0; f < source.frames; ++f)
    for (const auto& j : source.worlds[static_cast<size_t>(f)]) {
      auto other = read.worlds[static_cast<size_t>(f)].find(j.first);
      if (other == read.worlds[static_cast<size_t>(f)].end()) {
        take(HUGE_VAL, "frame " + std::to_string(f) + " joint " + j.first + " missing");
        continue;
      }
      take(Difference(j.second, other->second, size), "frame " + std::to_string(f) + " joint " + j.first);
    }
  ASSERT_EQ(source.entries.size(), read.entries.size());
  for (size_t i = 0; i < source.entries.size(); ++i) {
    const CharacterView::Entry& a = source.entries[i];
    const CharacterView::Entry& b = read.entries[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.texture, b.texture) << a.id;
    ASSERT_EQ(a.triangles, b.triangles) << a.id;
    ASSERT_EQ(a.skinned, b.skinned) << a.id;
    EXPECT_EQ(a.weights, b.weights) << a.id;
    limit = tolerance;
    for (const auto& j : a.rigidBindPose) {
      auto other = b.bindPose.find(j.first);
      if (other == b.bindPose.end()) {
        take(HUGE_VAL, a.id + " bind pose of " + j.first + " missing");
        continue;
      }
      take(Difference(j.second, other->second, size), a.id + " bind pose of " + j.first);
    }
    ASSERT_EQ(a.corners.size(), b.corners.size()) << a.id;
    EXPECT_EQ(a.placed, b.placed) << a.id;
    limit = tolerance + 2 * a.rigidity * a.reach * a.weightSum / size;
    if (a.rigidity > tolerance && what.rfind("default import, default profile", 0) == 0)
      std::printf("  %s: its inverse bind matrices are rigid to %.3g: deformed corners compared within %.3g\n",
                  a.id.c_str(), a.rigidity, limit);
    for (size_t f = 0; f < a.corners.size(); ++f)
      for (size_t c = 0; c < a.corners[f].size(); ++c) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d = std::max(d, std::fabs(a.corners[f][c][k] - b.corners[f][c][k]));
        take(d / size, a.id + " compared frame " + std::to_string(f) + " corner " + std::to_string(c));
      }
  }
  EXPECT_LE(worst, 1.0) << "at " << worstAt << " (the character's size " << size << ")";
}

// ---------------------------------------------------------------------------------------------
// The round trip of real documents
// ---------------------------------------------------------------------------------------------

const std::string kCorpus = KEPMO_CORPUS_DIR;
const std::string kBlenderRigs = std::string(KEPMO_TEST_DATA_DIR) + "/../interop/blender/";

struct RoundTripCase {
  std::string path;
  bool corpus;  // skipped when the corpus is not beside the project
  // Also read without texture coordinates: meshes of one vertex per position with per-vertex
  // normals and no vertex mapping, written with every vertex a position.
  bool sharedVertices = false;
};

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases = {
      {DataPath("skin_character.dae"), false, true},
      {DataPath("tight_arrays.dae"), false, true},
      {std::string(KEPMO_EXAMPLES_DIR) + "/character.dae", false, true},
  };
  for (const char* rig : {"rig-decomposed-keys", "rig-nonuniform", "rig-objanim", "rig-polylist-oriented", "rig-roll",
                          "rig-sampled-every-3", "rig-scaled", "rig-smooth-curves", "rig-unit", "rig-unparented"})
    cases.push_back({kBlenderRigs + rig + ".dae", false});
  // Exporters' dialects the extended import reads (joints without id, a skin joint whose sid is
  // another node's name).
  for (const char* doc : {"maya-joints-without-id", "skin-sid-versus-name"})
    cases.push_back({kBlenderRigs + "../dialects/" + doc + ".dae", false});
  for (const char* doc : {"identity", "morph_on_skin", "non_identity", "skin_1_influence", "skin_2_influence",
                          "skin_4_influence", "skin_joints", "skin_multi_weight_source", "skin_on_morph",
                          "skin_vertex_weights"})
    cases.push_back({kCorpus + "/khronos-cts/skin/" + doc + ".dae", true});
  cases.push_back({kCorpus + "/blender/letter-f-animated.dae", true});
  cases.push_back({kCorpus + "/blender/animated-blender-cube.dae", true});
  return cases;
}

TEST(CharacterRoundTrip, DocumentsWrittenWithTheirSkinsReadBackTheSameInBothModes) {
  int compared = 0, skipped = 0;
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.path);
    if (c.corpus && !Exists(c.path)) {
      ++skipped;
      continue;
    }
    for (const int variant : {0, 1, 2}) {
      // 0, 1: the default and the interchange profile; 2: the source read without texture
      // coordinates (where the case asks for it), in the default profile.
      if (variant == 2 && !c.sharedVertices) continue;
      const bool interchange = variant == 1;
      SCOPED_TRACE(variant == 2 ? "read without texture coordinates" : "");
      Host host;
      TempDir dir;
      const std::string out = dir.File("written.dae");
      {
        Reading source(host, c.path, true, variant != 2);
        if (variant == 2) {
          ASSERT_EQ(source.Skins()->GetVertexMapping(0), nullptr);
        }
        ASSERT_EQ(source.result, 0);
        ASSERT_NE(source.Motion(), nullptr);
        ASSERT_NE(source.Skins(), nullptr);
        const CharacterView expected = View(source.Description(), source.Motion(), source.Skins());
        ASSERT_FALSE(expected.entries.empty());
        const float fps = source.Fps() > 0 ? source.Fps() : 30.0f;
        const WriteResult written = WriteCharacter(host, out, *source.Motion(), source.Skins(), fps, interchange);
        ASSERT_TRUE(written.ok) << written.console;
        if (variant == 2) {
          // Every vertex a position: one index per corner serves positions and normals.
          const std::string doc = ReadFile(out);
          EXPECT_EQ(Count(doc, "offset=\"1\""), Count(doc, "<vertex_weights"));  // the weights' only
        }
        for (const bool extended : {false, true}) {
          Reading again(host, out, extended);
          ASSERT_EQ(again.result, 0) << (extended ? "extended" : "default") << " import of the written document";
          ExpectSameCharacter(expected, View(again.Description(), again.Motion(), again.Skins()), 1e-9,
                              std::string(extended ? "extended" : "default") + " import, " +
                                  (interchange ? "interchange" : "default") + " profile");
        }
      }
      host.ExpectNothingLeft();
    }
    ++compared;
  }
  std::printf("%d documents compared\n", compared);
  if (skipped) std::printf("%d corpus documents are not beside the project: not compared\n", skipped);
}

// ---------------------------------------------------------------------------------------------
// Containers a host fills
// ---------------------------------------------------------------------------------------------

// A skeleton (Root, and Arm 1 up Y under it) with a motion of 3 frames that turns Arm.
struct Rig {
  explicit Rig(Host& host) : host(host) {
    int error = 0;
    description = host.factory.CreateSkeletonDescription(error);
    KEPMOSkeletonJointDescription* root = description->GetRootJoint();
    root->SetName(KEPUnicodeString("Root"));
    KEPMOSkeletonJointDescription* arm = description->CreateJoint(root);
    arm->SetName(KEPUnicodeString("Arm"));
    arm->SetPosition(0, 1, 0);
    motion = host.factory.CreateBasicMotion(1, description, nullptr);
    KEPMOSkeleton* skeleton = host.factory.CreateSkeleton(description, nullptr);
    for (int f = 0; f < 3; ++f) {
      const double angle = 0.4 * f;
      const double q[4] = {std::cos(angle / 2), 0, 0, std::sin(angle / 2)};
      skeleton->GetJointByIndex(1)->SetOrientation(q);
      skeleton->GetJointByIndex(0)->SetPosition(0.5 * f, 0, 0);
      motion->AddFrame(skeleton);
    }
    host.factory.Release(skeleton);
    skins = new (host.allocator) KEPMOColladaParserSkin(host.factory);
  }
  ~Rig() {
    KEPMOColladaParserSkin::RemoveInstance(host.allocator, skins);
    host.factory.Release(motion);
    host.factory.Release(description);
  }
  Host& host;
  KEPMOSkeletonDescription* description = nullptr;
  KEPMOBasicMotion* motion = nullptr;
  KEPMOColladaParserSkin* skins = nullptr;
};

// A mesh of the given positions and triangles (vertex numbers from 1), stored under `id`.
KEPIPolyMesh* AddMesh(KEPMOColladaParserSkin& skins, const std::string& id, const std::vector<Point>& positions,
                      const std::vector<std::array<int, 3>>& triangles) {
  KEPIPolyMesh* mesh = KEPPolyFactoryRetriever::GetPolyFactory()->CreatePolyMesh();
  KEPIPolyPositionLayer* layer = nullptr;
  mesh->GetPositionLayer(layer);
  for (const Point& p : positions) {
    int v = 0;
    mesh->AddVertex(v);
    layer->SetPosition(v, p[0], p[1], p[2]);
  }
  layer->Release();
  for (const auto& t : triangles) {
    int number = 0;
    mesh->AddTriangle(t.data(), number);
  }
  KEPPolyBody* body = new KEPPolyBody;
  body->MakeFace(mesh);
  mesh->Release();
  skins.SetMesh(KEPUnicodeString(id.c_str()), body);
  return mesh;
}

// A layer with one call per vertex (from 1): {joint, weight} pairs.
void AddWeights(KEPMOColladaParserSkin& skins, const std::string& id,
                const std::vector<std::vector<std::pair<short, float>>>& perVertex) {
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  for (size_t v = 0; v < perVertex.size(); ++v) {
    std::vector<short> joints;
    std::vector<float> weights;
    for (const auto& p : perVertex[v]) {
      joints.push_back(p.first);
      weights.push_back(p.second);
    }
    layer->SetWeights(static_cast<int>(v + 1), static_cast<int>(joints.size()), joints.data(), weights.data());
  }
  skins.SetSkinLayer(KEPUnicodeString(id.c_str()), layer);
  layer->Release();
}

const std::vector<Point> kQuad = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 0}};
const std::vector<std::array<int, 3>> kQuadTriangles = {{{1, 2, 3}}, {{3, 4, 1}}};
const std::vector<std::vector<std::pair<short, float>>> kQuadWeights = {
    {{0, 1.0f}}, {{0, 1.0f}}, {{0, 0.25f}, {1, 0.5f}}, {{1, 1.0f}}};

// The ids of the geometries of a written document, in document order.
std::vector<std::string> GeometryIds(const std::string& doc) {
  std::vector<std::string> ids;
  for (size_t at = doc.find("<geometry id=\""); at != std::string::npos; at = doc.find("<geometry id=\"", at + 1)) {
    const size_t from = at + 14;
    ids.push_back(doc.substr(from, doc.find('"', from) - from));
  }
  return ids;
}

TEST(CharacterIds, EntryIdsBecomeUniqueNCNamesAndValidOnesStayAsTheyAre) {
  // Entry ids in container order, and the geometry ids they are written as: characters outside
  // ASCII letters, digits, '_', '-' and '.' become '_' (one per UTF-8 character), a first
  // character that is no letter or '_' gets a '_' before it, ids that are NCNames already keep
  // their text (also when an earlier entry's made id would be the same), clashes with each
  // other or with the ids the motion writes (joint nodes, "VisualSceneNode") take _2, _3, ...
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a b", "a_b_2"},        // "a_b" is a later entry's own, valid id
      {"a_b", "a_b"},
      {"Body", "Body"},
      {"1st", "_1st"},
      {"", "_"},
      {"-dash", "_-dash"},
      {".dot", "_.dot"},
      {"h\xC3\xA9llo w\xC3\xB6rld", "h_llo_w_rld"},  // é and ö: one '_' each
      {"x:y", "x_y"},
      {"Arm", "Arm_2"},               // a joint node's id
      {"VisualSceneNode", "VisualSceneNode_2"},
      {"Body-skin", "Body-skin_2"},   // the controller id of "Body"
      {"tab\there", "tab_here"},
      {"\xC3\xA9", "__2"},                // é: "_", which the empty id has, and then its "_2"
      {"_2", "_2"},                         // valid as it is: it keeps its text
      {"\xC3\xBC", "__3"},
  };
  Host host;
  {
    Rig rig(host);
    for (const auto& id : ids) AddMesh(*rig.skins, id.first, kQuad, kQuadTriangles);
    TempDir dir;
    const std::string out = dir.File("ids.dae");
    ASSERT_TRUE(WriteCharacter(host, out, *rig.motion, rig.skins, 30.0f).ok);
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.push_back(id.second);
    EXPECT_EQ(GeometryIds(ReadFile(out)), expected);
    // Both imports read every geometry back under its written id (a repeated id would fail).
    for (const bool extended : {false, true}) {
      Reading again(host, out, extended);
      ASSERT_EQ(again.result, 0);
      std::vector<std::string> read;
      for (int i = 0; i < again.Skins()->GetNbSkins(); ++i) read.push_back(again.Skins()->GetSkinId(i).Std());
      EXPECT_EQ(read, expected) << (extended ? "extended" : "default");
    }
  }
  host.ExpectNothingLeft();
}

TEST(CharacterDocument, WithoutAnEntryToWriteTheDocumentIsTheMotionsAlone) {
  // No container, an empty one, and one whose only entry has no mesh (a texture name alone):
  // the same bytes, with no sid on the joint nodes.
  Host host;
  {
    Rig rig(host);
    KEPUnicodeString texture("lonely.png");
    TempDir dir;
    ASSERT_TRUE(WriteCharacter(host, dir.File("none.dae"), *rig.motion, nullptr, 30.0f).ok);
    ASSERT_TRUE(WriteCharacter(host, dir.File("empty.dae"), *rig.motion, rig.skins, 30.0f).ok);
    rig.skins->SetTexture(KEPUnicodeString("nomesh"), texture);
    ASSERT_TRUE(WriteCharacter(host, dir.File("nomesh.dae"), *rig.motion, rig.skins, 30.0f).ok);
    const std::string none = ReadFile(dir.File("none.dae"));
    EXPECT_EQ(none.find(" sid=\"Root\""), std::string::npos);
    EXPECT_EQ(ReadFile(dir.File("empty.dae")), none);
    EXPECT_EQ(ReadFile(dir.File("nomesh.dae")), none);
  }
  host.ExpectNothingLeft();
}

TEST(CharacterDocument, BothEntryPointsAndBothProfilesWriteTheSameCharacter) {
  Host host;
  {
    Rig rig(host);
    AddMesh(*rig.skins, "Body", kQuad, kQuadTriangles);
    AddWeights(*rig.skins, "Body", kQuadWeights);
    KEPUnicodeString texture("skin & bones.png");
    rig.skins->SetTexture(KEPUnicodeString("Body"), texture);
    TempDir dir;
    std::map<std::string, std::string> documents;
    for (const bool interchange : {false, true})
      for (const bool oldEntry : {false, true}) {
        const std::string name = std::string(interchange ? "interchange" : "default") + (oldEntry ? "-old" : "-current");
        KEPMOColladaWriter::CharacterCounts counts;
        ASSERT_TRUE(WriteCharacter(host, dir.File(name + ".dae"), *rig.motion, rig.skins, 30.0f, interchange, oldEntry,
                                   &counts)
                        .ok)
            << name;
        EXPECT_EQ(counts.geometries, 1);
        EXPECT_EQ(counts.controllers, 1);
        EXPECT_EQ(counts.triangles, 2);
        EXPECT_EQ(counts.weightedPositions, 4);
        documents[name] = ReadFile(dir.File(name + ".dae"));
        for (const bool extended : {false, true}) {
          Reading again(host, dir.File(name + ".dae"), extended);
          ASSERT_EQ(again.result, 0) << name;
          ASSERT_EQ(again.Skins()->GetNbSkins(), 1) << name;
          EXPECT_EQ(again.Skins()->GetTexture(0).Std(), "skin & bones.png") << name;
          ASSERT_NE(again.Skins()->GetSkinLayer(0), nullptr) << name;
        }
      }
    EXPECT_EQ(documents["default-old"], documents["default-current"]);
    EXPECT_EQ(documents["interchange-old"], documents["interchange-current"]);
    // The interchange profile adds its asset dates and scene element, nothing else.
    const std::string& plain = documents["default-current"];
    const std::string& interchange = documents["interchange-current"];
    EXPECT_NE(plain.find("<library_controllers>"), std::string::npos);
    EXPECT_EQ(Count(interchange, "\n"), Count(plain, "\n") + 5);
    // The image carries the name as a URI (blank percent-encoded, & escaped for XML).
    EXPECT_NE(plain.find("<init_from>skin%20&amp;%20bones.png</init_from>"), std::string::npos);
    EXPECT_NE(plain.find("<texture>skin &amp; bones.png</texture>"), std::string::npos);
  }
  host.ExpectNothingLeft();
}

TEST(CharacterPositions, VerticesOfOnePositionShareItWhereTheyAgreeAndWeightsStayAsHeld) {
  // Six vertices from four positions: position 0 made vertices 1 and 4 (same place, same
  // weights: one written position), position 2 made vertices 3 and 5 at one place with other
  // weights (two written positions, so that neither loses its weights). Vertex 3's weights add
  // up to 0.75 and stay so; vertex 6 has none.
  Host host;
  {
    Rig rig(host);
    AddMesh(*rig.skins, "Body", {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 0, 0}, {1, 2, 0}, {0, 2, 0}},
            {{{1, 2, 3}}, {{5, 6, 4}}});
    AddWeights(*rig.skins, "Body", {{{0, 1.0f}}, {{0, 1.0f}}, {{0, 0.25f}, {1, 0.5f}}, {{0, 1.0f}}, {{1, 1.0f}}, {}});
    KEPRawCollint* mapping = new KEPRawCollint[4];
    for (int v : {1, 4}) mapping[0].Append(v);
    mapping[1].Append(2);
    for (int v : {3, 5}) mapping[2].Append(v);
    mapping[3].Append(6);
    rig.skins->SetVertexMapping(KEPUnicodeString("Body"), mapping);
    TempDir dir;
    const std::string out = dir.File("shared.dae");
    KEPMOColladaWriter::CharacterCounts counts;
    ASSERT_TRUE(WriteCharacter(host, out, *rig.motion, rig.skins, 30.0f, false, false, &counts).ok);
    EXPECT_EQ(counts.weightedPositions, 4);  // positions of vertices 1, 2, 3 and 5
    const std::string doc = ReadFile(out);
    EXPECT_NE(doc.find("<float_array id=\"Body-positions-array\" count=\"15\">0 0 0 1 0 0 1 2 0 1 2 0 0 2 0</float_array>"),
              std::string::npos);
    EXPECT_NE(doc.find("<vcount>1 1 2 1 0</vcount>"), std::string::npos);
    EXPECT_NE(doc.find("<p>0 1 2 3 4 0</p>"), std::string::npos);
    EXPECT_NE(doc.find("<float_array id=\"Body-skin-weights-array\" count=\"5\">1 1 0.25 0.5 1</float_array>"),
              std::string::npos);
    const CharacterView expected = View(rig.description, rig.motion, rig.skins);
    for (const bool extended : {false, true}) {
      Reading again(host, out, extended);
      ASSERT_EQ(again.result, 0);
      ExpectSameCharacter(expected, View(again.Description(), again.Motion(), again.Skins()), 1e-12,
                          extended ? "extended" : "default");
      // Bound in the rest posture: Arm's bind pose is 1 up Y.
      const kepmo_tool::JointWorlds bind =
          kepmo_tool::SkeletonJointWorlds(*again.Description(), *again.Skins()->GetSkeletons()[0]);
      EXPECT_NEAR(bind.transforms[1].GetVector()[1], 1.0, 1e-15);
    }
  }
  host.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------------
// Entries the document cannot carry
// ---------------------------------------------------------------------------------------------

struct BadEntryCase {
  const char* name;
  // Spoils the rig's entry "Body" (a quad with weights and a texture name).
  std::function<void(Rig&)> spoil;
  const char* notice;  // what the notice says after "skin \"Body\" (entry 0): "
};

void SetPosition(KEPMOColladaParserSkin& skins, int vertex, double x) {
  KEPIPolyMesh* mesh = kepmo_tool::MeshOfBody(skins.GetMesh(0, 0));
  KEPIPolyPositionLayer* layer = nullptr;
  mesh->GetPositionLayer(layer);
  layer->SetPosition(vertex, x, 0, 0);
  layer->Release();
}

void SetBindPlacement(Rig& rig, const KEPCDSTransformation& placement) {
  KEPMOSkeleton* skeleton = rig.host.factory.CreateSkeleton(rig.description, nullptr);
  skeleton->GetJointByIndex(1)->GetMOSkeletonJointImpl()->SetPlacement(placement);
  rig.skins->SetSkeleton(KEPUnicodeString("Body"), skeleton);
  rig.host.factory.Release(skeleton);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const std::vector<BadEntryCase> kBadEntries = {
    {"weights on a vertex the mesh lacks",
     [](Rig& rig) { AddWeights(*rig.skins, "Body", {{{0, 1.0f}}, {}, {}, {}, {{1, 1.0f}}}); },
     "its skin layer weights vertex 5, which the mesh (4 vertices) does not have"},
    {"a joint index past the skeleton", [](Rig& rig) { AddWeights(*rig.skins, "Body", {{{2, 1.0f}}}); },
     "vertex 1 is weighted by joint index 2, outside the skeleton's 2 joints"},
    {"a negative joint index", [](Rig& rig) { AddWeights(*rig.skins, "Body", {{}, {{-1, 1.0f}}}); },
     "vertex 2 is weighted by joint index -1, outside the skeleton's 2 joints"},
    {"more influences than joints",
     [](Rig& rig) { AddWeights(*rig.skins, "Body", {{{0, 0.5f}, {0, 0.25f}, {1, 0.25f}}}); },
     "vertex 1 has 3 influences, more than the skeleton's 2 joints"},
    {"a weight that is not finite",
     [](Rig& rig) { AddWeights(*rig.skins, "Body", {{}, {}, {{1, std::numeric_limits<float>::infinity()}}}); },
     "vertex 3 has a weight that is not finite"},
    {"a position that is not finite", [](Rig& rig) { SetPosition(*rig.skins, 2, kNaN); },
     "vertex 2 has a number that is not finite"},
    {"a texture coordinate that is not finite",
     [](Rig& rig) {
       KEPIPolyTexCoordLayer* layer = nullptr;
       kepmo_tool::MeshOfBody(rig.skins->GetMesh(0, 0))->GetTexCoordLayer(layer);
       layer->SetTexCoord(4, 0.5, -kInf);
       layer->Release();
     },
     "vertex 4 has a number that is not finite"},
    {"a bind-pose skeleton of another description",
     [](Rig& rig) {
       int error = 0;
       KEPMOSkeletonDescription* other = rig.host.factory.CreateSkeletonDescription(error);
       other->CreateJoint(other->GetRootJoint());
       KEPMOSkeleton* skeleton = rig.host.factory.CreateSkeleton(other, nullptr);
       rig.skins->SetSkeleton(KEPUnicodeString("Body"), skeleton);
       rig.host.factory.Release(skeleton);
       rig.host.factory.Release(other);
     },
     "its bind-pose skeleton is of another skeleton description than the motion's"},
    {"a bind pose that cannot be inverted",
     [](Rig& rig) {
       KEPCDSTransformation flat;
       flat.GetMatrix()(2, 2) = 0;
       SetBindPlacement(rig, flat);
     },
     "the bind pose of joint \"Arm\" cannot be inverted"},
    {"a bind pose that is not finite",
     [](Rig& rig) {
       KEPCDSTransformation far;
       far.GetVector() = KEPCDS3Vector(kInf, 0, 0);
       SetBindPlacement(rig, far);
     },
     "the bind pose of joint \"Arm\" has a number that is not finite"},
    {"a vertex mapping naming a vertex the mesh lacks",
     [](Rig& rig) {
       KEPRawCollint* mapping = new KEPRawCollint[4];
       for (int p = 0; p < 4; ++p) mapping[p].Append(p == 2 ? 7 : p + 1);
       rig.skins->SetVertexMapping(KEPUnicodeString("Body"), mapping);
     },
     "its vertex mapping names vertex 7, which the mesh (4 vertices) does not have"},
    {"a vertex mapping naming a vertex twice",
     [](Rig& rig) {
       KEPRawCollint* mapping = new KEPRawCollint[4];
       for (int p = 0; p < 4; ++p) mapping[p].Append(p == 3 ? 1 : p + 1);
       rig.skins->SetVertexMapping(KEPUnicodeString("Body"), mapping);
     },
     "its vertex mapping names vertex 1 twice"},
    {"a mesh without triangles",
     [](Rig& rig) { AddMesh(*rig.skins, "Body", kQuad, {}); }, "its mesh has no triangle"},
    {"a texture name with a control character",
     [](Rig& rig) {
       KEPUnicodeString texture("bell\x07.png");
       rig.skins->SetTexture(KEPUnicodeString("Body"), texture);
     },
     "its texture name holds the control character 7, which an XML document cannot carry"},
};

TEST(CharacterFailure, AnEntryTheDocumentCannotCarryFailsTheWriteAndLeavesTheTargetAsItWas) {
  for (const BadEntryCase& c : kBadEntries) {
    for (const bool oldEntry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (oldEntry ? ", old entry" : ""));
      Host host;
      {
        Rig rig(host);
        AddMesh(*rig.skins, "Body", kQuad, kQuadTriangles);
        AddWeights(*rig.skins, "Body", kQuadWeights);
        KEPUnicodeString texture("body.png");
        rig.skins->SetTexture(KEPUnicodeString("Body"), texture);
        c.spoil(rig);
        TempDir dir;
        const std::string out = dir.File("target.dae");
        FILE* f = std::fopen(out.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("what was there", f);
        std::fclose(f);
        const WriteResult run = WriteCharacter(host, out, *rig.motion, rig.skins, 30.0f, false, oldEntry);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.console.find("KEPMOColladaWriter::Write - Couldn't write file '" + out + "': skin \"Body\" (entry 0): " +
                                   c.notice + "\n"),
                  std::string::npos)
            << run.console;
        EXPECT_EQ(ReadFile(out), "what was there");
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target.dae"});
      }
      host.ExpectNothingLeft();
    }
  }
}

}  // namespace
