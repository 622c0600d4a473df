// The kepmo-collada tool, run as a separate process: its commands, exit statuses, the JSON
// report (checked by a strict JSON reader and compared with what the documents hold, read
// independently through the host XML layer) and the readable summary.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DocumentModel.h"
#include "JsonReader.h"
#include "LinkLayouts.h"
#include "RigidMatrix.h"
#include "TestSupport.h"
#include "ToolRunner.h"

namespace {

using kepmo_test::ReadFile;
using kepmo_test::WriteTempFile;

using kepmo_test::Example;
using kepmo_test::FileExists;
using kepmo_test::RunTool;
using kepmo_test::ToolRun;

using kepmo_test::Animations;
using kepmo_test::DocJoint;
using kepmo_test::Document;
using kepmo_test::ExpectedMesh;
using kepmo_test::InverseRigid;
using kepmo_test::Joints;
using kepmo_test::Json;
using kepmo_test::Matrix;
using kepmo_test::Product;
using kepmo_test::Report;
using kepmo_test::Rigid;
using kepmo_test::SplitMesh;

// Names come from the shared helper with a fixed prefix. Callers use the result both as an output
// for the tool to create and as an input that must be missing, so nothing may exist at the path
// yet: the failing convert cases end by checking that no file appeared there.
std::string TempPath(const char* suffix) { return kepmo_test::TempPath("kepmo_tool", suffix); }

// The arguments of "convert OPTIONS... IN OUT".
std::vector<std::string> ConvertArgs(const std::vector<std::string>& options, const std::string& in,
                                     const std::string& out) {
  // Options go before the two paths, so {"--fps", "30"} gives convert --fps 30 IN OUT, and an
  // empty list gives convert IN OUT.
  std::vector<std::string> args = {"convert"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(in);
  args.push_back(out);
  return args;
}

// A fixture of another area when it is there, else the example that stands in for it.
std::string FixtureOr(const char* dataName, const char* exampleName) {
  // The choice is made at run time, by whether the fixture exists. Callers therefore cannot know
  // which document they get, and have to work out their expected values from the chosen path
  // instead of writing them as constants.
  const std::string data = kepmo_test::DataPath(dataName);
  return FileExists(data) ? data : Example(exampleName);
}

// ---- Report values against the documents (read in DocumentModel.h) ------------------------

void ExpectMatrix(const Json& actual, const Matrix& expected, double tolerance, const std::string& what) {
  // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on with
  // its next matrix. The two checks protect the loop, which indexes 16 elements. Elements run row
  // by row, which puts a translation at indexes 3, 7 and 11.
  ASSERT_EQ(actual.type, Json::kArray) << what;
  ASSERT_EQ(actual.size(), 16u) << what;
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(actual[i].number, expected[i], tolerance) << what << ", element " << i;
}

std::vector<Matrix> JsonMatrices(const Json& array) {
  // Turns report matrices into the form ExpectMatrix takes as its expectation. Lengths are not
  // checked here, and ExpectMatrix reads 16 elements of the expected side without looking at its
  // size, so the source array must hold full matrices.
  std::vector<Matrix> out;
  for (const Json& m : array.items) {
    Matrix v;
    for (const Json& n : m.items) v.push_back(n.number);
    out.push_back(v);
  }
  return out;
}

}  // namespace

namespace {

// ---- Meshes, weights and single documents ---------------------------------------------

void ExpectVectors(const Json& actual, const std::vector<std::vector<double>>& expected, const char* what) {
  // The outer sizes must agree before the loop, because it indexes both sides by the expected
  // count. Here too an ASSERT ends the helper alone, not the calling test.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    // An empty expected vector means that the vertex has no such value, for example no texture
    // coordinate. The report must then hold null at that index, which keeps later entries aligned
    // with their vertices; the size and number checks do not apply.
    if (expected[i].empty()) {
      EXPECT_TRUE(actual[i].IsNull()) << what << " " << i;
      continue;
    }
    ASSERT_EQ(actual[i].size(), expected[i].size()) << what << " " << i;
    for (size_t k = 0; k < expected[i].size(); ++k) EXPECT_DOUBLE_EQ(actual[i][k].number, expected[i][k]) << what << " " << i;
  }
}

std::vector<std::vector<int>> JsonIntLists(const Json& array) {
  // Plain nested vectors let a test compare a whole list with one EXPECT_EQ. An empty inner list
  // stays as an empty vector, so the outer index keeps its meaning, as the vertex mapping needs.
  std::vector<std::vector<int>> out;
  for (const Json& list : array.items) {
    std::vector<int> v;
    for (const Json& n : list.items) v.push_back(n.Int());
    out.push_back(v);
  }
  return out;
}

const Json& OnlyDocument(const Json& report) {
  // The result refers into the report, so callers keep the report in a variable for as long as
  // they use the document. The check is an EXPECT because a function that returns a value cannot
  // use ASSERT: with another count the failure is recorded and the lookup still runs.
  EXPECT_EQ(report["documents"].size(), 1u);
  return report["documents"][0];
}

// A scene with one joint, and the given sections after it.
std::string OneJointDocument(const std::string& more) {
  // The joint rests at translation (1, 2, 3). The extra sections follow a complete scene, so a
  // failure in them happens in a document whose skeleton can already be built.
  return kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"s\">"
      "<node id=\"Root\" sid=\"Root\" type=\"JOINT\"><matrix>1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 1</matrix></node>"
      "</visual_scene></library_visual_scenes>" +
      more);
}

// ---- Failures of one document ---------------------------------------------------------------

struct FailureCase {
  // Shown as the trace of a failed check, so that it tells which case was running.
  const char* name;
  std::string text;  // the document; empty: a file that does not exist
  // Failure points with the innermost first, in the order of the report's failure_lines. Each is
  // the number that follows the parser's source path in an error line. The list is empty when the
  // XML itself could not be loaded.
  std::vector<int> lines;
  std::string firstError;   // first line of the error stream ("" for none)
  std::string xmlErrorStart;  // start of xml_error ("" when there must be none)
  // This also decides what is expected of the skeleton: with -1 both the motion and the skeleton
  // must be null in the report.
  int frames;               // frames of the motion, -1 for none
};

