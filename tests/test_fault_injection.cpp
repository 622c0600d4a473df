// Every allocation of an import refused in turn, and every creation of a host object: for each
// document set of the table, a clean run counts what the import asks for, then the import is
// repeated with the k-th request refused, for every k. Each run must end cleanly: Parse gives 0
// or 1, a failure chain ends at a section of the COLLADA step, what the host received holds
// the invariant check, and once the parser is gone the allocator and the ledgers are empty.
// The writer is held to the same: every refused request fails the Write and leaves no file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "HostInvariants.h"
#include "KEPMOColladaFailurePoints.h"
#include "TestSupport.h"
#include "bench/BenchDocument.h"

namespace {

using namespace kepmo_test;

// Every k up to this many is tried; beyond it an even spread of kSpread more.
constexpr size_t kEveryUpTo = 3000;
constexpr size_t kSpread = 500;

std::vector<size_t> Steps(size_t count) {
  std::vector<size_t> steps;
  for (size_t k = 1; k <= count && k <= kEveryUpTo; ++k) steps.push_back(k);
  if (count > kEveryUpTo)
    for (size_t i = 1; i <= kSpread; ++i) steps.push_back(kEveryUpTo + (count - kEveryUpTo) * i / kSpread);
  return steps;
}

std::string Example(const char* name) { return std::string(KEPMO_EXAMPLES_DIR) + "/" + name; }

// A small generated document with every section: a joint hierarchy, one animation per joint, a
// mesh (triangles, or a polygon list of quadrilaterals) and its skin.
std::string Generated(bool polylist) {
  kepmo_bench::DocumentOptions options;
  options.joints = 12;
  options.keys = 4;
  options.triangles = 30;
  options.polylist = polylist;
  std::string text;
  kepmo_bench::WriteDocument(options, text);
  return WriteTempFile(text);
}

// Small meshes (triangles and polygon lists in turn) and skins on a two-joint skeleton, skin i
// on mesh i where there is one: more entries than a skin container holds before its lists
// first grow (five), made by the mesh step or by the skin step.
std::string ManySkins(int meshes, int skins) {
  const char* identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
  std::string geometries, controllers;
  for (int i = 0; i < meshes; ++i) {
    const std::string g = "g" + std::to_string(i);
    const std::string primitive =
        i % 2 == 0 ? "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#" + g +
                         "-v\" offset=\"0\"/><p>0 1 2</p></triangles>"
                   : "<polylist count=\"1\"><input semantic=\"VERTEX\" source=\"#" + g +
                         "-v\" offset=\"0\"/><vcount>4</vcount><p>0 1 2 3</p></polylist>";
    geometries += "<geometry id=\"" + g + "\"><mesh><source id=\"" + g +
                  "-p\"><float_array count=\"12\">0 0 0 1 0 0 1 1 0 0 1 0</float_array>"
                  "<technique_common><accessor count=\"4\" stride=\"3\"/></technique_common></source>"
                  "<vertices id=\"" + g + "-v\"><input semantic=\"POSITION\" source=\"#" + g + "-p\"/></vertices>" +
                  primitive + "</mesh></geometry>\n";
  }
  for (int i = 0; i < skins; ++i) {
    const std::string g = "g" + std::to_string(i);
    controllers += "<controller id=\"c" + std::to_string(i) + "\"><skin source=\"#" + g +
                   "\"><bind_shape_matrix>" + identity + "</bind_shape_matrix>"
                   "<source id=\"c" + std::to_string(i) + "-j\"><Name_array count=\"2\">a b</Name_array>"
                   "<technique_common><accessor count=\"2\" stride=\"1\"/></technique_common></source>"
                   "<source id=\"c" + std::to_string(i) + "-b\"><float_array count=\"32\">" + identity + " " +
                   identity + "</float_array><technique_common><accessor count=\"2\" stride=\"16\"/>"
                   "</technique_common></source>"
                   "<source id=\"c" + std::to_string(i) + "-w\"><float_array count=\"2\">1 0.5</float_array>"
                   "<technique_common><accessor count=\"2\" stride=\"1\"/></technique_common></source>"
                   "<joints><input semantic=\"JOINT\" source=\"#c" + std::to_string(i) +
                   "-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#c" + std::to_string(i) + "-b\"/></joints>"
                   "<vertex_weights count=\"4\"><input semantic=\"JOINT\" source=\"#c" + std::to_string(i) +
                   "-j\" offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#c" + std::to_string(i) +
                   "-w\" offset=\"1\"/><vcount>1 1 2 1</vcount><v>0 0 1 0 0 1 1 1 1 0</v></vertex_weights>"
                   "</skin></controller>\n";
  }
  return WriteTempFile(Collada(
      "<library_visual_scenes><visual_scene id=\"s\"><node id=\"A\" sid=\"a\" type=\"JOINT\"><matrix>" +
      std::string(identity) + "</matrix><node id=\"B\" sid=\"b\" type=\"JOINT\"><matrix>" + identity +
      "</matrix></node></node></visual_scene></library_visual_scenes>\n<library_geometries>\n" + geometries +
      "</library_geometries>\n<library_controllers>\n" + controllers + "</library_controllers>"));
}

struct Document {
  std::string path;
  std::string fileId;
};

struct FaultCase {
  std::string name;
  std::vector<Document> documents;  // read in order, through one parser
  std::vector<long> clean;          // what each Parse gives when nothing is refused
  bool geometry = true;             // the documents make meshes or skin layers
  unsigned char texCoords = 1;
  unsigned char dof = 0;
  bool correctiveShapes = false;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::vector<FaultCase> Cases() {
  std::vector<FaultCase> cases;
  cases.push_back({"scene_animation", {{Example("walk.dae"), "walk"}}, {0}, false});
  cases.push_back({"skin_triangles", {{Example("character.dae"), "character"}}, {0}, true, 1, 0, true});
  cases.push_back({"skin_shared_vertices", {{DataPath("skin_character.dae"), "character"}}, {0}, true, 0, 1});
  cases.push_back({"polylist_quad", {{DataPath("geom_quad.dae"), "quad"}}, {0}});
  cases.push_back({"generated_triangles", {{Generated(false), "doc"}}, {0}});
  cases.push_back({"generated_polylist", {{Generated(true), "doc"}}, {0}});
  cases.push_back({"generated_polylist_shared", {{Generated(true), "doc"}}, {0}, true, 0});
  cases.push_back({"many_meshes", {{ManySkins(7, 7), "doc"}}, {0}});
  cases.push_back({"many_meshes_shared", {{ManySkins(7, 7), "doc"}}, {0}, true, 0});
  cases.push_back({"many_skins_without_meshes", {{ManySkins(1, 7), "doc"}}, {0}});
  // A second document read against the first one's skeleton, one that fails against it (its
  // animations name joints the skeleton does not have), and a file identifier read again.
  cases.push_back({"several_documents",
                   {{Example("character.dae"), "a"}, {Example("character_sway.dae"), "b"},
                    {Example("walk.dae"), "c"}, {Example("character.dae"), "a"}},
                   {0, 0, 1, 0},
                   true, 1, 0, true});
  return cases;
}

// What is refused: the k-th request to the allocator, to the motion factory or to the
// polyhedral library; or, for the memory limit, whatever passes a limit of k bytes.
enum class Fault { kNone, kAllocator, kMotionFactory, kPolyFactory, kMemoryLimit };

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kAllocator: return "allocator";
    case Fault::kMotionFactory: return "motion_factory";
    case Fault::kPolyFactory: return "poly_factory";
    case Fault::kMemoryLimit: return "memory_limit";
    default: return "none";
  }
}

