// Imports side by side: parsers on different threads, each with its own allocator and factory,
// give exactly what one import alone gives (valid and failing documents alike, the XML layer's
// reason included) and leave nothing behind in any ledger. Run under ThreadSanitizer by the
// test script, where a shared, unsynchronised host state is reported as a race.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostInvariants.h"
#include "TestSupport.h"
#include "bench/BenchDocument.h"

using namespace kepmo_test;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20;

// Bytes of values, folded into one number (FNV-1a), so that two imports can be compared whole.
class Fingerprint {
 public:
  void Add(const void* data, size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) m_hash = (m_hash ^ p[i]) * 1099511628211ull;
  }
  template <class T>
  void Add(const T& value) {
    Add(&value, sizeof value);
  }
  void AddPlacement(const KEPCDSTransformation& t) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Add(t.GetMatrix()(r, c));
    for (int i = 0; i < 3; ++i) Add(t.GetVector()[i]);
  }
  uint64_t Get() const { return m_hash; }

 private:
  uint64_t m_hash = 14695981039346656037ull;
};

// What an import of one document gave, as a host sees it.
struct Outcome {
  long result = -1;
  std::string errors;    // the error stream: messages and the failure chain
  std::string xmlError;  // KEPIXMLDOMDocumentBuilder::GetLastError() right after Parse
  int joints = -1;
  int frames = -1;
  float frameRate = 0;
  std::string skins;  // per skin: vertices, triangles, weight calls
  uint64_t motionPrint = 0;
  uint64_t skinPrint = 0;
  int skinnedSkins = -1;  // skins of the skinned skeleton description made from the container
  uint64_t writtenPrint = 0;  // the bytes of the motion written back out (0: none written)
  std::vector<std::string> broken;  // host invariants that do not hold
  std::string leftBehind;           // what the allocator or factory still held afterwards

  bool operator==(const Outcome& o) const {
    return result == o.result && errors == o.errors && xmlError == o.xmlError && joints == o.joints &&
           frames == o.frames && frameRate == o.frameRate && skins == o.skins && motionPrint == o.motionPrint &&
           skinPrint == o.skinPrint && skinnedSkins == o.skinnedSkins && writtenPrint == o.writtenPrint &&
           broken == o.broken &&
           leftBehind == o.leftBehind;
  }
  std::string Describe() const {
    std::ostringstream s;
    s << "result " << result << ", joints " << joints << ", frames " << frames << ", fps " << frameRate
      << ", skins [" << skins << "], skinned " << skinnedSkins << ", motion " << motionPrint << ", skin "
      << skinPrint << ", written " << writtenPrint << ", xml error \"" << xmlError << "\", left behind \"" << leftBehind << "\", "
      << broken.size() << " broken invariants, errors:\n"
      << errors;
    return s.str();
  }
};

void DescribeSkins(KEPMOColladaParserSkin& skin, Outcome& out) {
  Fingerprint print;
  std::ostringstream summary;
  for (int i = 0; i < skin.GetNbSkins(); ++i) {
    summary << skin.GetSkinId(i).Std() << ":";
    KEPPolyBody* body = skin.GetMesh(i, 0);
    KEPPolyFace* face = body && body->GetFaces().Size() >= 1 ? static_cast<KEPPolyFace*>(body->GetFaces()[1]) : nullptr;
    KEPIPolyMesh* mesh = face && face->GetSurface() ? face->GetSurface()->AsMesh() : nullptr;
    if (mesh) {
      summary << mesh->GetNbVertices() << "v" << mesh->GetNbTriangles() << "t";
      for (int v = 1; v <= mesh->GetNbVertices(); ++v) {
        print.Add(mesh->GetPosition(v), 3 * sizeof(double));
        if (const double* n = mesh->GetNormal(v)) print.Add(n, 3 * sizeof(double));
        if (const double* uv = mesh->GetTexCoord(v)) print.Add(uv, 2 * sizeof(double));
      }
      for (int t = 1; t <= mesh->GetNbTriangles(); ++t) print.Add(mesh->GetTriangle(t), 3 * sizeof(int));
    }
    if (KEPPolySurfaceVertexSkinLayer* layer = skin.GetSkinLayer(i)) {
      summary << layer->GetCalls().size() << "w";
      for (const auto& call : layer->GetCalls()) {
        print.Add(call.vertex);
        print.Add(call.count);
      }
      if (!layer->GetJoints().empty()) print.Add(layer->GetJoints().data(), layer->GetJoints().size() * sizeof(short));
      if (!layer->GetWeights().empty())
        print.Add(layer->GetWeights().data(), layer->GetWeights().size() * sizeof(float));
    }
    summary << skin.GetTexture(i).Std() << ";";
  }
  out.skins = summary.str();
  out.skinPrint = print.Get();
}