// Two kinds of failure are told apart. A document that cannot be loaded as XML has an xml_error
// and no failure lines; one that loads but cannot be read has a failure chain, a message and no
// xml_error. Both exit with 1 and still print a complete report, which is parsed here like a
// successful one.
TEST(ToolInspect, FailedDocumentsReportTheirChainAndStayValidJson) {
  const std::vector<FailureCase> cases = {
      {"no COLLADA element", "<?xml version=\"1.0\"?>\n<scene/>\n", {289},
       "Node <#document> is expecting a <COLLADA> node", "", -1},
      {"missing file", "", {}, "", "cannot ", -1},
      {"not well-formed", "<?xml version=\"1.0\"?>\n<COLLADA>\n  <asset></COLLADA>\n", {}, "", "line 3, column ", -1},
      {"no visual scenes", kepmo_test::Collada("<asset/>"), {321, 293},
       "Node <COLLADA> is expecting a <library_visual_scenes> node", "", -1},
      // The skeleton exists when the animations fail, so the document still gets the
      // one-frame rest motion.
      {"animation library without animations", OneJointDocument("<library_animations/>"), {946, 711, 298},
       "Node <library_animations> is expecting a <animation> node", "", 1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without text gets a path at which no file was made, which is what produces the load
    // failure. The others are written to a file first.
    const std::string path = c.text.empty() ? TempPath(".dae") : WriteTempFile(c.text);
    const ToolRun run = RunTool({"inspect", "--json", path});
    EXPECT_EQ(run.exit, 1);
    const Json report = Report(run);
    const Json& doc = OnlyDocument(report);
    EXPECT_EQ(doc["file"].text, path);
    // Without --id a document is known by its path exactly as it was given.
    EXPECT_EQ(doc["id"].text, path);
    EXPECT_EQ(doc["parse"].Int(), 1);
    std::vector<int> lines;
    for (const Json& n : doc["failure_lines"].items) lines.push_back(n.Int());
    EXPECT_EQ(lines, c.lines);
    // Every failure point is also an error line, after the messages.
    ASSERT_GE(doc["errors"].size(), c.lines.size());
    // The failure points are the last entries of errors, so the index counts back from the end.
    // With one message and the points 946, 711 and 298 there are four entries, and entries 1 to 3
    // are compared. The sizes are unsigned: the assertion above keeps the subtraction from
    // wrapping around when errors is too short.
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(doc["errors"][doc["errors"].size() - c.lines.size() + i].text,
                std::string(KEPMO_PARSER_SOURCE_PATH_FOR_TESTS) + ":" + std::to_string(c.lines[i]));
    // Without an expected message the failure points must be the whole list. In the two cases that
    // use this there are no points either, so errors has to be empty.
    if (c.firstError.empty())
      EXPECT_EQ(doc["errors"].size(), c.lines.size());
    else
      EXPECT_EQ(doc["errors"][0].text, c.firstError);
    EXPECT_EQ(doc.Has("xml_error"), !c.xmlErrorStart.empty());
    if (!c.xmlErrorStart.empty()) {
      EXPECT_EQ(doc["xml_error"].text.compare(0, c.xmlErrorStart.size(), c.xmlErrorStart), 0) << doc["xml_error"].text;
    }
    EXPECT_TRUE(doc["frame_rate"].IsNull());
    // A failed parse does not always mean an absent motion. The document with a joint and an empty
    // animation library fails after its skeleton is built and reports one frame, while the others
    // report null.
    if (c.frames < 0)
      EXPECT_TRUE(doc["motion"].IsNull());
    else
      EXPECT_EQ(doc["motion"]["frames"].Int(), c.frames);
    EXPECT_EQ(doc["skins"].size(), 0u);
    EXPECT_EQ(report["skeleton"].IsNull(), c.frames < 0);
  }
}

// ---- Usage, help and version ----------------------------------------------------------------

TEST(ToolUsage, UsageErrorsExitTwoWithAMessageAndTheUsage) {
  // The test creates none of the files named here. An input that cannot be read gives status 1, so
  // the 2 expected below shows that the arguments themselves were refused.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--bogus"}, "unknown option --bogus"},
      {{"inspect"}, "inspect: no FILE given"},
      {{"inspect", "--bogus", "a.dae"}, "inspect: unknown option --bogus"},
      {{"inspect", "a.dae", "--id"}, "option --id needs a value"},
      {{"inspect", "--id", "x", "a.dae", "b.dae"}, "inspect: --id needs exactly one FILE"},
      {{"inspect", "--json=yes", "a.dae"}, "option --json takes no value"},
      {{"convert", "a.dae"}, "convert needs IN and OUT (1 file given)"},
      {{"convert", "a.dae", "b.dae", "c.dae"}, "convert needs IN and OUT (3 files given)"},
      {{"convert", "--fps", "0", "a.dae", "b.dae"}, "option --fps needs a positive number, not \"0\""},
      {{"convert", "--fps=abc", "a.dae", "b.dae"}, "option --fps needs a positive number, not \"abc\""},
      {{"convert", "--frames", "2.5", "a.dae", "b.dae"}, "option --frames needs a whole number of at least 1"},
      {{"convert", "a.dae", "b.dae", "--scene"}, "option --scene needs a value"},
      {{"convert", "--mesh", "a.dae", "b.dae"}, "convert: unknown option --mesh"},
      {{"dump"}, "dump needs exactly one FILE (0 given)"},
      {{"dump", "a.dae", "b.dae"}, "dump needs exactly one FILE (2 given)"},
      {{"dump", "--json", "a.dae"}, "dump: unknown option --json"},
      // The import options: flags without values, and each command takes only its own.
      {{"inspect", "--extended=yes", "a.dae"}, "option --extended takes no value"},
      {{"diff", "--extended=1", "a.dae", "b.dae"}, "option --extended takes no value"},
      {{"convert", "--dof", "a.dae", "b.dae"}, "convert: unknown option --dof"},
      {{"render", "--no-texcoords", "a.dae", "-o", "a.svg"}, "render: unknown option --no-texcoords"},
      {{"dump", "--max-memory", "1M", "a.dae"}, "dump: unknown option --max-memory"},
      {{"--version", "inspect"}, "--version takes no arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit, 2);
    // Nothing may reach standard output on a usage error, so a program that reads the report from
    // there never receives usage text in its place.
    EXPECT_EQ(run.out, "");
    // The message has to be in the first line, with the usage after it. If there is no line feed,
    // find gives npos and substr takes the whole text. The 15 below is the length of the prefix
    // "kepmo-collada: ".
    const std::string first = run.err.substr(0, run.err.find('\n'));
    EXPECT_EQ(first.compare(0, 15, "kepmo-collada: "), 0) << run.err;
    EXPECT_NE(first.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nusage: kepmo-collada inspect"), std::string::npos) << run.err;
  }
}

TEST(ToolUsage, HelpExplainsEveryCommandAndOption) {
  // The first list names its type because the element type of the loop is deduced from it; a bare
  // braced list has none to offer. The three spellings must print the same help, to standard
  // output, with status 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"inspect", "--help"}, {"-h"}}) {
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.err, "");
    for (const char* word : {"inspect [options] FILE...", "convert [options] IN OUT", "dump [--extended] FILE",
                             "--extended", "Extended import:", "SetExtendedImport(1)", "--json", "--frames",
                             "--mesh", "--weights", "--no-texcoords", "--dof", "--skinned", "--id ID", "--fps F",
                             "--frames N", "--scene NAME", "--interchange", "--version", "Exit status", "Examples:",
                             "kepmo-collada inspect examples/walk.dae"})
      EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
  const ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out.compare(0, 14, "kepmo-collada "), 0) << version.out;
  // What follows the 14 characters of the prefix may hold digits, dots and the closing line feed.
  // An output ending in "1.2" and a line feed passes, one ending in "1.2-beta" does not.
  const std::string number = version.out.substr(14);
  EXPECT_EQ(number.find_first_not_of("0123456789.\n"), std::string::npos) << version.out;
  EXPECT_EQ(number.back(), '\n');
}

}  // namespace

namespace {

// ---- The skeleton and the motion ----------------------------------------------------------

// Checks the report's skeleton and every frame of the motion against the document: a joint
// per JOINT node in the import's order, each frame holding the key matrix of an animated joint
// and the rest placement of the others.
void ExpectSkeletonAndFrames(const Json& report, const Json& doc, Document& source,
                             const std::vector<DocJoint>& joints) {
  // Joints are matched by position: joint j of the document must be entry j of the report, and a
  // parent is an index into the same order. The size check comes first because the loop indexes
  // the report by the document's count.
  const Json& skeleton = report["skeleton"]["joints"];
  ASSERT_EQ(skeleton.size(), joints.size());
  for (size_t j = 0; j < joints.size(); ++j) {
    SCOPED_TRACE(joints[j].id);
    EXPECT_EQ(skeleton[j]["index"].Int(), static_cast<int>(j));
    EXPECT_EQ(skeleton[j]["name"].text, joints[j].id);
    EXPECT_EQ(skeleton[j]["parent"].Int(), joints[j].parent);
    const int parent = joints[j].parent;
    // A joint starts a chain when it has no parent, or when its parent's id contains
    // "##invizible". A joint under such a parent therefore counts as a root although its parent
    // index is not negative.
    EXPECT_EQ(skeleton[j]["chain_root"].boolean,
              parent < 0 || joints[static_cast<size_t>(parent)].id.find("##invizible") != std::string::npos);
    EXPECT_TRUE(skeleton[j]["marked"].boolean);
    // The document side stores parents alone, so children are found by looking for the joints that
    // name j as parent. They come out in rising order, and the report must list them so: with
    // parents -1, 0, 1, 0 joint 0 has the children 1 and 3.
    std::vector<int> children;
    for (size_t c = 0; c < joints.size(); ++c)
      if (joints[c].parent == static_cast<int>(j)) children.push_back(static_cast<int>(c));
    std::vector<int> reported;
    for (const Json& c : skeleton[j]["children"].items) reported.push_back(c.Int());
    EXPECT_EQ(reported, children);
    ExpectMatrix(skeleton[j]["rest"], joints[j].rest, 1e-9, "rest");
  }
  const std::map<std::string, std::vector<Matrix>> keys = Animations(source);
  // Without animations the motion is one frame in the rest placement. Otherwise the frame count is
  // the key count of the first animated joint in the map, and the loop below reads that many keys
  // from each animated joint, so the document must give them equal numbers of keys.
  size_t frames = 1;
  if (!keys.empty()) frames = keys.begin()->second.size();
  ASSERT_EQ(doc["motion"]["frames"].Int(), static_cast<int>(frames));
  const Json& placements = doc["motion"]["placements"];
  ASSERT_EQ(placements.size(), frames);
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_EQ(placements[f].size(), joints.size());
    for (size_t j = 0; j < joints.size(); ++j) {
      // An animated joint takes its own key for this frame. A joint without a channel is missing
      // from the map and must hold its rest matrix in each frame.
      const auto key = keys.find(joints[j].id);
      const Matrix& expected = key == keys.end() ? joints[j].rest : key->second[f];
      ExpectMatrix(placements[f][j], expected, 1e-9, "frame " + std::to_string(f) + ", joint " + joints[j].id);
    }
  }
}