// The failure points of the memory limit: an allocation, the motion, a mesh, a skin, a joint.
const std::set<int> kMemoryLines = {static_cast<int>(KEPMOColladaFailurePoint::MemoryLimit),
                                    static_cast<int>(KEPMOColladaFailurePoint::MotionMemory),
                                    static_cast<int>(KEPMOColladaFailurePoint::MeshMemory),
                                    static_cast<int>(KEPMOColladaFailurePoint::SkinMemory),
                                    static_cast<int>(KEPMOColladaFailurePoint::JointMemory)};

// What the host received, in a few numbers per document: enough to tell a result that lost a
// part from the whole one.
std::string Summary(KEPMOColladaParser& parser, const std::vector<std::string>& ids) {
  std::string out;
  const KEPMOSkeletonDescription* d = parser.GetSkeletonDescription();
  out += "joints " + std::to_string(d ? d->GetNbJoints() : -1) + "\n";
  for (const std::string& id : ids) {
    const KEPUnicodeString key(id.c_str());
    const KEPMOBasicMotion* motion = parser.GetMotionFromFileId(key);
    out += id + ": frames " + std::to_string(motion ? motion->GetNbFrames() : -1);
    if (KEPMOColladaParserSkin* skin = parser.GetSkinFromFileId(key)) {
      for (int i = 0; i < skin->GetNbSkins(); ++i) {
        KEPPolyBody* body = skin->GetMesh(i, 0);
        KEPPolyFace* face = body && body->GetFaces().Size() == 1 ? static_cast<KEPPolyFace*>(body->GetFaces()[1]) : nullptr;
        KEPIPolyMesh* mesh = face && face->GetSurface() ? face->GetSurface()->AsMesh() : nullptr;
        KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(i);
        out += "; " + skin->GetSkinId(i).Std() + " mesh " +
               (mesh ? std::to_string(mesh->GetNbVertices()) + "/" + std::to_string(mesh->GetNbTriangles()) : "-") +
               " mapping " + (skin->GetVertexMapping(i) ? "yes" : "no") + " layer " +
               (layer ? std::to_string(layer->GetCalls().size()) : "-") + " skeleton " +
               (skin->GetSkeletons() && skin->GetSkeletons()[i] ? "yes" : "no") + " texture " +
               skin->GetTexture(i).Std();
      }
    }
    out += "\n";
  }
  return out;
}

