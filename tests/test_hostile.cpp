// Hostile input: the corpus of malformed documents in tests/data/bad_* with the outcome each
// must give, the limits on nesting and on declared counts, external entities that must never be
// read, and systematic faults (every prefix of a few fixtures, every single-byte change of a
// small one). Every import ends with the invariant check over what the host received and with
// an empty ledger once the parser is gone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ColladaParser.m/src/KEPMOColladaInternal.h"
#include "HostInvariants.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

constexpr size_t kMB = 1024 * 1024;
// No single block above this is served in these tests, so that a module that trusted a hostile
// count fails its checks here instead of exhausting the machine.
constexpr size_t kSafetyLimit = 1024 * kMB;

// What an import may take from the allocator at its peak: a small multiple of the document.
size_t MemoryBound(size_t documentBytes) { return 64 * documentBytes + kMB; }

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string Lines(const std::vector<int>& lines) {
  std::string out;
  for (int l : lines) out += (out.empty() ? "" : " ") + std::to_string(l);
  return "{" + out + "}";
}

bool EndsWith(const std::vector<int>& lines, const std::vector<int>& tail) {
  return lines.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), lines.rbegin());
}

// One import on a fresh host: parse, the invariant check (also after a failure, since a failed
// import leaves in the registries whatever was read before the failure), skinned skeletons of
// the result, destruction, ledger.
struct Outcome {
  ParseRun run;
  std::vector<std::string> problems;
  size_t peak = 0;
};