TEST(ToolInspect, FramesMatchTheDocumentsMatrices) {
  const std::string path = FixtureOr("scene_walk3.dae", "walk.dae");
  const ToolRun run = RunTool({"inspect", "--json", "--frames", path});
  EXPECT_EQ(run.exit, 0) << run.err;
  const Json report = Report(run);
  const Json& doc = OnlyDocument(report);
  // A successful import must also be quiet: no error lines, no console lines, and the xml_error
  // member left out entirely instead of being empty.
  EXPECT_EQ(doc["parse"].Int(), 0);
  EXPECT_EQ(doc["errors"].size(), 0u);
  EXPECT_EQ(doc["console"].size(), 0u);
  EXPECT_FALSE(doc.Has("xml_error"));
  Document source(path);
  const std::vector<DocJoint> joints = Joints(source);
  // With no joints found in the document, a report without joints would match it and the
  // comparison would prove nothing.
  ASSERT_FALSE(joints.empty());
  ExpectSkeletonAndFrames(report, doc, source, joints);
  EXPECT_FALSE(report["skeleton"]["dof"].boolean);
  // The axis is read from the document that was actually chosen. One that gives no up_axis is
  // expected to be reported as Z_UP.
  const std::string axis = source.Text(source.Child(source.Child(source.collada, "asset"), "up_axis"));
  EXPECT_EQ(report["skeleton"]["up_axis"].text, axis.empty() ? "Z_UP" : axis);
}

// Unlike the test above, this one fixes the frame rate and the up axis as constants, so it would
// notice if the document reader used for the expectations and the tool went wrong in the same way
// on those two values.
TEST(ToolInspect, TheWalkExamplesReadAsWritten) {
  for (const char* name : {"walk.dae", "idle.dae"}) {
    SCOPED_TRACE(name);
    const ToolRun run = RunTool({"inspect", "--json", "--frames", Example(name)});
    EXPECT_EQ(run.exit, 0) << run.err;
    const Json report = Report(run);
    const Json& doc = OnlyDocument(report);
    Document source(Example(name));
    ExpectSkeletonAndFrames(report, doc, source, Joints(source));
    EXPECT_EQ(doc["frame_rate"].number, 24.0);
    EXPECT_EQ(report["skeleton"]["up_axis"].text, "Z_UP");
  }
}

// The second document has no joints of its own: it is read against the first one's skeleton.
// On its own it cannot be read, and the module's console line shows in the report.
TEST(ToolInspect, LaterDocumentsAreReadAgainstTheFirstSkeleton) {
  // Three matrices, row by row, 48 numbers in all to match the count and the stride of 16 below.
  // The height goes 90, 91, 92. The middle key is also turned about x with cosine 0.8 and sine
  // 0.6, whose squares add up to 1, so it is still a rigid placement.
  const std::string keys =
      "1 0 0 0 0 1 0 0 0 0 1 90 0 0 0 1  1 0 0 0 0 0.8 -0.6 0 0 0.6 0.8 91 0 0 0 1  1 0 0 0 0 1 0 0 0 0 1 92 0 0 0 1";
  const std::string more = WriteTempFile(kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"empty\"/></library_visual_scenes>"
      "<library_animations><animation>"
      "<source id=\"t\"><float_array id=\"ta\" count=\"3\">0 1 2</float_array>"
      "<technique_common><accessor source=\"#ta\" count=\"3\" stride=\"1\"/></technique_common></source>"
      "<source id=\"m\"><float_array id=\"ma\" count=\"48\">" + keys + "</float_array>"
      "<technique_common><accessor source=\"#ma\" count=\"3\" stride=\"16\"/></technique_common></source>"
      "<sampler><input semantic=\"INPUT\" source=\"#t\"/><input semantic=\"OUTPUT\" source=\"#m\"/></sampler>"
      "<channel source=\"#s\" target=\"Hips/transform\"/></animation></library_animations>"));
  const std::string walk = Example("walk.dae");

  // The order of the files matters: the walk has to come first, because its skeleton is what gives
  // the name Hips in the second document a joint to refer to.
  const ToolRun both = RunTool({"inspect", "--json", "--frames", walk, more});
  EXPECT_EQ(both.exit, 0) << both.err;
  const Json report = Report(both);
  ASSERT_EQ(report["documents"].size(), 2u);
  EXPECT_EQ(report["documents"][0]["id"].text, walk);
  const Json& second = report["documents"][1];
  EXPECT_EQ(second["id"].text, more);
  EXPECT_EQ(second["parse"].Int(), 0);
  // The frame rate belongs to a document and not to the run: the second one records none, so the
  // walk's 24 must not appear here.
  EXPECT_TRUE(second["frame_rate"].IsNull());
  Document walkSource(walk), moreSource(more);
  const std::vector<DocJoint> joints = Joints(walkSource);
  const std::map<std::string, std::vector<Matrix>> moreKeys = Animations(moreSource);
  // The loop below takes its joints from the walk and its keys from the second document. Hips must
  // follow the three keys, and the other joints must stay at the rest placement of the walk for
  // all three frames.
  ASSERT_EQ(second["motion"]["frames"].Int(), 3);
  for (size_t f = 0; f < 3; ++f)
    for (size_t j = 0; j < joints.size(); ++j)
      ExpectMatrix(second["motion"]["placements"][f][j], joints[j].id == "Hips" ? moreKeys.at("Hips")[f] : joints[j].rest,
                   1e-9, "frame " + std::to_string(f) + ", " + joints[j].id);
  // Reading the second document adds no joints to the shared skeleton and removes none.
  EXPECT_EQ(report["skeleton"]["joints"].size(), joints.size());

  // The same document alone has no skeleton to look the channel's target up in, so it fails. This
  // shows that the success above came from the first document and not from anything in the second.
  const ToolRun alone = RunTool({"inspect", "--json", more});
  EXPECT_EQ(alone.exit, 1);
  const Json aloneReport = Report(alone);
  const Json& doc = OnlyDocument(aloneReport);
  ASSERT_EQ(doc["console"].size(), 1u);
  EXPECT_EQ(doc["console"][0].text, "Failed looking up Hips!");
  std::vector<int> lines;
  for (const Json& n : doc["failure_lines"].items) lines.push_back(n.Int());
  // The two outer points, 711 and 298, are the same as for an animation library without
  // animations. The innermost one, 962 here and 946 there, is what tells the failures apart.
  EXPECT_EQ(lines, (std::vector<int>{962, 711, 298}));
  EXPECT_TRUE(doc["motion"].IsNull());
  EXPECT_TRUE(aloneReport["skeleton"].IsNull());
}