struct Outcome {
  std::string summary;        // of what the host received after the last Parse
  std::vector<long> results;  // per document
  std::vector<std::string> errors;
  std::vector<std::vector<int>> lines;
  std::vector<size_t> peaks;  // GetMemoryPeak after each Parse
  size_t allocations = 0;     // what the run asked of the allocator, the factory and the polyhedral library
  size_t motionCreations = 0;
  size_t polyCreations = 0;
};

// The whole life of a parser over the case's documents, with the chosen request refused: the
// parser's creation, options, every Parse with its checks, skinned skeletons of every
// document, and the parser's destruction. Checks as it goes.
Outcome RunImport(const FaultCase& c, Fault fault, size_t k) {
  Outcome out;
  Host host;
  KEPIPolyFactory* poly = KEPPolyFactoryRetriever::GetPolyFactory();
  const size_t polyBefore = poly->GetCreationCount();
  if (fault == Fault::kAllocator) host.allocator.SetFailAt(k);
  if (fault == Fault::kMotionFactory) host.factory.SetFailAt(k);
  if (fault == Fault::kPolyFactory) poly->SetFailAt(k);

  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  if (parser) {
    if (fault == Fault::kMemoryLimit) parser->SetMemoryLimit(k);
    parser->SetGenerateTexCoords(c.texCoords);
    parser->SetCreateDOFSkeleton(c.dof);
    KEPMOColladaParserCorrectiveShape shapes[2] = {{1, 10}, {2, 20}};
    if (c.correctiveShapes) parser->SetCorrectiveShapes(2, shapes);
    std::vector<std::string> ids;
    for (const Document& d : c.documents) {
      SCOPED_TRACE(d.fileId + " " + d.path);
      CapturedStream err;
      parser->SetErrorOutputStream(err.stream());
      long result = -1;
      {
        ConsoleCapture console;
        result = parser->Parse(KEPUnicodeString(d.path.c_str()), KEPUnicodeString(d.fileId.c_str()));
      }
      parser->SetErrorOutputStream(nullptr);
      const std::string errors = err.text();
      const std::vector<int> lines = FailureLines(errors);
      out.results.push_back(result);
      out.errors.push_back(errors);
      out.lines.push_back(lines);
      out.peaks.push_back(parser->GetMemoryPeak());
      if (fault == Fault::kMemoryLimit) {
        EXPECT_LE(parser->GetMemoryPeak(), k);
      }
      EXPECT_TRUE(result == 0 || result == 1) << result;
      if (result == 1) {
        EXPECT_FALSE(lines.empty()) << errors;
        if (!lines.empty()) {
          EXPECT_TRUE(KEPMOColladaIsSectionFailurePoint(lines.back())) << errors;
        }
      }
      if (std::find(ids.begin(), ids.end(), d.fileId) == ids.end()) ids.push_back(d.fileId);
      for (const std::string& problem : CheckHostInvariants(*parser, ids)) ADD_FAILURE() << problem;
    }
    out.summary = Summary(*parser, ids);
    for (const std::string& id : ids) {
      const KEPUnicodeString key(id.c_str());
      if (KEPMOSkinnedSkeletonDescription* d = parser->CreateSkinnedSkeletonDescription(key)) host.factory.Release(d);
      KEPMOSkinnedSkeletonDescription* used = nullptr;
      KEPMOSkinnedSkeleton* s = parser->CreateSkinnedSkeleton(key, &used);
      // What is handed out is alive: the skinned skeleton's description, or nothing.
      EXPECT_TRUE(used == nullptr || host.factory.IsLive(used)) << "a description that is gone";
      if (s) {
        EXPECT_EQ(s->GetDescription(), used);
        host.factory.Release(s);
      }
    }
    KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  }
  out.allocations = host.allocator.GetAllocationCount();
  out.motionCreations = host.factory.GetCreationCount();
  out.polyCreations = poly->GetCreationCount() - polyBefore;
  poly->SetFailAt(0);
  host.ExpectNothingLeft();
  return out;
}