Outcome ImportOnce(const std::string& path, unsigned char texCoords = 1) {
  Outcome out;
  Host host;
  host.allocator.SetLimit(kSafetyLimit);
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  parser->SetGenerateTexCoords(texCoords);
  CapturedStream err;
  parser->SetErrorOutputStream(err.stream());
  {
    ConsoleCapture console;
    out.run.result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
    out.run.console = console.text();
  }
  parser->SetErrorOutputStream(nullptr);
  out.run.errors = err.text();
  out.run.lines = FailureLines(out.run.errors);
  out.problems = CheckHostInvariants(*parser, {"doc"});
  // What a host asks for next: skinned skeletons of whatever the document left.
  const KEPUnicodeString key("doc");
  if (KEPMOSkinnedSkeletonDescription* d = parser->CreateSkinnedSkeletonDescription(key)) host.factory.Release(d);
  KEPMOSkinnedSkeletonDescription* used = nullptr;
  if (KEPMOSkinnedSkeleton* s = parser->CreateSkinnedSkeleton(key, &used)) host.factory.Release(s);
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  out.peak = host.allocator.GetPeakBytes();
  host.ExpectNothingLeft();
  return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- The corpus -------------------------------------------------------------------------

enum class Match {
  kExact,    // the failure chain is exactly these lines, innermost first
  kEndsWith  // the chain ends with these lines (a hostile count refused at a line of the reader's choosing)
};

struct CorpusCase {
  const char* file;  // in tests/data
  unsigned char texCoords;
  long result;
  Match match;
  std::vector<int> lines;
  const char* message;  // a piece of the error stream, or null
  const char* console;  // a piece of standard output, or null
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file << (c.texCoords ? "" : " (no texcoords)"); }

constexpr unsigned char kOn = 1;
constexpr unsigned char kOff = 0;
const std::vector<int> kNone;

// Each chain runs from the failing step outwards to the section line of the COLLADA step. A
// kEndsWith chain is used where the document declares a count that is negative or whose numbers
// leave the range of int, or an index the construction could not use: the reader refuses it
// before allocating or building, at a line of its own choosing, so only the lines of its callers
// are fixed. A count larger than its text can hold fails as any wrong count does, with the
// reader's failure point first, and is refused before anything is allocated for it.
const CorpusCase kCorpus[] = {
    // Sound documents, also through other encodings and byte order marks.
    {"bad_baseline_sound.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_baseline_sound.dae", kOff, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_huge_sound.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_bom_utf8.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_utf16le_bom.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_utf16be_bom.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_utf16le_nobom.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},

    // Not XML, or not COLLADA: the XML layer fails silently, a wrong root names COLLADA.
    {"bad_xml_empty.dae", kOn, 1, Match::kExact, kNone, nullptr, nullptr},
    {"bad_xml_garbage.dae", kOn, 1, Match::kExact, kNone, nullptr, nullptr},
    {"bad_xml_truncated.dae", kOn, 1, Match::kExact, kNone, nullptr, nullptr},
    {"bad_xml_mismatched.dae", kOn, 1, Match::kExact, kNone, nullptr, nullptr},
    {"bad_bom_mismatch.dae", kOn, 1, Match::kExact, kNone, nullptr, nullptr},
    {"bad_xml_no_collada.dae", kOn, 1, Match::kExact, {289}, "Node <#document> is expecting a <COLLADA> node\n",
     nullptr},
    // Cut inside the position numbers and closed: the mesh has lost its vertices element.
    {"bad_xml_truncated_closed.dae", kOn, 1, Match::kExact, {971, 1081, 1067, 1050, 303},
     "Node <mesh> is expecting a <vertices> node\n", nullptr},

    // Visual scenes and asset.
    {"bad_scene_no_library.dae", kOn, 1, Match::kExact, {321, 293},
     "Node <COLLADA> is expecting a <library_visual_scenes> node\n", nullptr},
    {"bad_scene_duplicate_id.dae", kOn, 1, Match::kExact, {443, 515, 403, 346, 329, 293}, nullptr, nullptr},
    {"bad_scene_duplicate_sid.dae", kOn, 1, Match::kExact, {455, 515, 403, 346, 329, 293}, nullptr, nullptr},
    {"bad_scene_empty_ids.dae", kOn, 1, Match::kExact, {443, 515, 403, 346, 329, 293}, nullptr, nullptr},
    {"bad_scene_matrix_15.dae", kOn, 1, Match::kExact, {581, 552, 429, 515, 403, 346, 329, 293}, nullptr, nullptr},
    {"bad_scene_matrix_word.dae", kOn, 1, Match::kExact, {575, 552, 429, 403, 346, 329, 293}, nullptr, nullptr},
    {"bad_scene_matrix_nan_inf.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_scene_matrix_zero.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_scene_frame_rate_text.dae", kOn, 1, Match::kExact, {360, 329, 293}, nullptr, nullptr},
    {"bad_scene_up_axis_case.dae", kOn, 1, Match::kExact, {839, 313}, "Invalid up_axis value \"y_up\"!\n", nullptr},
    {"bad_scene_up_axis_empty.dae", kOn, 1, Match::kExact, {839, 313}, "Invalid up_axis value \"\"!\n", nullptr},
    {"bad_scene_instance_cycle.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},

    // Animations.
    {"bad_anim_no_animation.dae", kOn, 1, Match::kExact, {946, 711, 298},
     "Node <library_animations> is expecting a <animation> node\n", nullptr},
    {"bad_anim_target_unknown.dae", kOn, 1, Match::kExact, {962, 711, 298}, nullptr, "Failed looking up Nobody!\n"},
    {"bad_anim_target_empty.dae", kOn, 1, Match::kExact, {962, 711, 298}, nullptr, nullptr},
    {"bad_anim_second_target.dae", kOn, 1, Match::kExact, {863, 749, 298}, nullptr, nullptr},
    {"bad_anim_output_short.dae", kOn, 1, Match::kExact, {612, 868, 749, 298}, nullptr, nullptr},
    {"bad_anim_output_nan_inf.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_anim_no_input.dae", kOn, 1, Match::kExact, {984, 951, 711, 298}, nullptr, nullptr},
    {"bad_anim_keys_letters.dae", kOn, 1, Match::kExact, {916, 955, 711, 298}, nullptr, nullptr},
    {"bad_anim_keys_negative.dae", kOn, 1, Match::kEndsWith, {298}, nullptr, nullptr},
    {"bad_anim_keys_large.dae", kOn, 1, Match::kExact, {612, 868, 749, 298}, nullptr, nullptr},
    {"bad_anim_keys_zero.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},

    // Geometries.
    {"bad_geom_no_mesh.dae", kOn, 1, Match::kExact, {1075, 1067, 1050, 303}, "Node <geometry> is expecting a <mesh> node\n",
     nullptr},
    {"bad_geom_positions_fewer.dae", kOn, 1, Match::kExact, {651, 1098, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_positions_more.dae", kOn, 1, Match::kEndsWith, {1098, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_positions_negative.dae", kOn, 1, Match::kEndsWith, {1098, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_positions_word.dae", kOn, 1, Match::kExact, {646, 1098, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_positions_overflow.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_geom_triangles_fewer.dae", kOn, 1, Match::kExact, {679, 1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_triangles_negative.dae", kOn, 1, Match::kEndsWith, {1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_triangles_empty_count.dae", kOn, 1, Match::kExact, {679, 1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_triangles_no_count.dae", kOn, 1, Match::kExact, {1229, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_offset_letter.dae", kOn, 1, Match::kExact, {1197, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_offset_empty.dae", kOn, 1, Match::kExact, {1197, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_offset_huge.dae", kOn, 1, Match::kEndsWith, {1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_no_vertex_input.dae", kOn, 1, Match::kEndsWith, {1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_position_index_range.dae", kOn, 1, Match::kEndsWith, {1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_position_index_negative.dae", kOn, 1, Match::kEndsWith, {1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_position_index_overflow.dae", kOn, 1, Match::kExact, {690, 1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_normal_index_range.dae", kOn, 1, Match::kExact, {1378, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_normal_index_negative.dae", kOn, 1, Match::kExact, {1378, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_texcoord_index_range.dae", kOn, 1, Match::kExact, {1407, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_texcoord_index_range.dae", kOff, 0, Match::kExact, kNone, nullptr, nullptr},  // never read
    {"bad_geom_texcoord_stride_zero.dae", kOn, 1, Match::kExact, {1165, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_texcoord_stride_zero.dae", kOff, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_geom_source_empty.dae", kOn, 1, Match::kExact, {996, 1081, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_semantic_empty.dae", kOn, 1, Match::kExact, {984, 1081, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_source_cycle.dae", kOn, 1, Match::kExact, {1087, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_normal_source_missing.dae", kOn, 1, Match::kExact, {1131, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_geom_duplicate_source_id.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},  // the later source wins
    // The skin then weights four positions of a geometry that now has three.
    {"bad_geom_duplicate_geometry_id.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_geom_duplicate_geometry_id.dae", kOff, 0, Match::kExact, kNone, nullptr, nullptr},

    // Polygon lists.
    {"bad_poly_vcount_five.dae", kOn, 1, Match::kExact, {1344, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_poly_vcount_negative.dae", kOn, 1, Match::kEndsWith, {1067, 1050, 303}, nullptr, nullptr},
    {"bad_poly_vcount_fewer.dae", kOn, 1, Match::kExact, {679, 1279, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_poly_p_extra.dae", kOn, 1, Match::kExact, {679, 1297, 1067, 1050, 303}, nullptr, nullptr},

    // Controllers.
    {"bad_skin_no_description.dae", kOn, 1, Match::kExact, {1476, 308}, nullptr, nullptr},
    {"bad_skin_morph.dae", kOn, 1, Match::kExact, {1513, 1505, 1491, 308}, "Node <controller> is expecting a <skin> node\n",
     nullptr},
    {"bad_skin_unknown_joint.dae", kOn, 1, Match::kExact, {1915, 1555, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_names_fewer.dae", kOn, 1, Match::kExact, {1906, 1555, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_joints_float.dae", kOn, 1, Match::kExact, {1542, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_binds_short.dae", kOn, 1, Match::kExact, {612, 1592, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_bind_shape_15.dae", kOn, 1, Match::kExact, {581, 1524, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_influences_over_joints.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_names_repeated.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_names_negative.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_vcount_negative.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_offset_negative.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_offset_letter.dae", kOn, 1, Match::kExact, {1701, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_no_joint_input.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_joint_index_range.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_joint_index_negative.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_weight_index_range.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_weight_index_negative.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_v_extra.dae", kOn, 1, Match::kExact, {679, 1730, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_skin_weights_nan_inf.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_binds_nan_inf.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_more_positions.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_more_positions.dae", kOff, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_source_self.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_source_empty.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_skin_duplicate_controller.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},

    // About 1 KB each, declaring counts of 2,000,000,000.
    {"bad_huge_keys.dae", kOn, 1, Match::kExact, {612, 868, 749, 298}, nullptr, nullptr},
    {"bad_huge_positions.dae", kOn, 1, Match::kEndsWith, {1098, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_huge_triangles.dae", kOn, 1, Match::kEndsWith, {1357, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_huge_polygons.dae", kOn, 1, Match::kExact, {679, 1279, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_huge_corners.dae", kOn, 1, Match::kExact, {679, 1297, 1067, 1050, 303}, nullptr, nullptr},
    {"bad_huge_texcoord_stride.dae", kOn, 1, Match::kEndsWith, {1067, 1050, 303}, nullptr, nullptr},
    {"bad_huge_names.dae", kOn, 1, Match::kExact, {1906, 1555, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_huge_weights.dae", kOn, 1, Match::kExact, {651, 1644, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_huge_skin_positions.dae", kOn, 1, Match::kExact, {679, 1668, 1505, 1491, 308}, nullptr, nullptr},
    {"bad_huge_influences.dae", kOn, 1, Match::kEndsWith, {1505, 1491, 308}, nullptr, nullptr},

    // DOCTYPEs: entities are never expanded, so their references stay as text.
    {"bad_doctype_names.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
    {"bad_doctype_frame_rate.dae", kOn, 1, Match::kExact, {360, 329, 293}, nullptr, nullptr},
    {"bad_doctype_laughs.dae", kOn, 0, Match::kExact, kNone, nullptr, nullptr},
};

class HostileCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(HostileCorpus, GivesItsOutcomeWithinBoundedMemoryAndLeavesNothing) {
  const CorpusCase& c = GetParam();
  const std::string path = DataPath(c.file);
  const std::string bytes = ReadFile(path);
  ASSERT_TRUE(c.file == std::string("bad_xml_empty.dae") || !bytes.empty()) << path;

  const Outcome out = ImportOnce(path, c.texCoords);
  EXPECT_EQ(out.run.result, c.result) << out.run.errors;
  if (c.match == Match::kExact) {
    EXPECT_EQ(out.run.lines, c.lines) << out.run.errors;
  } else {
    EXPECT_TRUE(EndsWith(out.run.lines, c.lines))
        << "chain " << Lines(out.run.lines) << " should end with " << Lines(c.lines);
  }
  // A failure always says where; a success and a silent XML failure write nothing.
  if (c.lines.empty()) {
    EXPECT_EQ(out.run.errors, "");
  }
  if (c.message) {
    EXPECT_NE(out.run.errors.find(c.message), std::string::npos) << out.run.errors;
  }
  if (c.console) {
    EXPECT_NE(out.run.console.find(c.console), std::string::npos) << out.run.console;
  }
  EXPECT_TRUE(out.problems.empty()) << Join(out.problems);
  EXPECT_LT(out.peak, 50 * kMB);
  EXPECT_LT(out.peak, MemoryBound(bytes.size())) << "peak " << out.peak << " for " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Documents, HostileCorpus, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           if (!info.param.texCoords) name += "_noTexCoords";
                           return name;
                         });

// ---- Values behind some corpus outcomes ---------------------------------------------------

class Hostile : public ParserFixture {};

TEST(HostileValues, Utf16DocumentsGiveTheSameNamesAsUtf8) {
  for (const char* file : {"bad_utf16le_bom.dae", "bad_utf16be_bom.dae", "bad_utf16le_nobom.dae"}) {
    SCOPED_TRACE(file);
    Host host;
    KEPMOColladaParser* p = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    ASSERT_EQ(p->Parse(KEPUnicodeString(DataPath(file).c_str()), KEPUnicodeString("doc")), 0);
    const KEPMOSkeletonDescription* d = p->GetSkeletonDescription();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->GetNbJoints(), 2);
    ASSERT_NE(d->GetJoint(0)->GetName(), nullptr);
    EXPECT_EQ(d->GetJoint(0)->GetName()->Std(), "H\xc3\xbc" "fte");
    EXPECT_EQ(d->GetUpAxis(), 1);
    EXPECT_EQ(p->GetFrameRate(KEPUnicodeString("doc")), 30.0f);
    KEPMOColladaParserSkin* skin = p->GetSkinFromFileId(KEPUnicodeString("doc"));
    ASSERT_NE(skin, nullptr);
    ASSERT_EQ(skin->GetNbSkins(), 1);
    EXPECT_EQ(skin->GetTexture(0).Std(), "body.png");
    KEPMOColladaParser::RemoveInstance(host.allocator, p);
    host.ExpectNothingLeft();
  }
}

TEST_F(Hostile, NaNWeightsNeverReachTheSkinLayer) {
  // Weights NaN and INF: every influence on NaN is dropped (it is not above the threshold), the
  // two on INF of the third position are kept.
  ParseRun run = ParseText(ReadFile(DataPath("bad_skin_weights_nan_inf.dae")));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(KEPUnicodeString("doc"));
  ASSERT_NE(skin, nullptr);
  KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(0);
  ASSERT_NE(layer, nullptr);
  ASSERT_FALSE(layer->GetCalls().empty());
  int kept = 0;
  for (const auto& call : layer->GetCalls()) {
    for (int k = 0; k < call.count; ++k) {
      const float w = layer->GetWeights()[call.first + static_cast<size_t>(k)];
      EXPECT_FALSE(std::isnan(w));
      EXPECT_TRUE(std::isinf(w));
    }
    kept = std::max(kept, call.count);
  }
  EXPECT_EQ(kept, 2);
  ExpectCleanTeardown();
}

// ---- External entities --------------------------------------------------------------------

// Everything of the import that a document's text can reach, as one text.
std::string ImportedText(KEPMOColladaParser& p, const ParseRun& run) {
  std::string all = run.errors + run.console;
  if (const KEPMOSkeletonDescription* d = p.GetSkeletonDescription()) {
    for (int i = 0; i < d->GetNbJoints(); ++i)
      if (const KEPUnicodeString* name = d->GetJoint(i)->GetName()) all += name->Std() + "\n";
  }
  if (KEPMOColladaParserSkin* skin = p.GetSkinFromFileId(KEPUnicodeString("doc"))) {
    for (int i = 0; i < skin->GetNbSkins(); ++i) all += skin->GetSkinId(i).Std() + skin->GetTexture(i).Std() + "\n";
  }
  all += std::to_string(p.GetFrameRate(KEPUnicodeString("doc")));
  return all;
}

TEST_F(Hostile, ExternalEntitiesNeverBringALocalFileIntoTheImport) {
  const std::string secret = "31337";
  ASSERT_EQ(ReadFile(DataPath("bad_entity_secret.xml")), secret + "\n");
  std::string hostname = ReadFile("/etc/hostname");
  while (!hostname.empty() && (hostname.back() == '\n' || hostname.back() == ' ')) hostname.pop_back();
  if (hostname.size() < 4) hostname.clear();  // too short to tell from other text

  // As a joint id, a joint sid (and the skin's name for it) and a texture name: relative to the
  // document (read from its own directory, where the secret lies), as a file URL and as a path.
  const std::string relativeDoc = ReadFile(DataPath("bad_doctype_names.dae"));
  const std::string relative = "SYSTEM \"bad_entity_secret.xml\"";
  auto pointingAt = [&](const std::string& target) {
    std::string doc = relativeDoc;
    for (size_t at; (at = doc.find(relative)) != std::string::npos;)
      doc.replace(at, relative.size(), "SYSTEM \"" + target + "\"");
    return WriteTempFile(doc);
  };
  const std::string paths[] = {DataPath("bad_doctype_names.dae"),
                               pointingAt("file://" + DataPath("bad_entity_secret.xml")),
                               pointingAt(DataPath("bad_entity_secret.xml"))};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    ParseRun run = ParsePath(path);
    ASSERT_EQ(run.result, 0) << run.errors;
    const std::string seen = ImportedText(*parser, run);
    EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
    if (!hostname.empty()) {
      EXPECT_EQ(seen.find(hostname), std::string::npos) << seen;
    }
    // The reference itself stays as text: the joint and the texture keep it.
    const KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetJoint(0)->GetName()->Std(), "&secret;");
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(KEPUnicodeString("doc"));
    ASSERT_NE(skin, nullptr);
    EXPECT_EQ(skin->GetTexture(0).Std(), "&secret;");
  }

  // As the frame rate: the text "&secret;" is no number, so the scene fails and no rate is kept.
  DestroyParser();
  parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  ParseRun run = ParsePath(DataPath("bad_doctype_frame_rate.dae"));
  EXPECT_EQ(run.lines, std::vector<int>({360, 329, 293}));
  EXPECT_EQ(parser->GetFrameRate(KEPUnicodeString("doc")), -1.0f);
  EXPECT_EQ(ImportedText(*parser, run).find(secret), std::string::npos);
  ExpectCleanTeardown();
}

TEST_F(Hostile, NestedInternalEntitiesAreNotExpanded) {
  ParseRun run = ParsePath(DataPath("bad_doctype_laughs.dae"));
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_NE(parser->GetSkeletonDescription(), nullptr);
  EXPECT_EQ(parser->GetSkeletonDescription()->GetJoint(0)->GetName()->Std(), "&lol9;");
  EXPECT_LT(host.allocator.GetPeakBytes(), MemoryBound(ReadFile(DataPath("bad_doctype_laughs.dae")).size()));
  ExpectCleanTeardown();
}

// ---- Limits -----------------------------------------------------------------------------

// A visual scene whose root node holds `levels` nested nodes of the given type (the root is a
// JOINT), the deepest one a leaf JOINT.
std::string NestedScene(int levels, const char* innerType) {
  std::string open, close;
  open.reserve(static_cast<size_t>(levels) * 40);
  for (int i = 0; i < levels; ++i) {
    const char* type = i == 0 || i == levels - 1 ? "JOINT" : innerType;
    open += "<node id=\"j" + std::to_string(i) + "\" type=\"" + type + "\">";
    close += "</node>";
  }
  return Collada("<library_visual_scenes><visual_scene id=\"S\">" + open + close +
                 "</visual_scene></library_visual_scenes>");
}

TEST_F(Hostile, JointHierarchiesUpToTheDepthLimitAreRead) {
  for (int levels : {1000, KEPMO_MAX_NODE_DEPTH}) {
    SCOPED_TRACE(levels);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    ParseRun run = ParseText(NestedScene(levels, "JOINT"));
    ASSERT_EQ(run.result, 0) << run.lines.size() << " failure lines";
    const KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->GetNbJoints(), levels);
    for (int i = 1; i < levels; ++i) ASSERT_EQ(d->GetJoint(i)->GetParent(), d->GetJoint(i - 1)) << i;
    EXPECT_EQ(d->GetJoint(levels - 1)->GetName()->Std(), "j" + std::to_string(levels - 1));
    EXPECT_TRUE(CheckHostInvariants(*parser, {"doc"}).empty());
  }
  ExpectCleanTeardown();
}

TEST_F(Hostile, DeeperHierarchiesFailCleanlyWithoutExhaustingTheStack) {
  // One level past the limit, and a hundred thousand levels (of JOINT and of NODE nodes, which
  // become joints because each holds a node): the walk stops at the limit, writes one line per
  // level it unwinds, and the scene fails.
  struct Deep {
    int levels;
    const char* type;
  } cases[] = {{KEPMO_MAX_NODE_DEPTH + 1, "JOINT"}, {100000, "JOINT"}, {100000, "NODE"}};
  for (const Deep& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " " + c.type);
    DestroyParser();
    parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
    const auto start = std::chrono::steady_clock::now();
    ParseRun run = ParseText(NestedScene(c.levels, c.type));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(EndsWith(run.lines, {403, 346, 329, 293})) << Lines(run.lines).substr(0, 200);
    EXPECT_LE(run.lines.size(), static_cast<size_t>(KEPMO_MAX_NODE_DEPTH) + 8);
    EXPECT_EQ(parser->GetSkeletonDescription(), nullptr);
    EXPECT_LT(seconds, kSanitized ? 60.0 : 20.0);
  }
  ExpectCleanTeardown();
}

// An allocator that records the largest single request, so that a count trusted before it was
// checked shows even when the request is refused.
class RecordingAllocator : public KEPMemAllocator {
 public:
  void* Allocate(size_t bytes) override {
    largest = std::max(largest, bytes);
    return bytes > kSafetyLimit ? nullptr : KEPMemAllocator::Allocate(bytes);
  }
  size_t largest = 0;
};

TEST(HostileLimits, DeclaredCountsAreCheckedBeforeAnythingIsAllocated) {
  for (const char* file : {"bad_huge_keys.dae", "bad_huge_positions.dae", "bad_huge_triangles.dae",
                           "bad_huge_polygons.dae", "bad_huge_corners.dae", "bad_huge_texcoord_stride.dae",
                           "bad_huge_names.dae", "bad_huge_weights.dae", "bad_huge_skin_positions.dae",
                           "bad_huge_influences.dae", "bad_anim_keys_large.dae", "bad_geom_offset_huge.dae",
                           "bad_geom_positions_negative.dae", "bad_skin_names_negative.dae"}) {
    SCOPED_TRACE(file);
    const size_t size = ReadFile(DataPath(file)).size();
    RecordingAllocator allocator;
    {
      KEPMOFactory factory(allocator);
      KEPMOColladaParser* p = new (allocator) KEPMOColladaParser(factory, allocator);
      EXPECT_EQ(p->Parse(KEPUnicodeString(DataPath(file).c_str()), KEPUnicodeString("doc")), 1);
      KEPMOColladaParser::RemoveInstance(allocator, p);
      EXPECT_EQ(factory.GetLiveObjects(), 0);
      EXPECT_EQ(factory.GetBadReleases(), 0);
    }
    EXPECT_LT(allocator.largest, MemoryBound(size)) << "largest single request " << allocator.largest;
    EXPECT_LT(allocator.GetPeakBytes(), 50 * kMB);
    EXPECT_EQ(allocator.GetLiveBlocks(), 0u);
    EXPECT_EQ(allocator.GetBadFrees(), 0u);
  }
}

// The document with the last `drop` numbers of the text of the first element that begins with
// `open` taken away (all of them when drop < 0), blanks included.
std::string WithShortText(std::string doc, const std::string& open, int drop) {
  const size_t tag = doc.find(open);
  EXPECT_NE(tag, std::string::npos) << open;
  const size_t begin = doc.find('>', tag) + 1;
  const size_t close = doc.find('<', begin);
  size_t end = close;
  for (int k = 0; k != drop && end > begin; ++k) {
    const size_t blank = doc.rfind(' ', end - 1);
    end = blank == std::string::npos || blank < begin ? begin : blank;
  }
  doc.erase(end, close - end);
  return doc;
}

// The document with the first `from` after the first `anchor` replaced by `to`.
std::string WithReplacedAfter(std::string doc, const std::string& anchor, const std::string& from,
                              const std::string& to) {
  const size_t at = doc.find(from, doc.find(anchor));
  EXPECT_NE(at, std::string::npos) << anchor << " / " << from;
  return doc.replace(at, from.size(), to);
}

TEST(HostileLimits, ListsShortOfTheirCountFailAsAnyWrongCountDoesWithoutAllocatingForIt) {
  // Each number list of a sound document whose lists are tight, cut by one number, by two, to
  // nothing, and (where a count of its own sizes it) read with a count of ten million: all four
  // give the chain of a list that does not hold its count, the reader's failure point first.
  // The counts beyond the text are refused before anything is allocated for them.
  const std::string sound = ReadFile(DataPath("tight_arrays.dae"));
  ASSERT_EQ(ImportOnce(DataPath("tight_arrays.dae")).run.result, 0);
  const std::vector<int> geometry = {1067, 1050, 303};
  const std::vector<int> skin = {1505, 1491, 308};
  auto chain = [](std::vector<int> inner, const std::vector<int>& tail) {
    inner.insert(inner.end(), tail.begin(), tail.end());
    return inner;
  };
  struct List {
    const char* name;
    const char* open;  // the start of the element whose text is cut
    // The count that sizes it: the first `from` after `anchor` becomes `to` (none: from null).
    const char* anchor;
    const char* from;
    const char* to;
    std::vector<int> lines;
  };
  const List lists[] = {
      {"OUTPUT matrices", "<float_array id=\"Spine-out-array\"", "<source id=\"Spine-in\">", "count=\"2\" stride",
       "count=\"10000000\" stride", {612, 868, 749, 298}},
      {"positions", "<float_array id=\"tri-p-array\"", "<source id=\"tri-p\">", "accessor count=\"4\"",
       "accessor count=\"10000000\"", chain({651, 1098}, geometry)},
      {"per-position normals", "<float_array id=\"tri-vn-array\"", nullptr, nullptr, nullptr,
       chain({651, 1114}, geometry)},
      {"primitive normals", "<float_array id=\"tri-n-array\"", "<source id=\"tri-n\">", "accessor count=\"2\"",
       "accessor count=\"10000000\"", chain({651, 1141}, geometry)},
      {"texture coordinates", "<float_array id=\"tri-t-array\"", "<source id=\"tri-t\">", "accessor count=\"4\"",
       "accessor count=\"10000000\"", chain({651, 1173}, geometry)},
      {"triangles p", "<p>0 0 0", "<triangles", "count=\"2\"", "count=\"10000000\"", chain({679, 1357}, geometry)},
      {"polylist vcount", "<vcount>4 3", "<polylist", "count=\"2\"", "count=\"10000000\"",
       chain({679, 1279}, geometry)},
      {"polylist p", "<p>0 1 2 3", "<polylist", "<vcount>4 3<", "<vcount>4 10000000<", chain({679, 1297}, geometry)},
      {"joint names", "<Name_array", "<Name_array", "count=\"2\"", "count=\"10000000\"", chain({1906, 1555}, skin)},
      {"inverse bind matrices", "<float_array id=\"triSkin-binds-array\"", nullptr, nullptr, nullptr,
       chain({612, 1592}, skin)},
      {"weights", "<float_array id=\"triSkin-weights-array\"", "<float_array id=\"triSkin-weights-array\"",
       "count=\"3\"", "count=\"10000000\"", chain({651, 1644}, skin)},
      {"influence counts", "<vcount>1 2", "<vertex_weights", "count=\"4\"", "count=\"10000000\"",
       chain({679, 1668}, skin)},
      {"influences", "<v>", "<vcount>1 2", "1 1</vcount>", "1 10000000</vcount>", chain({679, 1730}, skin)},
  };
  for (const List& list : lists) {
    std::vector<std::pair<std::string, std::string>> documents = {
        {"one short", WithShortText(sound, list.open, 1)},
        {"two short", WithShortText(sound, list.open, 2)},
        {"empty", WithShortText(sound, list.open, -1)},
    };
    if (list.from) documents.push_back({"count beyond the text", WithReplacedAfter(sound, list.anchor, list.from, list.to)});
    for (const auto& document : documents) {
      SCOPED_TRACE(std::string(list.name) + ", " + document.first);
      ASSERT_NE(document.second, sound);
      const Outcome out = ImportOnce(WriteTempFile(document.second));
      EXPECT_EQ(out.run.result, 1);
      EXPECT_EQ(out.run.lines, list.lines) << out.run.errors;
      EXPECT_TRUE(out.problems.empty()) << Join(out.problems);
      EXPECT_LT(out.peak, MemoryBound(document.second.size())) << "peak " << out.peak;
    }
  }

  // Counts that no list can hold, negative ones and those whose numbers an int cannot count,
  // fail at the step's own failure point, also before anything is allocated.
  struct Count {
    const char* name;
    const char* anchor;
    const char* from;
    const char* to;
    std::vector<int> lines;
  } counts[] = {
      {"negative triangle count", "<triangles", "count=\"2\"", "count=\"-1\"", chain({1357}, geometry)},
      {"3T groups beyond int", "<triangles", "count=\"2\"", "count=\"1000000000\"", chain({1357}, geometry)},
      {"negative position count", "<source id=\"tri-p\">", "accessor count=\"4\"", "accessor count=\"-4\"",
       chain({1098}, geometry)},
      {"negative polygon count", "<polylist", "count=\"2\"", "count=\"-2\"", chain({1279}, geometry)},
      {"corners beyond int", "<polylist", "<vcount>4 3<", "<vcount>4 2147483647<", chain({1297}, geometry)},
      {"negative corner total", "<polylist", "<vcount>4 3<", "<vcount>4 -5<", chain({1344}, geometry)},
      {"negative name count", "<Name_array", "count=\"2\"", "count=\"-1\"", chain({1550}, skin)},
      {"negative weight count", "<float_array id=\"triSkin-weights-array\"", "count=\"3\"", "count=\"-1\"",
       chain({1640}, skin)},
      {"negative position count of the skin", "<vertex_weights", "count=\"4\"", "count=\"-1\"", chain({1653}, skin)},
      {"influences beyond int", "<vcount>1 2", "1 1</vcount>", "1 2000000000</vcount>", chain({1728}, skin)},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.name);
    const std::string document = WithReplacedAfter(sound, c.anchor, c.from, c.to);
    const Outcome out = ImportOnce(WriteTempFile(document));
    EXPECT_EQ(out.run.result, 1);
    EXPECT_EQ(out.run.lines, c.lines) << out.run.errors;
    EXPECT_LT(out.peak, MemoryBound(document.size())) << "peak " << out.peak;
  }
}

// A library of `count` small sound items: geometries, or animations of one joint.
std::string WideLibrary(const std::string& kind, int count) {
  std::string items;
  if (kind == "geometry") {
    const std::string geometry =
        "<geometry><mesh><source id=\"p\"><float_array>0 0 0 1 0 0 0 1 0</float_array><technique_common>"
        "<accessor count=\"3\"/></technique_common></source><vertices id=\"v\"><input semantic=\"POSITION\" "
        "source=\"#p\"/></vertices><triangles count=\"1\"><input semantic=\"VERTEX\" offset=\"0\"/><p>0 1 2</p>"
        "</triangles></mesh></geometry>\n";
    items.reserve(geometry.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) items += geometry;
    return Collada("<library_visual_scenes/><library_geometries>" + items + "</library_geometries>");
  }
  // Only the first animation needs the key count; every one needs its OUTPUT and its target.
  const std::string animation =
      "<animation><source id=\"o\"><float_array>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</float_array></source>"
      "<sampler><input semantic=\"INPUT\" source=\"#i\"/><input semantic=\"OUTPUT\" source=\"#o\"/></sampler>"
      "<channel target=\"J/t\"/></animation>\n";
  items.reserve(animation.size() * static_cast<size_t>(count));
  items += "<animation><source id=\"i\"><float_array>0</float_array><technique_common><accessor count=\"1\"/>"
           "</technique_common></source>" + animation.substr(11);
  for (int i = 1; i < count; ++i) items += animation;
  return Collada("<library_visual_scenes><visual_scene><node id=\"J\" type=\"JOINT\"/></visual_scene>"
                 "</library_visual_scenes><library_animations>" + items + "</library_animations>");
}

// Seconds of one import of the file.
double ImportSeconds(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = ImportOnce(path);
  EXPECT_EQ(out.run.result, 0) << out.run.errors.substr(0, 500);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HostileLimits, WideLibrariesAreReadInLinearTime) {
  // Reading the index-th child must not start over from the first child each time: four times
  // the items may take about four times as long, not sixteen. Each size is timed again when the
  // first measures fall in between, so that a busy machine does not decide.
  if (kSanitized) GTEST_SKIP() << "timing is not meaningful under the sanitizers";
  for (const char* kind : {"geometry", "animation"}) {
    SCOPED_TRACE(kind);
    const int small = 15000;
    const std::string smallPath = WriteTempFile(WideLibrary(kind, small));
    const std::string largePath = WriteTempFile(WideLibrary(kind, 4 * small));
    double smallSeconds = ImportSeconds(smallPath);
    double largeSeconds = ImportSeconds(largePath);
    const double ratio = largeSeconds / (smallSeconds + 1e-9);
    if (ratio >= 8 && ratio < 16) {
      smallSeconds = std::max(smallSeconds, ImportSeconds(smallPath));
      largeSeconds = std::min(largeSeconds, ImportSeconds(largePath));
    }
    EXPECT_LT(largeSeconds, 8 * smallSeconds + 0.2) << small << " items: " << smallSeconds << " s, " << 4 * small
                                                     << " items: " << largeSeconds << " s";
  }
}

// ---- Systematic faults ------------------------------------------------------------------

// A well-formed version of a prefix: cut back to before any markup the prefix ends inside, and
// close every element still open. Text cut in the middle (a number, a name) stays cut.
std::string ClosePrefix(const std::string& prefix) {
  std::vector<std::string> open;
  size_t keep = 0;
  size_t i = 0;
  auto skipTo = [&](const char* end) {
    const size_t at = prefix.find(end, i);
    if (at == std::string::npos) return false;
    i = at + std::char_traits<char>::length(end);
    return true;
  };
  while (i < prefix.size()) {
    if (prefix[i] != '<') {
      i = std::min(prefix.find('<', i), prefix.size());
      keep = i;
      continue;
    }
    const size_t start = i;
    bool complete = true;
    if (prefix.compare(i, 4, "<!--") == 0) {
      complete = skipTo("-->");
    } else if (prefix.compare(i, 9, "<![CDATA[") == 0) {
      complete = skipTo("]]>");
    } else if (prefix.compare(i, 2, "<?") == 0) {
      complete = skipTo("?>");
    } else if (prefix.compare(i, 2, "<!") == 0) {
      complete = skipTo(prefix.find('[', i) < prefix.find('>', i) ? "]>" : ">");
    } else if (prefix.compare(i, 2, "</") == 0) {
      complete = skipTo(">");
      if (complete && !open.empty()) open.pop_back();
    } else {
      complete = skipTo(">");
      if (complete && prefix[i - 2] != '/') {
        const size_t nameEnd = prefix.find_first_of(" \t\r\n/>", start + 1);
        open.push_back(prefix.substr(start + 1, nameEnd - start - 1));
      }
    }
    if (!complete) {
      i = start;
      break;
    }
    keep = i;
  }
  std::string out = prefix.substr(0, keep);
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += "</" + *it + ">";
  return out;
}

// Runs one document through ImportOnce and checks what must hold for any input. Gives false
// (after keeping the document in /tmp/kepmo_hostile_repro.dae) at the first broken rule, so
// that a loop stops with one reproducible document instead of thousands of reports.
bool SurvivesImport(const std::string& path, const std::string& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  const bool failedBefore = ::testing::Test::HasFailure();
  WriteBytes(path, bytes);
  const Outcome out = ImportOnce(path);
  EXPECT_TRUE(out.run.result == 0 || out.run.result == 1);
  EXPECT_TRUE(out.problems.empty()) << Join(out.problems);
  EXPECT_LT(out.peak, MemoryBound(bytes.size())) << "peak " << out.peak;
  // A failed section ends its chain with a line of the COLLADA step. (A success may carry a
  // line too: an optional source look-up that found an input without a reference says so.)
  if (out.run.result == 1 && !out.run.lines.empty()) {
    const int last = out.run.lines.back();
    EXPECT_TRUE(last == 289 || last == 293 || last == 298 || last == 303 || last == 308 || last == 313)
        << Lines(out.run.lines);
  }
  if (!failedBefore && ::testing::Test::HasFailure()) {
    const std::string keep = "/tmp/kepmo_hostile_repro.dae";
    WriteBytes(keep, bytes);
    ADD_FAILURE() << "reproducing document: " << keep;
    return false;
  }
  return true;
}

class HostileFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileFaults, EveryPrefixIsImportedWithoutCrashOrLeak) {
  const std::string full = ReadFile(DataPath(GetParam()));
  ASSERT_GT(full.size(), 100u);
  // The whole fixture is sound: the loop tests its prefixes, not a broken start.
  {
    const Outcome whole = ImportOnce(DataPath(GetParam()));
    ASSERT_EQ(whole.run.result, 0) << whole.run.errors;
  }
  const std::string path = WriteTempFile("");
  std::string lastClosed;
  for (size_t n = 0; n < full.size(); ++n) {
    const std::string prefix = full.substr(0, n);
    if (!SurvivesImport(path, prefix, "prefix of " + std::to_string(n) + " bytes")) return;
    // The same prefix with its open elements closed reaches the section readers.
    std::string closed = ClosePrefix(prefix);
    if (closed == lastClosed) continue;
    if (!SurvivesImport(path, closed, "closed prefix of " + std::to_string(n) + " bytes")) return;
    lastClosed.swap(closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileFaults,
                         ::testing::Values("scene_walk3.dae", "geom_quad.dae", "skin_character.dae",
                                           "bad_baseline_sound.dae"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(HostileByteChanges, EverySingleByteChangeIsImportedWithoutCrashOrLeak) {
  // The 1.7 KB document that holds every section: each byte replaced in turn by each of these.
  const std::string seed = ReadFile(DataPath("bad_huge_sound.dae"));
  ASSERT_GT(seed.size(), 1000u);
  ASSERT_EQ(ImportOnce(DataPath("bad_huge_sound.dae")).run.result, 0);
  const char replacements[] = {'\0', '<', '9', '-', '\xff', ' '};
  const std::string path = WriteTempFile("");
  size_t imported = 0;
  for (size_t at = 0; at < seed.size(); ++at) {
    for (char r : replacements) {
      if (seed[at] == r) continue;
      std::string changed = seed;
      changed[at] = r;
      if (!SurvivesImport(path, changed, "byte " + std::to_string(at) + " set to " + std::to_string(r & 0xff)))
        return;
      ++imported;
    }
  }
  EXPECT_GT(imported, seed.size() * 4);
}

}  // namespace