// ---- Meshes, weights and skinned skeletons -----------------------------------------------------

TEST(ToolInspect, MeshReportsVerticesFacesNormalsTexcoordsAndMapping) {
  // When the fixture is absent both entries are the same example, which is then checked twice.
  for (const std::string& path : {FixtureOr("geom_quad.dae", "character.dae"), Example("character.dae")}) {
    SCOPED_TRACE(path);
    const ToolRun run = RunTool({"inspect", "--json", "--mesh", path});
    EXPECT_EQ(run.exit, 0) << run.err;
    const Json report = Report(run);
    const Json& skins = OnlyDocument(report)["skins"];
    Document source(path);
    // Skins are expected in the order of the geometries, so the same index serves both lists. The
    // size check guards that indexing.
    const std::vector<KEPIDOMNode_var> geometries = source.Children(source.Child(source.collada, "library_geometries"), "geometry");
    ASSERT_EQ(skins.size(), geometries.size());
    for (size_t g = 0; g < geometries.size(); ++g) {
      const Json& skin = skins[g];
      EXPECT_EQ(skin["id"].text, source.Attr(geometries[g], "id"));
      // The expected split into vertices is computed from the document itself and not taken from
      // the tool. Positions, normals, texture coordinates, faces and mapping below all come from
      // this one result, so their numbering agrees.
      const ExpectedMesh expected = SplitMesh(source, geometries[g]);
      const Json& mesh = skin["mesh"];
      EXPECT_EQ(mesh["vertices"].Int(), static_cast<int>(expected.positions.size()));
      EXPECT_EQ(mesh["triangles"].Int(), static_cast<int>(expected.faces.size()));
      ExpectVectors(mesh["positions"], expected.positions, "position");
      ExpectVectors(mesh["normals"], expected.normals, "normal");
      ExpectVectors(mesh["texcoords"], expected.texcoords, "texcoord");
      EXPECT_EQ(JsonIntLists(mesh["faces"]), expected.faces);
      // The report lists the mapping up to the last position that made a vertex.
      std::vector<std::vector<int>> mapping = expected.mapping;
      while (!mapping.empty() && mapping.back().empty()) mapping.pop_back();
      // The trimming above takes empty entries off the end and no others: {{1}, {}, {2}, {}}
      // becomes {{1}, {}, {2}}. An unused position in the middle must still appear as an empty
      // list, or the later positions would shift.
      EXPECT_EQ(JsonIntLists(skin["vertex_mapping"]), mapping);
    }
  }
}

TEST(ToolInspect, WeightsAndSkinnedSkeletonMatchTheDocument) {
  for (const std::string& path : {FixtureOr("skin_character.dae", "character.dae"), Example("character.dae")}) {
    SCOPED_TRACE(path);
    const ToolRun run = RunTool({"inspect", "--json", "--mesh", "--weights", "--skinned", path});
    EXPECT_EQ(run.exit, 0) << run.err;
    const Json report = Report(run);
    const Json& doc = OnlyDocument(report);
    Document source(path);
    const std::vector<DocJoint> joints = Joints(source);
    // The skin names its joints by sid, while the report numbers them by their place in the
    // skeleton. This map leads from one to the other; a name that is not in it makes the lookups
    // below throw, which fails the test.
    std::map<std::string, int> jointOfSid;
    for (size_t j = 0; j < joints.size(); ++j) jointOfSid[joints[j].sid] = static_cast<int>(j);
    std::vector<std::string> textures;

    const std::vector<KEPIDOMNode_var> controllers = source.Children(source.Child(source.collada, "library_controllers"), "controller");
    ASSERT_FALSE(controllers.empty());
    for (const KEPIDOMNode_var& controller : controllers) {
      KEPIDOMNode_var skinNode = source.Child(controller, "skin");
      std::string id = source.Attr(skinNode, "source");
      // The source is a reference within the document, such as "#Ribbon", while the report and the
      // geometry use the bare id.
      if (!id.empty() && id[0] == '#') id.erase(0, 1);
      SCOPED_TRACE(id);
      // The report entry is looked up by id, so controllers and skins may come in different
      // orders. The pointer leads into the report, which outlives this loop.
      const Json* entry = nullptr;
      for (const Json& s : doc["skins"].items)
        if (s["id"].text == id) entry = &s;
      ASSERT_NE(entry, nullptr);
      KEPIDOMNode_var geometry;
      for (const KEPIDOMNode_var& g : source.Children(source.Child(source.collada, "library_geometries"), "geometry"))
        if (source.Attr(g, "id") == id) geometry = g;
      const ExpectedMesh mesh = SplitMesh(source, geometry);

      // Weights: per position in order, one call per mesh vertex made from it, with the
      // influences above 1e-6 in document order.
      const std::vector<std::string> names = source.Tokens(source.Child(source.Source(skinNode, "joints", "JOINT"), "Name_array"));
      const std::vector<double> weights = source.Numbers(source.Child(source.Source(skinNode, "vertex_weights", "WEIGHT"), "float_array"));
      KEPIDOMNode_var vw = source.Child(skinNode, "vertex_weights");
      // The indices in v are interleaved, one tuple for each influence. The stride is the largest
      // offset plus one, over all inputs: offsets 0 and 1 give 2, and a further input at offset 2
      // would make it 3 even though its value is not read here.
      int jointOffset = -1, weightOffset = -1, stride = 0;
      for (const KEPIDOMNode_var& input : source.Children(vw, "input")) {
        const int offset = std::atoi(source.Attr(input, "offset").c_str());
        if (source.Attr(input, "semantic") == "JOINT") jointOffset = offset;
        if (source.Attr(input, "semantic") == "WEIGHT") weightOffset = offset;
        stride = std::max(stride, offset + 1);
      }
      const std::vector<int> vcount = source.Ints(source.Child(vw, "vcount"));
      const std::vector<int> v = source.Ints(source.Child(vw, "v"));
      const Json& calls = (*entry)["layer"]["weights"];
      // Two counters run through the whole skin: call is the next weight call of the report, and
      // base is where the current position's tuples start in v. With a stride of 2 and counts 2
      // and 1, the second position starts at base 4, and with offsets 0 and 1 its joint is v[4]
      // and its weight index v[5].
      size_t call = 0, base = 0;
      std::set<int> weighted;
      for (size_t p = 0; p < vcount.size(); ++p) {
        std::vector<std::pair<int, double>> kept;
        for (int i = 0; i < vcount[p]; ++i) {
          const double w = weights[static_cast<size_t>(v[base + static_cast<size_t>(i * stride + weightOffset)])];
          const std::string& name = names[static_cast<size_t>(v[base + static_cast<size_t>(i * stride + jointOffset)])];
          // The weight is compared with the limit first and then narrowed to float and widened
          // again. The report carries weights that went through float, so 0.1 comes back as about
          // 0.100000001; with the same rounding here the values can be compared exactly below.
          if (w > 1e-6) kept.emplace_back(jointOfSid.at(name), static_cast<double>(static_cast<float>(w)));
        }
        // The step covers the influences that were dropped as well, since their tuples are still
        // in v. Counting the kept ones instead would make the following positions read the wrong
        // entries.
        base += static_cast<size_t>(stride * vcount[p]);
        // A position split into several vertices gives one call for each of them, all with the
        // same influences. A position that no vertex was made from gives none.
        for (int vertex : mesh.mapping[p]) {
          SCOPED_TRACE("position " + std::to_string(p) + ", vertex " + std::to_string(vertex));
          ASSERT_LT(call, calls.size());
          EXPECT_EQ(calls[call][0].Int(), vertex);
          const Json& influences = calls[call][1];
          // If all influences of a position fell below the limit, the call is still expected, with
          // an empty list.
          ASSERT_EQ(influences.size(), kept.size());
          for (size_t k = 0; k < kept.size(); ++k) {
            EXPECT_EQ(influences[k][0].Int(), kept[k].first);
            EXPECT_EQ(influences[k][1].number, kept[k].second);
          }
          // A set, so that the vertex count is of distinct vertices even if one were to be
          // weighted twice.
          weighted.insert(vertex);
          ++call;
        }
      }
      // The loop has matched the calls from the first onwards; this makes sure that the report
      // holds no further ones after them.
      EXPECT_EQ(call, calls.size());
      EXPECT_EQ((*entry)["layer"]["vertices"].Int(), static_cast<int>(weighted.size()));

      // Bind pose: with the bind shape S and X_j the inverse of joint j's inverse bind matrix,
      // joint j's placement is (S X_parent)^-1 S X_j, the root's S X_root.
      const std::vector<double> ibm = source.Numbers(source.Child(source.Source(skinNode, "joints", "INV_BIND_MATRIX"), "float_array"));
      // This is the S of the formula: the inverse of the document's bind_shape_matrix after Rigid
      // has been applied to it, not the matrix as it is written.
      const Matrix shape = InverseRigid(Rigid(source.Numbers(source.Child(skinNode, "bind_shape_matrix"))));
      // Joints that the skin does not name keep the shape alone, as if their inverse bind matrix
      // were the identity. They need a value because a named joint may have one of them as its
      // parent.
      std::vector<Matrix> world(joints.size(), shape);
      // The inverse bind matrices follow the order of the skin's names, not that of the skeleton.
      // Name k owns the 16 numbers from 16k on, so name 1 has numbers 16 to 31, and the result is
      // stored under the index of the joint.
      for (size_t k = 0; k < names.size(); ++k)
        world[static_cast<size_t>(jointOfSid.at(names[k]))] =
            Product(shape, InverseRigid(Rigid(Matrix(ibm.begin() + static_cast<long>(16 * k), ibm.begin() + static_cast<long>(16 * k + 16)))));
      const Json& skeleton = (*entry)["skeleton"];
      ASSERT_EQ(skeleton.size(), joints.size());
      for (size_t j = 0; j < joints.size(); ++j) {
        // A placement is relative to the parent, so the parent's matrix is taken out. Without
        // rotation, a parent at (1, 0, 0) and a joint at (1, 2, 0) give (0, 2, 0). A root has
        // nothing to take out.
        const Matrix expected = joints[j].parent < 0 ? world[j] : Product(InverseRigid(world[static_cast<size_t>(joints[j].parent)]), world[j]);
        ExpectMatrix(skeleton[j], expected, 1e-9, "bind pose of " + joints[j].id);
      }
    }
    // The skinned skeleton must list one texture for each skin in the order of the skins, so the
    // names are gathered here from the skins themselves and compared as whole lists.
    for (const Json& s : doc["skins"].items) textures.push_back(s["texture"].text);
    const Json& skinned = doc["skinned"];
    EXPECT_TRUE(skinned["created"].boolean);
    EXPECT_EQ(skinned["skins"].Int(), static_cast<int>(doc["skins"].size()));
    std::vector<std::string> reported;
    for (const Json& t : skinned["textures"].items) reported.push_back(t.text);
    EXPECT_EQ(reported, textures);
    EXPECT_EQ(skinned["corrective_shapes"].Int(), 0);
  }
}