class FaultInjection : public ::testing::TestWithParam<std::tuple<FaultCase, Fault>> {
 protected:
  // The memory limit from a small part of the clean import's peak up to the peak, in even
  // steps, then at the peak, a byte below it and above it. Below the peak some Parse must fail
  // at the limit (it tells so, at one of the limit's failure points); from the peak on, the
  // import is the clean one. Every Parse stays within its limit.
  void LimitSteps(const FaultCase& c, const Outcome& clean) {
    const size_t peak = *std::max_element(clean.peaks.begin(), clean.peaks.end());
    ASSERT_GT(peak, 0u);
    std::vector<size_t> limits;
    constexpr size_t kSteps = 64;
    for (size_t i = 1; i < kSteps; ++i) limits.push_back(peak * i / kSteps);
    for (size_t limit : {peak - 1, peak, peak + 1, peak + peak / 2}) limits.push_back(limit);
    for (size_t limit : limits) {
      if (limit == 0) continue;
      SCOPED_TRACE("memory limit " + std::to_string(limit) + " of a peak of " + std::to_string(peak));
      const Outcome limited = RunImport(c, Fault::kMemoryLimit, limit);
      if (limit >= peak) {
        EXPECT_EQ(limited.results, clean.results);
        EXPECT_EQ(limited.summary, clean.summary);
      } else {
        bool reached = false;
        for (size_t i = 0; i < limited.results.size(); ++i) {
          if (limited.results[i] != 1 ||
              limited.errors[i].find("Import memory limit of " + std::to_string(limit) + " bytes reached") ==
                  std::string::npos)
            continue;
          reached = true;
          const std::vector<int>& lines = limited.lines[i];
          EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](int l) { return kMemoryLines.count(l) != 0; }))
              << limited.errors[i];
        }
        EXPECT_TRUE(reached) << "no Parse failed at the limit";
      }
      if (HasFailure()) return;
    }
  }
};