struct Document {
  std::string name;
  std::string path;
  bool texCoords = true;  // SetGenerateTexCoords
  bool dof = false;       // SetCreateDOFSkeleton
};

// One import of a document through a new parser of the host's, as a host does it: parse, read
// everything back, make a skinned skeleton, write the motion to `out` with a writer of the
// host's, destroy. Only the calling thread's objects (and the process-wide services) are
// touched.
Outcome Import(KEPMemAllocator& allocator, KEPMOFactory& factory, const Document& doc, const std::string& written) {
  Outcome out;
  const std::string& path = doc.path;
  const KEPUnicodeString fileId("doc");
  KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
  parser->SetGenerateTexCoords(doc.texCoords ? 1 : 0);
  parser->SetCreateDOFSkeleton(doc.dof ? 1 : 0);
  {
    CapturedStream errors;
    parser->SetErrorOutputStream(errors.stream());
    out.result = parser->Parse(KEPUnicodeString(path.c_str()), fileId);
    out.xmlError = KEPIXMLDOMDocumentBuilder::GetLastError().Std();
    parser->SetErrorOutputStream(nullptr);
    out.errors = errors.text();
  }
  if (KEPMOSkeletonDescription* d = parser->GetSkeletonDescription()) out.joints = d->GetNbJoints();
  if (KEPMOBasicMotion* motion = parser->GetMotionFromFileId(fileId)) {
    out.frames = motion->GetNbFrames();
    Fingerprint print;
    KEPCDSTransformation t;
    for (int f = 0; f < motion->GetNbFrames(); ++f)
      for (int j = 0; motion->GetPlacement(f, j, t); ++j) print.AddPlacement(t);
    out.motionPrint = print.Get();
    if (motion->GetNbFrames() > 0) {
      KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
      motion->SetCurrentFrame(0);
      if (writer->Write(written.c_str(), *motion, motion->GetNbFrames(), parser->GetFrameRate(fileId), "scene")) {
        const std::string bytes = ReadFile(written);
        Fingerprint file;
        file.Add(bytes.data(), bytes.size());
        out.writtenPrint = file.Get();
      }
      KEPMOColladaWriter::RemoveInstance(allocator, writer);
    }
  }
  out.frameRate = parser->GetFrameRate(fileId);
  if (KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(fileId)) DescribeSkins(*skin, out);
  out.broken = CheckHostInvariants(*parser, {"doc"});
  if (parser->GetSkinFromFileId(fileId)) {
    if (KEPMOSkinnedSkeletonDescription* skinned = parser->CreateSkinnedSkeletonDescription(fileId)) {
      out.skinnedSkins = skinned->GetNbSkins();
      factory.Release(skinned);
    }
  }
  KEPMOColladaParser::RemoveInstance(allocator, parser);
  std::ostringstream left;
  if (allocator.GetLiveBlocks() != 0) left << allocator.GetLiveBlocks() << " blocks; ";
  if (allocator.GetBadFrees() != 0) left << allocator.GetBadFrees() << " bad frees; ";
  if (factory.GetLiveObjects() != 0) left << factory.GetLiveObjects() << " factory objects; ";
  if (factory.GetBadReleases() != 0) left << factory.GetBadReleases() << " bad releases; ";
  out.leftBehind = left.str();
  return out;
}

// Valid documents (a skeleton and its motion, skins with meshes, a textured polygon mesh, the
// same under other options, a generated document large enough to be read through a file
// mapping, whose long arrays are converted side by side) and failing ones (not well-formed
// XML, a missing file, and failures of each reading step).
std::vector<Document> Documents() {
  std::vector<Document> docs = {
      {"walk", std::string(KEPMO_EXAMPLES_DIR) + "/walk.dae"},
      {"character", std::string(KEPMO_EXAMPLES_DIR) + "/character.dae"},
      {"geom_quad", DataPath("geom_quad.dae")},
      {"skin_character", DataPath("skin_character.dae")},
      {"character, shared vertices", std::string(KEPMO_EXAMPLES_DIR) + "/character.dae", false},
      {"walk, DOF skeleton", std::string(KEPMO_EXAMPLES_DIR) + "/walk.dae", true, true},
      {"bad_xml_truncated", DataPath("bad_xml_truncated.dae")},
      {"bad_xml_mismatched", DataPath("bad_xml_mismatched.dae")},
      {"missing", DataPath("no_such_document.dae")},
      {"bad_scene_matrix_word", DataPath("bad_scene_matrix_word.dae")},
      {"bad_anim_output_short", DataPath("bad_anim_output_short.dae")},
      {"bad_geom_position_index_range", DataPath("bad_geom_position_index_range.dae")},
      {"bad_skin_joint_index_range", DataPath("bad_skin_joint_index_range.dae")},
  };
  kepmo_bench::DocumentOptions options;
  options.joints = 12;
  options.keys = 40;
  options.triangles = 8000;  // about 1.1 MB: the file is mapped, its long arrays converted side by side
  std::string text;
  kepmo_bench::WriteDocument(options, text);
  docs.push_back({"generated", WriteTempFile(text)});
  return docs;
}