// Options that change what the import builds.
TEST(ToolInspect, OptionsReachTheParser) {
  // The options are given together in one run, and each leaves its own trace in the report: --id
  // in the id, --dof in the skeleton, --no-texcoords in the mesh and the mapping.
  const std::string path = Example("character.dae");
  const ToolRun run = RunTool({"inspect", "--json", "--mesh", "--no-texcoords", "--dof", "--id", "Sprout", path});
  EXPECT_EQ(run.exit, 0) << run.err;
  const Json report = Report(run);
  const Json& doc = OnlyDocument(report);
  // The given id replaces the path as the name of the document, while the file member still tells
  // where it was read from.
  EXPECT_EQ(doc["file"].text, path);
  EXPECT_EQ(doc["id"].text, "Sprout");
  EXPECT_EQ(doc["frame_rate"].number, 12.0);
  EXPECT_EQ(doc["motion"]["frames"].Int(), 5);
  EXPECT_TRUE(report["skeleton"]["dof"].boolean);
  EXPECT_EQ(report["skeleton"]["up_axis"].text, "Y_UP");
  // Without texture coordinates: one vertex per position, the triangles on them, no mapping.
  Document source(path);
  const std::vector<double> positions = source.Numbers(source.Child(
      source.Source(source.Child(source.Child(source.Child(source.collada, "library_geometries"), "geometry"), "mesh"), "vertices", "POSITION"),
      "float_array"));
  const Json& mesh = doc["skins"][0]["mesh"];
  // The position array holds three numbers for each vertex. Multiplying the vertex count, instead
  // of dividing the array's length, also catches a length that is not a multiple of three.
  ASSERT_EQ(mesh["vertices"].Int() * 3, static_cast<int>(positions.size()));
  for (size_t v = 0; v < positions.size() / 3; ++v) {
    // Compared without a tolerance: the coordinates have to pass through the import and the JSON
    // text unchanged.
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(mesh["positions"][v][k].number, positions[3 * v + k]);
    EXPECT_TRUE(mesh["texcoords"][v].IsNull());
  }
  // Null and absent mean different things. The mapping was asked for with --mesh but does not
  // exist without texture coordinates, so it is null here; in the plain run below nobody asked,
  // and the member is missing.
  EXPECT_TRUE(doc["skins"][0]["vertex_mapping"].IsNull());
  EXPECT_FALSE(doc.Has("skinned"));
  // Without the options that ask for them, the arrays are left out.
  const Json plain = Report(RunTool({"inspect", "--json", path}));
  const Json& skin = OnlyDocument(plain)["skins"][0];
  EXPECT_FALSE(skin["mesh"].Has("positions"));
  EXPECT_FALSE(skin.Has("vertex_mapping"));
  EXPECT_FALSE(skin["layer"].Has("weights"));
  EXPECT_FALSE(OnlyDocument(plain).Has("skinned"));
  EXPECT_FALSE(OnlyDocument(plain)["motion"].Has("placements"));
}

}  // namespace