TEST_P(FaultInjection, EveryRefusalEndsCleanly) {
  const FaultCase& c = std::get<0>(GetParam());
  const Fault fault = std::get<1>(GetParam());
  Outcome clean;
  {
    SCOPED_TRACE("clean run");
    clean = RunImport(c, Fault::kNone, 0);
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(clean.results, c.clean) << "the clean import";
  if (fault == Fault::kMemoryLimit) {
    LimitSteps(c, clean);
    return;
  }
  const size_t count = fault == Fault::kAllocator       ? clean.allocations
                       : fault == Fault::kMotionFactory ? clean.motionCreations
                                                        : clean.polyCreations;
  ASSERT_GT(count, 0u);
  RecordProperty("requests", static_cast<int>(count));
  for (size_t k : Steps(count)) {
    SCOPED_TRACE(std::string(FaultName(fault)) + " request " + std::to_string(k) + " of " + std::to_string(count));
    const Outcome refused = RunImport(c, fault, k);
    // A refused allocation either fails the import or is one the import can do without: then
    // the host receives all that it does without refusals.
    if (fault == Fault::kAllocator && refused.results == clean.results) {
      EXPECT_EQ(refused.summary, clean.summary);
    }
    if (HasFailure()) return;  // one refusal's report is enough to go on
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<FaultCase, Fault>>& info) {
  return std::get<0>(info.param).name + "_" + FaultName(std::get<1>(info.param));
}

// Every case with every kind of refusal (the polyhedral library's only where meshes are made).
std::vector<std::tuple<FaultCase, Fault>> Runs() {
  std::vector<std::tuple<FaultCase, Fault>> runs;
  for (const FaultCase& c : Cases())
    for (Fault fault : {Fault::kAllocator, Fault::kMotionFactory, Fault::kPolyFactory, Fault::kMemoryLimit})
      if (fault != Fault::kPolyFactory || c.geometry) runs.emplace_back(c, fault);
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Imports, FaultInjection, ::testing::ValuesIn(Runs()), CaseName);

// ---- The writer ---------------------------------------------------------------------------

// The names in a directory (but . and ..).
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

struct WriterCase {
  std::string name;
  std::string source;  // the document whose motion is written
  bool interchange;
  bool existingTarget;  // a file is at the target already and must keep its content
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class WriterFaultInjection : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterFaultInjection, EveryRefusalFailsTheWriteAndLeavesNoFile) {
  const WriterCase& c = GetParam();
  Host host;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  ASSERT_EQ(parser->Parse(KEPUnicodeString(c.source.c_str()), KEPUnicodeString("doc")), 0);
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId(KEPUnicodeString("doc"));
  ASSERT_NE(motion, nullptr);
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
  writer->SetInterchangeProfile(c.interchange ? 1 : 0);

  char dirName[] = "/tmp/kepmo_writer_faultsXXXXXX";
  ASSERT_NE(mkdtemp(dirName), nullptr);
  const std::string dir = dirName;
  const std::string target = dir + "/out.dae";
  const std::string before = "not a COLLADA document\n";
  auto write = [&]() {
    motion->SetCurrentFrame(0);
    ConsoleCapture console;
    return writer->Write(target.c_str(), *motion, motion->GetNbFrames(), 30.0f, "Scene");
  };

  // The clean Write, counted.
  const size_t allocationsBefore = host.allocator.GetAllocationCount();
  const size_t creationsBefore = host.factory.GetCreationCount();
  ASSERT_TRUE(write());
  const std::string written = ReadFile(target);
  const size_t allocations = host.allocator.GetAllocationCount() - allocationsBefore;
  const size_t creations = host.factory.GetCreationCount() - creationsBefore;
  ASSERT_GT(allocations, 0u);
  ASSERT_GT(creations, 0u);
  RecordProperty("allocations", static_cast<int>(allocations));
  RecordProperty("creations", static_cast<int>(creations));
  std::remove(target.c_str());

  const size_t liveBlocks = host.allocator.GetLiveBlocks();
  const int liveObjects = host.factory.GetLiveObjects();
  const long liveHolds = host.factory.GetLiveHolds();
  for (int which = 0; which < 2; ++which) {
    const size_t count = which == 0 ? allocations : creations;
    for (size_t k : Steps(count)) {
      SCOPED_TRACE(std::string(which == 0 ? "allocator" : "motion factory") + " request " + std::to_string(k) +
                   " of " + std::to_string(count));
      if (c.existingTarget) {
        FILE* f = std::fopen(target.c_str(), "wb");
        std::fputs(before.c_str(), f);
        std::fclose(f);
      }
      if (which == 0) host.allocator.SetFailAt(k);
      else host.factory.SetFailAt(k);
      EXPECT_FALSE(write());
      host.allocator.SetFailAt(0);
      host.factory.SetFailAt(0);
      if (c.existingTarget) {
        EXPECT_EQ(ReadFile(target), before);
        EXPECT_EQ(Entries(dir), std::set<std::string>{"out.dae"});
        std::remove(target.c_str());
      } else {
        EXPECT_EQ(Entries(dir), std::set<std::string>{});
      }
      EXPECT_EQ(host.allocator.GetLiveBlocks(), liveBlocks);
      EXPECT_EQ(host.factory.GetLiveObjects(), liveObjects);
      EXPECT_EQ(host.factory.GetLiveHolds(), liveHolds);
      if (HasFailure()) break;
    }
  }
  // And the writer still writes the same document afterwards (the interchange profile's times
  // may have moved on).
  EXPECT_TRUE(write());
  if (!c.interchange) {
    EXPECT_EQ(ReadFile(target), written);
  }
  std::remove(target.c_str());
  rmdir(dir.c_str());

  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Writes, WriterFaultInjection,
                         ::testing::Values(WriterCase{"walk", Example("walk.dae"), false, false},
                                           WriterCase{"walk_interchange_over_a_file", Example("walk.dae"), true, true},
                                           WriterCase{"character", Example("character.dae"), false, true}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

}  // namespace