TEST(ImportsSideBySide, EachThreadGetsWhatOneImportAloneGetsAndNothingIsLeft) {
  const std::vector<Document> docs = Documents();
  const long polyLiveAtStart = KEPPolyRefCounted::GetLiveCount();
  const long polyBadAtStart = KEPPolyRefCounted::GetBadReleases();
  std::vector<Outcome> expected;
  {
    // The parser's console lines are kept out of the test's output, here and below (the
    // checks come after the capture ends, so that their messages are seen).
    ConsoleCapture console;
    KEPMemAllocator allocator;
    KEPMOFactory factory(allocator);
    for (const Document& doc : docs) expected.push_back(Import(allocator, factory, doc, WriteTempFile("")));
  }
  // The table itself: the valid documents import with what they hold, the failing ones fail
  // with a failure chain or an XML reason.
  for (size_t d = 0; d < docs.size(); ++d) {
    const Outcome& e = expected[d];
    const bool bad = docs[d].name.compare(0, 4, "bad_") == 0 || docs[d].name == "missing";
    EXPECT_EQ(e.result, bad ? 1 : 0) << docs[d].name << ": " << e.Describe();
    EXPECT_TRUE(e.broken.empty()) << docs[d].name;
    EXPECT_EQ(e.leftBehind, "") << docs[d].name;
    if (bad) {
      EXPECT_TRUE(!e.errors.empty() || !e.xmlError.empty()) << docs[d].name << " fails without a reason";
    }
  }
  auto of = [&](const std::string& name) -> const Outcome& {
    for (size_t d = 0; d < docs.size(); ++d)
      if (docs[d].name == name) return expected[d];
    ADD_FAILURE() << "no document " << name;
    return expected.front();
  };
  EXPECT_GT(of("walk").joints, 1);
  EXPECT_GT(of("walk").frames, 1);
  EXPECT_NE(of("walk").writtenPrint, 0u);
  EXPECT_GT(of("character").skinnedSkins, 0);
  EXPECT_NE(of("character").skins, of("character, shared vertices").skins);
  EXPECT_EQ(of("geom_quad").skins, "Quad:6v2tskin.png;");  // the quad as two triangles of their own corners
  EXPECT_NE(of("bad_xml_truncated").xmlError, "");
  EXPECT_NE(of("missing").xmlError.find("cannot open file"), std::string::npos) << of("missing").xmlError;
  EXPECT_EQ(of("generated").joints, 12);
  EXPECT_EQ(of("generated").frames, 40);

  // All threads start together, each with its own allocator and factory, and take the
  // documents in an order of their own, so that different steps of different documents meet.
  std::atomic<int> ready{0};
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::string> ledgers(kThreads);
  std::vector<std::string> written(kThreads);
  for (std::string& path : written) path = WriteTempFile("");
  ConsoleCapture console;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      KEPMemAllocator allocator;
      KEPMOFactory factory(allocator);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < docs.size(); ++k) {
          const size_t d = (k + static_cast<size_t>(t) * 5 + static_cast<size_t>(round)) % docs.size();
          const Outcome got = Import(allocator, factory, docs[d], written[t]);
          if (!(got == expected[d]))
            mismatches[t].push_back(docs[d].name + " in round " + std::to_string(round) + ": " + got.Describe() +
                                    "\nexpected: " + expected[d].Describe());
        }
      }
      std::ostringstream left;
      left << allocator.GetLiveBlocks() << " blocks, " << allocator.GetLiveBytes() << " bytes, "
           << allocator.GetBadFrees() << " bad frees, " << factory.GetLiveObjects() << " objects, "
           << factory.GetBadReleases() << " bad releases";
      ledgers[t] = left.str();
    });
  }
  for (std::thread& thread : threads) thread.join();
  console.text();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ledgers[t], "0 blocks, 0 bytes, 0 bad frees, 0 objects, 0 bad releases") << "thread " << t;
    EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ", " << mismatches[t].size() << " mismatches, first: "
                                       << (mismatches[t].empty() ? std::string() : mismatches[t].front());
  }
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), polyLiveAtStart) << "polyhedral objects still live";
  EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), polyBadAtStart);
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), 0) << "XML documents still held";
}

}  // namespace