namespace {

// ---- convert ------------------------------------------------------------------------------

TEST(ToolConvert, WrittenMotionReadsBackWithTheSameFrames) {
  const std::string in = Example("walk.dae");
  // One read of the input serves as the reference for all the cases below.
  const Json original = Report(RunTool({"inspect", "--json", "--frames", in}));
  const Json& from = OnlyDocument(original);
  // The first and last cases expect the input's own 8 frames and 24 fps, which hold when no option
  // says otherwise. The middle one overrides both.
  const struct {
    std::vector<std::string> options;
    int frames;
    double fps;
  } cases[] = {
      {{}, 8, 24.0},
      {{"--fps", "30", "--frames", "3", "--scene", "Walk"}, 3, 30.0},
      {{"--interchange"}, 8, 24.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames");
    const std::string out = TempPath(".dae");
    const ToolRun run = RunTool(ConvertArgs(c.options, in, out));
    EXPECT_EQ(run.exit, 0) << run.err;
    char line[512];
    // The %g form writes a whole rate without decimals, 24 and not 24.000000, which is how the
    // tool's line is expected to read. The line goes to standard error and has to match in full.
    std::snprintf(line, sizeof line, "kepmo-collada: wrote 7 joints, %d frames at %g fps to %s\n", c.frames, c.fps, out.c_str());
    EXPECT_EQ(run.err, line);
    const bool interchange = !c.options.empty() && c.options[0] == "--interchange";
    // The element must be present with --interchange and absent without it, so both directions are
    // tested by one comparison.
    EXPECT_EQ(ReadFile(out).find("<instance_visual_scene") != std::string::npos, interchange);

    const Json back = Report(RunTool({"inspect", "--json", "--frames", out}));
    const Json& to = OnlyDocument(back);
    EXPECT_EQ(to["parse"].Int(), 0);
    EXPECT_EQ(to["frame_rate"].number, c.fps);
    ASSERT_EQ(to["motion"]["frames"].Int(), c.frames);
    ASSERT_EQ(back["skeleton"]["joints"].size(), original["skeleton"]["joints"].size());
    for (size_t j = 0; j < back["skeleton"]["joints"].size(); ++j)
      EXPECT_EQ(back["skeleton"]["joints"][j]["name"].text, original["skeleton"]["joints"][j]["name"].text);
    // Frame f of the output is compared with frame f of the input, in the case with another rate
    // too. Asking for 3 frames at 30 fps therefore means the first three frames played faster, not
    // the motion sampled anew.
    for (size_t f = 0; f < static_cast<size_t>(c.frames); ++f)
      for (size_t j = 0; j < from["motion"]["placements"][f].size(); ++j)
        ExpectMatrix(to["motion"]["placements"][f][j], JsonMatrices(from["motion"]["placements"][f])[j], 1e-12,
                     "frame " + std::to_string(f) + ", joint " + std::to_string(j));
    std::remove(out.c_str());
  }
}

TEST(ToolConvert, CharacterWritesTheSkinsAndSaysHowManyWentOut) {
  // This document lies outside the test data directory, in a neighbouring one, so it is reached by
  // a relative step from there.
  const std::string rig = std::string(KEPMO_TEST_DATA_DIR) + "/../interop/blender/rig-scaled.dae";
  const struct {
    std::vector<std::string> options;
    std::string in;
    const char* line;  // before " to OUT\n"
    int skins;
  } cases[] = {
      {{"--character"}, Example("character.dae"),
       "wrote 3 joints, 5 frames at 12 fps, 1 skin (1 with weights), 4 triangles and 6 weighted vertices", 1},
      {{"--extended", "--character", "--interchange"}, rig,
       "wrote 3 joints, 20 frames at 24 fps, 1 skin (1 with weights), 476 triangles and 240 weighted vertices", 1},
      {{"--character"}, Example("walk.dae"), "wrote 7 joints, 8 frames at 24 fps and no skins (IN has no mesh)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = TempPath(".dae");
    const ToolRun run = RunTool(ConvertArgs(c.options, c.in, out));
    EXPECT_EQ(run.exit, 0) << run.err;
    std::string line = c.line;
    // In the expected line a capital IN stands for the input's path, which is not a constant. The
    // search is case-sensitive, so words like "skin" and "joints" do not match, and lines without
    // the mark stay as they are.
    const size_t at = line.find("IN");
    if (at != std::string::npos) line.replace(at, 2, c.in);
    EXPECT_EQ(run.err, "kepmo-collada: " + line + " to " + out + "\n");
    // What was written reads back with its skins, in the default import.
    const Json back = Report(RunTool({"inspect", "--json", out}));
    const Json& doc = OnlyDocument(back);
    EXPECT_EQ(doc["parse"].Int(), 0);
    EXPECT_EQ(static_cast<int>(doc["skins"].size()), c.skins);
    std::remove(out.c_str());
  }
  const ToolRun usage = RunTool({"convert", "--character=yes", Example("character.dae"), TempPath(".dae")});
  EXPECT_EQ(usage.exit, 2);
  EXPECT_NE(usage.err.find("option --character takes no value"), std::string::npos) << usage.err;
}

TEST(ToolConvert, NothingIsWrittenWhenTheInputCannotBeUsed) {
  // Building the table also creates the inputs that are written as text. The missing one gets a
  // name and no file. The last case asks for 9 frames of a motion that has 8, so a document that
  // reads well can be refused too.
  const struct {
    const char* name;
    std::string in;
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"no COLLADA element", WriteTempFile("<?xml version=\"1.0\"?>\n<scene/>\n"), {},
       "did not parse, no COLLADA element; nothing was written\n"
       "  Node <#document> is expecting a <COLLADA> node\n"
       "  failure points, innermost first: 289\n"},
      {"missing file", TempPath(".dae"), {}, " could not be loaded: "},
      {"no joints", WriteTempFile(kepmo_test::Collada("<library_visual_scenes><visual_scene/></library_visual_scenes>")),
       {}, "holds no joint hierarchy, so there is no motion to write\n"},
      {"too many frames", Example("walk.dae"), {"--frames", "9"}, "has 8 frames; cannot write 9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = TempPath(".dae");
    const ToolRun run = RunTool(ConvertArgs(c.options, c.in, out));
    EXPECT_EQ(run.exit, 1);
    // The line must open with the tool's prefix and the input's path; 15 is the length of that
    // prefix. The reason is looked for separately, since what stands between the two differs from
    // case to case.
    EXPECT_EQ(run.err.compare(0, 15 + c.in.size(), "kepmo-collada: " + c.in), 0) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(out));
  }
  // A target the writer cannot open.
  const ToolRun run = RunTool({"convert", Example("walk.dae"), "/nonexistent-dir/out.dae"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("kepmo-collada: could not write /nonexistent-dir/out.dae\n"), std::string::npos) << run.err;
}

// OUT as a symbolic link: the document goes to the file the link names (created when the link
// dangles), with that file's mode, and the link stays; a link that leads nowhere fails.
TEST(ToolConvert, WritesThroughSymbolicLinks) {
  const std::string in = Example("walk.dae");
  const std::string plain = TempPath(".dae");
  ASSERT_EQ(RunTool({"convert", in, plain}).exit, 0);
  // The bytes of an ordinary conversion are the reference for each link layout, so converting the
  // same input twice has to give identical files.
  const std::string expected = ReadFile(plain);
  std::remove(plain.c_str());
  // Guards the comparisons below: an empty or foreign reference could be matched by a conversion
  // that wrote nothing useful.
  ASSERT_NE(expected.find("<COLLADA"), std::string::npos);
  for (const kepmo_test::LinkLayout& layout : kepmo_test::LinkLayouts()) {
    SCOPED_TRACE(layout.name);
    kepmo_test::LinkScene links(layout, "previous content\n", 0640);
    ASSERT_TRUE(links.Built());
    const ToolRun run = RunTool({"convert", in, links.Given()});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadFile(links.Target()), expected);
    EXPECT_EQ(links.Problems(), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat(links.Target().c_str(), &st), 0);
    // The mode is compared where the target existed before, since a newly created file gets its
    // mode from the process's umask. The mask 0777 removes the file type bits that stat returns in
    // the same field.
    if (layout.targetExists) {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
  // The link out in directory d names out, which is itself, so following it never ends at a file
  // and opening it fails.
  const kepmo_test::LinkLayout loop = {"a link to itself", {"d"}, {{"d/out", "out"}}, "d/out", "d/out", false};
  kepmo_test::LinkScene links(loop, "", 0644);
  ASSERT_TRUE(links.Built());
  const ToolRun run = RunTool({"convert", in, links.Given()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("kepmo-collada: could not write " + links.Given() + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(links.Problems(false), std::vector<std::string>{});
}

// ---- dump ----------------------------------------------------------------------------------

TEST(ToolDump, PrintsTheNodeHierarchy) {
  const std::string path = WriteTempFile("<a><b/><c>text</c></a>");
  const ToolRun run = RunTool({"dump", path});
  EXPECT_EQ(run.exit, 0) << run.err;
  // Each level is indented by one space. Text is written after a <#text/> mark on a line of its
  // own, and an element without children is closed in its own tag.
  EXPECT_EQ(run.out, "<#document>\n <a>\n  <b/>\n  <c>\n   <#text/>text\n  </c>\n </a>\n</#document>\n");

  const ToolRun walk = RunTool({"dump", Example("walk.dae")});
  EXPECT_EQ(walk.exit, 0);
  // The 22 is the length of the compared start, line feed included. The lines before the root
  // element are thus fixed exactly, and the axis below is found by its indentation of three
  // levels.
  EXPECT_EQ(walk.out.compare(0, 22, "<#document>\n <COLLADA>"), 0) << walk.out.substr(0, 100);
  EXPECT_NE(walk.out.find("   <up_axis>\n    <#text/>Z_UP\n   </up_axis>\n"), std::string::npos);

  // The tree is the document's in either import mode.
  const ToolRun extended = RunTool({"dump", "--extended", path});
  EXPECT_EQ(extended.exit, 0) << extended.err;
  EXPECT_EQ(extended.out, run.out);

  // One input does not exist and one is malformed. In both cases standard output must stay empty,
  // so no part of a tree is printed before the failure is known. The 29 is the 27 characters of
  // "kepmo-collada: cannot load " plus the colon and space after the path.
  for (const std::string& bad : {TempPath(".dae"), WriteTempFile("<a>\n<b></a>\n")}) {
    const ToolRun failed = RunTool({"dump", bad});
    EXPECT_EQ(failed.exit, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.compare(0, 29 + bad.size(), "kepmo-collada: cannot load " + bad + ": "), 0) << failed.err;
  }
}

// ---- The readable summary ---------------------------------------------------------------------

TEST(ToolSummary, SaysWhatTheJsonSaysForAPerson) {
  const std::string character = Example("character.dae");
  const std::string broken = WriteTempFile(OneJointDocument("<library_animations/>"));
  // The order matters for the end of the summary: the skeleton shown is the one of the first
  // document, with its three joints, and the joint of the second does not appear in it. One failed
  // document is enough for status 1, although the other is reported in full.
  const ToolRun run = RunTool({"inspect", "--skinned", character, broken});
  EXPECT_EQ(run.exit, 1);
  // A second run in JSON supplies the numbers put into the expected text, so the two forms of the
  // report are compared with each other.
  const Json report = Report(RunTool({"inspect", "--json", "--weights", character}));
  const Json& skin = OnlyDocument(report)["skins"][0];
  // Each weight call holds its influences in its second element. Two calls with 2 and 1 influences
  // count as 3.
  long long influences = 0;
  for (const Json& call : skin["layer"]["weights"].items) influences += static_cast<long long>(call[1].size());
  const std::string expected =
      character + ": parsed\n"
      "  unit: \"meter\", 1 m\n"
      "  frame rate: 12 fps\n"
      "  motion: 5 frames\n"
      "  skin \"SproutRibbon\": mesh of " + std::to_string(skin["mesh"]["vertices"].Int()) + " vertices and " +
      std::to_string(skin["mesh"]["triangles"].Int()) + " triangles, texture \"sprout.png\"\n"
      "    weights on " + std::to_string(skin["layer"]["vertices"].Int()) + " vertices, " + std::to_string(influences) +
      " influences in all\n"
      "    bind-pose skeleton of 3 joints\n"
      "  skinned skeleton: created, 1 skin (textures \"sprout.png\"), 0 corrective shapes\n" +
      broken + ": FAILED, while reading the animations\n"
      "    Node <library_animations> is expecting a <animation> node\n"
      "    failure points, innermost first: 946, 711, 298\n"
      "    946: library_animations has no animation (after the expectation message)\n"
      "  unit: none recorded (1 m, COLLADA's default)\n"
      "  frame rate: none recorded\n"
      "  motion: 1 frame\n"
      "  skins: none\n"
      "  skinned skeleton: nothing to make it from\n"
      "skeleton: 3 joints, up axis Y_UP\n"
      "  Sprout-Base\n"
      "    Sprout-Middle\n"
      "      Sprout-Tip\n";
  // The whole output is compared, so a change of wording, order, plural or indentation in the
  // summary has to be made in this text as well.
  EXPECT_EQ(run.out, expected);

  const ToolRun walk = RunTool({"inspect", Example("walk.dae")});
  EXPECT_EQ(walk.exit, 0);
  // Joints are listed depth first with two more spaces for each level, so a joint's children stand
  // directly below it and before its next sibling.
  EXPECT_NE(walk.out.find("skeleton: 7 joints, up axis Z_UP\n"
                          "  Hips\n    Spine\n      Head\n    LeftThigh\n      LeftShin\n    RightThigh\n      RightShin\n"),
            std::string::npos)
      << walk.out;
}

// ---- Text that JSON must carry safely ----------------------------------------------------------

TEST(ToolInspect, NamesAndPathsAreEscapedIntoValidJson) {
  // Joint names with a quote, a backslash, a valid non-ASCII letter and a byte that is not
  // UTF-8; a channel target that is not found, so the console line carries such a byte too.
  const std::string document = kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"s\">"
      "<node id=\"q&quot;b\\s\" type=\"JOINT\"><node id=\"caf\xC3\xA9\" type=\"JOINT\"/>"
      "<node id=\"bad\xFFname\" type=\"JOINT\"/></node>"
      "</visual_scene></library_visual_scenes>"
      "<library_animations><animation>"
      "<source id=\"t\"><technique_common><accessor count=\"1\"/></technique_common></source>"
      "<sampler><input semantic=\"INPUT\" source=\"#t\"/></sampler>"
      "<channel target=\"Gh\x01st\xFE/transform\"/></animation></library_animations>");
  const std::string path = WriteTempFile(document);
  const ToolRun run = RunTool({"inspect", "--json", path});
  // The document fails because the channel's target is not a joint, but the skeleton was built
  // before that and is still in the report, which lets one run show both the names and the console
  // line.
  EXPECT_EQ(run.exit, 1);
  const Json report = Report(run);
  const Json& joints = report["skeleton"]["joints"];
  ASSERT_EQ(joints.size(), 3u);
  EXPECT_EQ(joints[0]["name"].text, "q\"b\\s");
  EXPECT_EQ(joints[1]["name"].text, "caf\xC3\xA9");
  // A single invalid byte becomes the three bytes of U+FFFD, while the letters around it stay.
  EXPECT_EQ(joints[2]["name"].text, "bad\xEF\xBF\xBDname");  // U+FFFD in place of the byte
  const Json& doc = OnlyDocument(report);
  ASSERT_EQ(doc["console"].size(), 1u);
  // The control character is valid text and comes back as itself; the byte after "st" is not valid
  // UTF-8 and comes back replaced.
  EXPECT_EQ(doc["console"][0].text, "Failed looking up Gh\x01st\xEF\xBF\xBD!");
  EXPECT_NE(run.out.find("Gh\\u0001st\\uFFFD!"), std::string::npos);

  // A file name with a line feed and a tab: carried as escapes, read back exactly.
  const std::string odd = TempPath("\n\tname.dae");
  const Json missing = Report(RunTool({"inspect", "--json", odd}));
  EXPECT_EQ(OnlyDocument(missing)["file"].text, odd);
  EXPECT_TRUE(OnlyDocument(missing).Has("xml_error"));
}

TEST(ToolInspect, NonFiniteNumbersAreWrittenAsNull) {
  const std::string path = WriteTempFile(kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"s\">"
      "<node id=\"Root\" type=\"JOINT\"><matrix>1 0 0 NaN 0 1 0 INF 0 0 1 -INF 0 0 0 1</matrix></node>"
      "<extra><technique profile=\"MAX3D\"><frame_rate>INF</frame_rate></technique></extra>"
      "</visual_scene></library_visual_scenes>"));
  const ToolRun run = RunTool({"inspect", "--json", "--frames", path});
  // Values that are not finite do not make the import fail, so the report has to find a way to
  // write them. JSON has no notation for them, hence the nulls below.
  EXPECT_EQ(run.exit, 0) << run.err;
  const Json report = Report(run);
  EXPECT_TRUE(OnlyDocument(report)["frame_rate"].IsNull());
  const Json& rest = report["skeleton"]["joints"][0]["rest"];
  ASSERT_EQ(rest.size(), 16u);
  // These are the three translation elements, the fourth number of each of the first three rows,
  // which hold NaN, INF and -INF in the document. The other elements remain ordinary numbers.
  for (size_t i : {3u, 7u, 11u}) EXPECT_TRUE(rest[i].IsNull()) << i;
  EXPECT_EQ(rest[15].number, 1.0);
}

}  // namespace

namespace {

// ---- Import modes and units ------------------------------------------------------------------

// An armature as Blender writes it: a NODE with the JOINT under it, and a channel on the joint.
// The default import refuses it (the channel names a joint it does not know); the extended
// import reads it.
std::string ArmatureUnderANode() {
  // The joint rests at y = 1 and its two keys are at y = 1 and y = 2. The unit of 0.01 is used by
  // the report test below, so a change to this document has to suit both tests.
  return kepmo_test::Collada(
      "<asset><unit name=\"centimeter\" meter=\"0.01\"/><up_axis>Z_UP</up_axis></asset>"
      "<library_animations><animation id=\"a\">"
      "<source id=\"t\"><float_array id=\"ta\" count=\"2\">0 1</float_array><technique_common>"
      "<accessor source=\"#ta\" count=\"2\"><param name=\"TIME\" type=\"float\"/></accessor></technique_common></source>"
      "<source id=\"o\"><float_array id=\"oa\" count=\"32\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1 "
      "1 0 0 0 0 1 0 2 0 0 1 0 0 0 0 1</float_array><technique_common><accessor source=\"#oa\" count=\"2\" "
      "stride=\"16\"><param name=\"TRANSFORM\" type=\"float4x4\"/></accessor></technique_common></source>"
      "<sampler id=\"sa\"><input semantic=\"INPUT\" source=\"#t\"/><input semantic=\"OUTPUT\" source=\"#o\"/></sampler>"
      "<channel source=\"#sa\" target=\"Bone/transform\"/></animation></library_animations>"
      "<library_visual_scenes><visual_scene id=\"s\"><node id=\"Armature\" type=\"NODE\">"
      "<node id=\"Bone\" sid=\"Bone\" type=\"JOINT\"><matrix sid=\"transform\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1</matrix>"
      "</node></node></visual_scene></library_visual_scenes>");
}

// A scene without joints, with the given asset.
std::string NoJoints(const std::string& asset) {
  // The asset text comes first, before the scene; an empty string gives a document without any
  // asset. The single node is of type NODE and not JOINT, so no skeleton results.
  return kepmo_test::Collada(asset +
                             "<library_visual_scenes><visual_scene id=\"s\"><node id=\"N\" type=\"NODE\"/>"
                             "</visual_scene></library_visual_scenes>");
}

// Every importing command hands --extended to its parser: the document the default import
// refuses is read.
TEST(ToolImportModes, EveryImportingCommandReadsWithTheExtendedImportWhenAsked) {
  const std::string armature = WriteTempFile(ArmatureUnderANode());
  // The inspect command appears twice because its two output forms tell of a refusal in different
  // words. The diff compares the document with itself, so it can be refused only for how the
  // document reads and not for a difference.
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", armature},
      {"inspect", "--json", armature},
      {"convert", armature, TempPath(".dae")},
      {"render", armature, "-o", TempPath(".svg")},
      {"diff", armature, armature},
  };
  for (const std::vector<std::string>& command : commands) {
    for (const bool extended : {false, true}) {
      std::vector<std::string> args = command;
      // The option goes directly after the command's name, in front of the files and of options
      // that take a value, so it cannot be taken for one of those values. A copy is changed,
      // because the same command is run in both modes.
      if (extended) args.insert(args.begin() + 1, "--extended");
      SCOPED_TRACE(args[0] + (extended ? " --extended" : ""));
      const ToolRun run = RunTool(args);
      // Status 2 would mean that the command does not know the option. The exact status is left
      // open otherwise; what counts is whether the document was refused.
      EXPECT_NE(run.exit, 2) << run.err;
      // A refusal shows as the phrase of the readable messages, on either stream depending on the
      // command, or as the failure chain in the JSON. Either one is enough.
      const bool refused = (run.out + run.err).find("while reading the animations") != std::string::npos ||
                           run.out.find("\"failure_lines\": [962, 711, 298]") != std::string::npos;
      EXPECT_EQ(refused, !extended) << run.out << run.err;
    }
  }
}

// Per document: which import read it, and the unit it records, in both modes (the unit also of
// a document that fails).
TEST(ToolInspect, ReportTellsTheImportAndTheUnitOfEachDocument) {
  struct Case {
    std::string path;
    // Metres for one unit. It is 1 whenever no usable unit is recorded.
    double meter;
    // The default "meter" goes with an unrecorded unit; an empty name means that a unit was
    // recorded without one.
    std::string name;
    bool recorded;
    std::string summaryLine;
  };
  // A size with spaces around it is accepted, as " 0.0254 " shows. The word "zero" and the
  // negative -201 are not, and then the name is dropped along with the size: the result is 1 and
  // "meter", not 1 and "pica".
  const std::vector<Case> cases = {
      {WriteTempFile(NoJoints("<asset><unit meter=\" 0.0254 \"/></asset>")), 0.0254, "", true, "  unit: 0.0254 m\n"},
      {WriteTempFile(NoJoints("<asset><unit name=\"pica\" meter=\"zero\"/></asset>")), 1.0, "meter", false,
       "  unit: none recorded (1 m, COLLADA's default)\n"},
      {WriteTempFile(NoJoints("<asset><unit name=\"furlong\" meter=\"-201\"/></asset>")), 1.0, "meter", false,
       "  unit: none recorded (1 m, COLLADA's default)\n"},
      {WriteTempFile(NoJoints("")), 1.0, "meter", false, "  unit: none recorded (1 m, COLLADA's default)\n"},
      {TempPath(".dae"), 1.0, "meter", false, "  unit: none recorded (1 m, COLLADA's default)\n"},
      // Last, so that no skeleton is read before it.
      {WriteTempFile(ArmatureUnderANode()), 0.01, "centimeter", true, "  unit: \"centimeter\", 0.01 m\n"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.path);
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "default");
    std::vector<std::string> args = {"inspect", "--json"};
    if (extended) args.push_back("--extended");
    // All the documents go through one run in the order of the table, so report entry i belongs to
    // case i.
    args.insert(args.end(), files.begin(), files.end());
    const Json report = Report(RunTool(args));
    const Json& documents = report["documents"];
    ASSERT_EQ(documents.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path);
      const Json& doc = documents[i];
      EXPECT_EQ(doc["extended"].type, Json::kBool);
      EXPECT_EQ(doc["extended"].boolean, extended);
      EXPECT_EQ(doc["unit"]["meter"].number, cases[i].meter);
      EXPECT_EQ(doc["unit"]["name"].text, cases[i].name);
      // An unnamed unit has to be an empty string in the JSON and not null.
      EXPECT_EQ(doc["unit"]["name"].type, Json::kString);
      EXPECT_EQ(doc["unit"]["recorded"].boolean, cases[i].recorded);
    }
    // The armature: refused by the default import, read by the extended one.
    EXPECT_EQ(documents[cases.size() - 1]["parse"].Int(), extended ? 0 : 1);

    // Element 1 is --json, directly after the command; removing it leaves --extended, when it is
    // there, and the files.
    args.erase(args.begin() + 1);  // the same, summarised for a person
    const ToolRun summary = RunTool(args);
    // The search position moves forward only, so the documents must also appear in the order in
    // which they were given.
    size_t at = 0;
    for (const Case& c : cases) {
      at = summary.out.find(c.path + ":", at);
      ASSERT_NE(at, std::string::npos) << c.path << "\n" << summary.out;
      // A document's part ends where a line begins with a slash, which is the absolute path of the
      // next one; lines within a part are indented. The last document has no such line after it
      // and takes the rest of the output.
      const size_t next = summary.out.find("\n/", at);
      const std::string part = summary.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
      EXPECT_NE(part.find(c.summaryLine), std::string::npos) << part;
      // The line about the extended import must be there in that mode and missing in the other,
      // also for documents that failed.
      EXPECT_EQ(part.find("\n  read by the extended import\n") != std::string::npos, extended) << part;
      // Steps past the path just found, so that the next search starts behind it.
      at += c.path.size();
    }
  }
}

}  // namespace
