// The import's memory limit (SetMemoryLimit): a document whose counts multiply into more than
// the limit fails before the storage is taken, each step at its own failure point, with what
// the host objects hold counted as they count it themselves; and the tool's --max-memory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostInvariants.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "bench/BenchDocument.h"

namespace {

using namespace kepmo_test;

constexpr size_t kMiB = size_t{1} << 20;

const char kIdentity[] = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

// `joints` joints in a flat list (a root and its children) and one animation of `keys` identity
// keys on the root: small text whose motion holds joints x keys postures.
std::string FlatSkeletonWithLongAnimation(int joints, int keys) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
      "<library_animations><animation id=\"root-anim\">\n<source id=\"in\"><float_array count=\"" +
      std::to_string(keys) + "\">";
  for (int k = 0; k < keys; ++k) text += (k ? " " : "") + std::to_string(k);
  text += "</float_array><technique_common><accessor count=\"" + std::to_string(keys) +
          "\" stride=\"1\"/></technique_common></source>\n<source id=\"out\"><float_array count=\"" +
          std::to_string(16 * keys) + "\">";
  for (int k = 0; k < keys; ++k) text += (k ? " " : "") + std::string(kIdentity);
  text += "</float_array><technique_common><accessor count=\"" + std::to_string(keys) +
          "\" stride=\"16\"/></technique_common></source>\n"
          "<sampler id=\"s\"><input semantic=\"INPUT\" source=\"#in\"/><input semantic=\"OUTPUT\" source=\"#out\"/>"
          "</sampler><channel source=\"#s\" target=\"j0/transform\"/>\n</animation></library_animations>\n"
          "<library_visual_scenes><visual_scene id=\"scene\">\n<node id=\"j0\" sid=\"j0\" type=\"JOINT\"><matrix>" +
          std::string(kIdentity) + "</matrix>\n";
  for (int j = 1; j < joints; ++j)
    text += "<node id=\"j" + std::to_string(j) + "\" sid=\"j" + std::to_string(j) + "\" type=\"JOINT\"><matrix>" +
            kIdentity + "</matrix></node>\n";
  text += "</node>\n</visual_scene></library_visual_scenes>\n</COLLADA>\n";
  return text;
}

std::string Generated(int joints, int keys, int triangles, bool polylist) {
  kepmo_bench::DocumentOptions options;
  options.joints = joints;
  options.keys = keys;
  options.triangles = triangles;
  options.polylist = polylist;
  std::string text;
  kepmo_bench::WriteDocument(options, text);
  return text;
}

// ---- The product of two counts --------------------------------------------------------------

// 3,000 joints and 3,000 keys: a document of less than half a megabyte whose motion alone holds
// 9 million postures (close to a gigabyte, and as much again for the table it is filled from).
// Under a limit of 256 MiB the animations step refuses before either is made; the process (a
// child, so that its peak is its own) stays far below the motion's size.
TEST(MemoryLimit, AProductOfCountsBeyondTheLimitFailsBeforeTheStorageIsTaken) {
  const std::string path = WriteTempFile(FlatSkeletonWithLongAnimation(3000, 3000));
  constexpr size_t kLimit = 256 * kMiB;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    const LimitedRun run = ParseLimited(path, kLimit);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::string report = "result " + std::to_string(run.result) + "\nlines";
    for (int line : run.lines) report += " " + std::to_string(line);
    report += "\npeak " + std::to_string(run.peak) + "\nallocator " + std::to_string(run.allocatorPeak) +
              "\nrss " + std::to_string(static_cast<long long>(usage.ru_maxrss) * 1024) + "\nproblems " +
              std::to_string(run.problems.size()) + "\nclean " +
              std::to_string(::testing::Test::HasFailure() ? 0 : 1) + "\n" + run.errors;
    const ssize_t written = write(pipeEnds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  close(pipeEnds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

  std::map<std::string, std::string> fields;
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    const size_t blank = line.find(' ');
    fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    at = end + 1;
  }
  const std::string errors = report.substr(at);
  EXPECT_EQ(fields["result"], "1") << report;
  EXPECT_EQ(fields["lines"], "1961 298") << report;
  EXPECT_NE(errors.find("Import memory limit of 268435456 bytes reached: the motion of 3000 joints x 3000 keys asks "
                        "for "),
            std::string::npos)
      << errors;
  EXPECT_EQ(fields["problems"], "0");
  EXPECT_EQ(fields["clean"], "1") << "the host was not left empty";
  EXPECT_LE(std::stoull(fields["peak"]), kLimit);
  EXPECT_LT(std::stoull(fields["allocator"]), 16 * kMiB);
  EXPECT_LT(std::stoull(fields["rss"]), 300 * kMiB) << report;
  RecordProperty("child_peak_rss_bytes", fields["rss"]);
}

// ---- Each step at its own failure point -----------------------------------------------------

// A document of every section read under limits from a small part of its peak up to it: the
// step that meets the limit fails at its own failure point, and the chain ends at its section.
// Every step's point is met somewhere on the way.
TEST(MemoryLimit, EachStepMeetsTheLimitAtItsOwnFailurePoint) {
  for (const bool polylist : {false, true}) {
    SCOPED_TRACE(polylist ? "polylist" : "triangles");
    const std::string path = WriteTempFile(Generated(24, 40, 400, polylist));
    const LimitedRun clean = ParseLimited(path, 0);
    ASSERT_EQ(clean.result, 0) << clean.errors;
    ASSERT_GT(clean.peak, 0u);
    // Innermost memory line -> outermost line, as met.
    std::set<std::pair<int, int>> met;
    constexpr size_t kSteps = 400;
    for (size_t i = 1; i <= kSteps; ++i) {
      const size_t limit = clean.peak * i / kSteps;
      SCOPED_TRACE("limit " + std::to_string(limit));
      const LimitedRun run = ParseLimited(path, limit);
      EXPECT_LE(run.peak, limit);
      EXPECT_TRUE(run.problems.empty());
      if (limit >= clean.peak) {
        EXPECT_EQ(run.result, 0) << run.errors;
        continue;
      }
      ASSERT_EQ(run.result, 1);
      ASSERT_FALSE(run.lines.empty());
      EXPECT_NE(run.errors.find("Import memory limit of " + std::to_string(limit) + " bytes reached: "),
                std::string::npos)
          << run.errors;
      met.insert({run.lines.front(), run.lines.back()});
      if (HasFailure()) return;
    }
    // The steps that reserve before they make, and the scratch arrays (of the animations and
    // the meshes: those of the skins are smaller than what the meshes took before them).
    for (const std::pair<int, int>& pair : {std::pair<int, int>{1964, 293}, {1961, 298}, {1962, 303}, {1963, 308},
                                           {1960, 298}, {1960, 303}})
      EXPECT_EQ(met.count(pair), 1u) << "memory line " << pair.first << " in section " << pair.second;
    // Nothing else: every failure under a limit starts at one of the limit's points.
    for (const auto& pair : met) EXPECT_TRUE(pair.first >= 1960 && pair.first <= 1964) << pair.first;
  }
}

// Without a limit, or with 0 after one, the import is the unlimited one.
TEST(MemoryLimit, ZeroSetsNoLimit) {
  const std::string path = WriteTempFile(FlatSkeletonWithLongAnimation(40, 40));
  Host host;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  EXPECT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("unlimited")), 0);
  const size_t peak = parser->GetMemoryPeak();
  parser->SetMemoryLimit(peak / 2);
  EXPECT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("limited")), 1);
  parser->SetMemoryLimit(0);
  EXPECT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("again")), 0);
  ASSERT_NE(parser->GetMotionFromFileId(KEPUnicodeString("again")), nullptr);
  EXPECT_EQ(parser->GetMotionFromFileId(KEPUnicodeString("again"))->GetNbFrames(), 40);
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
}

// ---- What is counted ------------------------------------------------------------------------

// The host objects tell what they hold as they are made and filled, and what an object of given
// counts will hold, the same.
TEST(MemoryLimit, HostObjectsCountTheirStorageAsTheyWillHoldIt) {
  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  int error = 0;
  KEPMOSkeletonDescription* description = factory.CreateSkeletonDescription(error);
  size_t expected = description->GetStorageBytes();
  for (int j = 1; j < 50; ++j) {
    KEPMOSkeletonJointDescription* joint = description->CreateJoint(description->GetJoint(j / 3));
    const std::string name(static_cast<size_t>(j), 'n');
    joint->SetName(KEPUnicodeString(name.c_str()));
    expected += KEPMOSkeletonDescription::JointStorageBytes(name.size());
  }
  EXPECT_EQ(description->GetStorageBytes(), expected);

  KEPMOSkeleton* skeleton = factory.CreateSkeleton(description, nullptr);
  EXPECT_EQ(skeleton->GetStorageBytes(), KEPMOSkeleton::StorageBytesFor(50));
  KEPMOBasicMotion* motion = factory.CreateBasicMotion(1, description, nullptr);
  for (int f = 0; f < 70; ++f) motion->AddFrame(skeleton);
  EXPECT_EQ(motion->GetStorageBytes(), KEPMOBasicMotion::StorageBytesFor(50, 70));
  EXPECT_GE(motion->GetStorageBytes(), 50u * 70u * sizeof(KEPCDSTransformation));

  // Meshes of sizes around their blocks' bounds, with and without normals and texture
  // coordinates on every vertex.
  for (int vertices : {1, 63, 64, 65, 200, 5000}) {
    for (int layers = 0; layers < 4; ++layers) {
      const bool normals = layers & 1, texCoords = layers & 2;
      KEPIPolyFactory polyFactory;
      polyFactory.EnableNormals(normals);
      KEPIPolyMesh* mesh = polyFactory.CreatePolyMesh();
      KEPIPolyNormalLayer* normalLayer = nullptr;
      KEPIPolyTexCoordLayer* texLayer = nullptr;
      if (normals) mesh->GetNormalLayer(normalLayer);
      if (texCoords) mesh->GetTexCoordLayer(texLayer);
      const double n[3] = {0, 0, 1};
      for (int v = 0; v < vertices; ++v) {
        int vertex = 0;
        mesh->AddVertex(vertex);
        if (normalLayer) normalLayer->SetNormal(vertex, n);
        if (texLayer) texLayer->SetTexCoord(vertex, 0.5, 0.5);
      }
      for (int t = 0; t + 2 < vertices; t += 3) {
        const int corners[3] = {t + 1, t + 2, t + 3};
        int triangle = 0;
        mesh->AddTriangle(corners, triangle);
      }
      SCOPED_TRACE(std::to_string(vertices) + " vertices, layers " + std::to_string(layers));
      EXPECT_EQ(mesh->GetStorageBytes(),
                KEPIPolyMesh::StorageBytesFor(vertices, mesh->GetNbTriangles(), normals, texCoords));
      EXPECT_GE(mesh->GetStorageBytes(), static_cast<size_t>(vertices) * 3 * sizeof(double));
      if (normalLayer) normalLayer->Release();
      if (texLayer) texLayer->Release();
      mesh->Release();
    }
  }

  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  const short joints[4] = {0, 1, 2, 3};
  const float weights[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  size_t influences = 0;
  for (int v = 1; v <= 300; ++v) {
    layer->SetWeights(v, v % 5, joints, weights);
    influences += static_cast<size_t>(v % 5);
  }
  EXPECT_EQ(layer->GetStorageBytes(), KEPPolySurfaceVertexSkinLayer::StorageBytesFor(300, influences));
  layer->Release();

  factory.Release(motion);
  factory.Release(skeleton);
  factory.Release(description);
  EXPECT_EQ(factory.GetLiveObjects(), 0);
}

// What a clean import counts covers what the host objects it made hold.
TEST(MemoryLimit, TheCountedPeakCoversTheObjectsAnImportMakes) {
  for (const unsigned char texCoords : {1, 0}) {
    SCOPED_TRACE(texCoords ? "a vertex per corner" : "a vertex per position");
    const std::string path = WriteTempFile(Generated(30, 60, 3000, false));
    Host host;
    KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    parser->SetGenerateTexCoords(texCoords);
    ASSERT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 0);
    const KEPUnicodeString key("doc");
    size_t held = parser->GetSkeletonDescription()->GetStorageBytes() +
                  parser->GetMotionFromFileId(key)->GetStorageBytes();
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(key);
    ASSERT_NE(skin, nullptr);
    ASSERT_EQ(skin->GetNbSkins(), 1);
    KEPPolyBody* body = skin->GetMesh(0, 0);
    ASSERT_NE(body, nullptr);
    KEPIPolyMesh* mesh = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface()->AsMesh();
    held += mesh->GetStorageBytes() + skin->GetSkinLayer(0)->GetStorageBytes() +
            skin->GetSkeletons()[0]->GetStorageBytes();
    EXPECT_GE(parser->GetMemoryPeak(), held);
    // ... and not much more than that and the scratch arrays, which live one step at a time.
    EXPECT_LE(parser->GetMemoryPeak(), held + host.allocator.GetPeakBytes() + held / 2);
    KEPMOColladaParser::RemoveInstance(host.allocator, parser);
    host.ExpectNothingLeft();
  }
}

// A watcher that the host put on its allocator stays there, and is asked first.
class RefusingWatcher : public KEPMemWatcher {
 public:
  bool Admit(size_t bytes, size_t) override {
    ++asked;
    return bytes < refuseFrom;
  }
  size_t refuseFrom = SIZE_MAX;
  int asked = 0;
};

TEST(MemoryLimit, AWatcherOfTheHostIsKeptAndAskedFirst) {
  const std::string path = WriteTempFile(Generated(10, 20, 200, false));
  for (const size_t limit : {size_t{0}, 64 * kMiB}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Host host;
    RefusingWatcher watcher;
    host.allocator.SetWatcher(&watcher);
    KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    parser->SetMemoryLimit(limit);
    EXPECT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 0);
    EXPECT_EQ(host.allocator.GetWatcher(), &watcher);
    EXPECT_GT(watcher.asked, 1);
    // The host's refusal is an allocator's refusal to the import, not its memory limit.
    watcher.refuseFrom = 1000;
    CapturedStream err;
    parser->SetErrorOutputStream(err.stream());
    EXPECT_EQ(parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc")), 1);
    parser->SetErrorOutputStream(nullptr);
    EXPECT_EQ(err.text().find("memory limit"), std::string::npos) << err.text();
    EXPECT_EQ(host.allocator.GetWatcher(), &watcher);
    KEPMOColladaParser::RemoveInstance(host.allocator, parser);
    host.allocator.SetWatcher(nullptr);
    host.ExpectNothingLeft();
  }
}

// ---- The benchmark's large document ---------------------------------------------------------

// The large benchmark document (280 MB) imports under a limit of one and a half times its
// counted peak, with all it holds, and fails cleanly under half of it. Without the sanitizers
// only: it takes a few gigabytes and a minute there.
TEST(MemoryLimitLarge, TheLargeBenchmarkDocumentImportsUnderOneAndAHalfItsPeak) {
  if (kSanitized) GTEST_SKIP() << "the large document is read in the build without sanitizers";
  kepmo_bench::DocumentOptions options;
  ASSERT_TRUE(kepmo_bench::PresetOptions("large", options));
  const std::string path = TempPath("kepmo_large", ".dae");
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    kepmo_bench::TextOut out(file);
    kepmo_bench::WriteDocument(options, out);
  }
  ASSERT_EQ(std::fclose(file), 0);
  auto summary = [](const std::string& file, size_t limit, LimitedRun& run) {
    run = ParseLimited(file, limit);
    return run.result;
  };
  LimitedRun clean, limited, half;
  EXPECT_EQ(summary(path, 0, clean), 0) << clean.errors;
  RecordProperty("counted_peak_bytes", std::to_string(clean.peak));
  EXPECT_EQ(summary(path, clean.peak + clean.peak / 2, limited), 0) << limited.errors;
  EXPECT_EQ(limited.peak, clean.peak);
  EXPECT_EQ(summary(path, clean.peak / 2, half), 1);
  EXPECT_NE(half.errors.find("Import memory limit of " + std::to_string(clean.peak / 2) + " bytes reached"),
            std::string::npos)
      << half.errors;
  EXPECT_LE(half.peak, clean.peak / 2);
  std::remove(path.c_str());
}

// ---- The tool -------------------------------------------------------------------------------

TEST(ToolMaxMemory, InspectConvertRenderAndDiffTakeALimit) {
  const std::string flat = WriteTempFile(FlatSkeletonWithLongAnimation(3000, 3000));
  // The 3,000 x 3,000 document under 256 MiB: refused, said so, exit 1.
  ToolRun run = RunTool({"inspect", "--max-memory", "256M", flat});
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Import memory limit of 268435456 bytes reached"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1961, 298"), std::string::npos) << run.out;

  const std::string walk = Example("walk.dae");
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const std::string out = TempPath("kepmo_maxmem", ".dae");
  const std::string svg = TempPath("kepmo_maxmem", ".svg");
  const std::vector<Case> cases = {
      {{"inspect", "--max-memory", "0", walk}, 0},
      {{"inspect", "--max-memory=64M", walk}, 0},
      {{"inspect", "--max-memory", "64k", walk}, 0},
      {{"inspect", "--max-memory", "1K", walk}, 1},
      {{"inspect", "--max-memory", "2048", "--json", walk}, 1},
      {{"inspect", walk}, 0},  // the default: a quarter of the machine's memory
      {{"convert", "--max-memory", "1G", walk, out}, 0},
      {{"convert", "--max-memory", "1K", walk, out + ".not"}, 1},
      {{"render", "--max-memory", "1G", walk, "-o", svg}, 0},
      {{"render", "--max-memory", "1K", walk, "-o", svg + ".not"}, 1},
      {{"diff", "--max-memory", "1G", walk, walk}, 0},
      {{"diff", "--max-memory", "1K", walk, walk}, 1},
      {{"diff", "--max-memory", "-1", walk, walk}, 2},
      // Not a size: usage errors.
      {{"inspect", "--max-memory", walk}, 2},
      {{"inspect", "--max-memory", "12Q", walk}, 2},
      {{"inspect", "--max-memory", "-5", walk}, 2},
      {{"inspect", "--max-memory", "1.5G", walk}, 2},
      {{"inspect", "--max-memory", "", walk}, 2},
      {{"inspect", "--max-memory", "99999999999T", walk}, 2},
      {{"convert", "--max-memory", "MB", walk, out}, 2},
      {{"render", "--max-memory=", walk, "-o", svg}, 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    run = RunTool(c.args);
    EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
    // What the person is told: the option, or the limit (inspect reports on standard output).
    const std::string& told = c.exit == 2 || c.args[0] != "inspect" ? run.err : run.out;
    if (c.exit == 2) {
      EXPECT_NE(told.find("--max-memory"), std::string::npos) << told;
    } else if (c.exit == 1) {
      EXPECT_NE(told.find("Import memory limit of"), std::string::npos) << told;
    }
  }
  EXPECT_TRUE(FileExists(out));
  EXPECT_FALSE(FileExists(out + ".not"));
  EXPECT_TRUE(FileExists(svg));
  EXPECT_FALSE(FileExists(svg + ".not"));
  std::remove(out.c_str());
  std::remove(svg.c_str());

  run = RunTool({"--help"});
  EXPECT_NE(run.out.find("--max-memory SIZE"), std::string::npos);
  EXPECT_NE(run.out.find("quarter of the machine's physical memory"), std::string::npos);
}

}  // namespace
