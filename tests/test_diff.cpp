// kepmo-collada diff, run as a separate process: two documents that hold the same motion agree
// (a document and itself, a document and what convert wrote of it), and each kind of
// difference (a joint's position or rotation in one frame, the joints, the hierarchy, the
// frame count, the frame rate) is found, located by joint and frame, and measured; the JSON
// form says the same.
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "JsonReader.h"
#include "TestSupport.h"
#include "ToolRunner.h"

namespace {

using kepmo_test::Example;
using kepmo_test::Json;
using kepmo_test::ReadFile;
using kepmo_test::Report;
using kepmo_test::ToolRun;
using kepmo_test::WriteTempFile;

// Puts the subcommand in front, so callers pass only what follows it; an empty list runs `diff`
// with no arguments at all, which the usage test relies on. `args` is a copy, so the caller's list
// stays as it was.
ToolRun Diff(std::vector<std::string> args) {
  args.insert(args.begin(), "diff");
  return kepmo_test::RunTool(args);
}

// A copy of `text` with the numbers of the float_array `arrayId` from 16·key on replaced by
// `matrix` (one key of a sampled animation).
std::string WithKey(const std::string& text, const std::string& arrayId, int key, const std::string& matrix) {
  // The closing quote in the pattern keeps an id that merely begins with `arrayId` from matching.
  const size_t open = text.find("<float_array id=\"" + arrayId + "\"");
  // The function returns a string, so it can use only EXPECT_ checks: the ASSERT_ ones need a void
  // function to return from.
  EXPECT_NE(open, std::string::npos) << arrayId;
  const size_t start = text.find('>', open) + 1, end = text.find("</float_array>", start);
  std::vector<std::string> numbers;
  // Cuts the array's text at any run of whitespace, line breaks included, into numbers kept as
  // text. The numbers that are not replaced thus keep their exact digits and cannot gain a
  // rounding difference.
  for (size_t i = start; i < end;) {
    while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < end && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) numbers.push_back(text.substr(i, j - i));
    i = j;
  }
  std::vector<std::string> replacement;
  // `matrix` is cut at single spaces only; a doubled space gives an empty piece, which the length
  // check drops.
  for (size_t i = 0; i < matrix.size();) {
    size_t j = matrix.find(' ', i);
    if (j == std::string::npos) j = matrix.size();
    if (j > i) replacement.push_back(matrix.substr(i, j - i));
    i = j + 1;
  }
  EXPECT_EQ(replacement.size(), 16u);
  // Key k covers the numbers 16·k to 16·k + 15, so key 6 replaces 96 to 111. A key past the end of
  // the array changes nothing.
  for (size_t k = 0; k < 16 && 16 * static_cast<size_t>(key) + k < numbers.size(); ++k)
    numbers[16 * static_cast<size_t>(key) + k] = replacement[k];
  // The line layout of the array is lost, but not its length: numbers are swapped one for one, so
  // a count attribute in the opening tag, which is copied as it stands, remains right.
  std::string joined;
  for (const std::string& n : numbers) joined += n + " ";
  return text.substr(0, start) + joined + text.substr(end);
}

// Whether one line of `text` holds every one of `parts`, in order.
bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
  // Takes the text line by line, so parts spread over two lines do not count as a match. Empty
  // text holds no line, even for an empty list of parts.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = line.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      // The search goes on behind the part just found, so two parts cannot share a character: a
      // part ending in a space followed by one beginning with a space needs two spaces in the
      // line.
      at += part.size();
    }
    if (all) return true;
    start = end + 1;
  }
  return false;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Resumes behind the inserted text, so the loop ends even when `to` contains `from`. `from` must
  // not be empty, since an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A skeleton of joints named J0, J1, ... without animation: parents[i] is joint i's parent
// (-1 for the root; every parent before its children).
std::string Hierarchy(const std::vector<int>& parents) {
  // Writes a joint with its children nested inside it, in index order. It is a std::function
  // because the lambda calls itself by name through the reference capture. Parents coming before
  // their children rules out cycles, which would recurse without end.
  std::function<std::string(int)> node = [&](int j) {
    // The eighth number of the row-major matrix is the Y translation, so joint j sits j units
    // along Y from its parent; J2 has the same local matrix under J1 as under J0.
    std::string xml = "<node id=\"J" + std::to_string(j) + "\" sid=\"J" + std::to_string(j) +
                      "\" type=\"JOINT\"><matrix>1 0 0 0 0 1 0 " + std::to_string(j) + " 0 0 1 0 0 0 0 1</matrix>";
    for (size_t k = 0; k < parents.size(); ++k)
      if (parents[k] == j) xml += node(static_cast<int>(k));
    return xml + "</node>";
  };
  // The tree is written from joint 0, so that one must be the root, and a joint not reachable from
  // it would be left out. The root's own -1 matches no joint index.
  return kepmo_test::Collada("<library_visual_scenes><visual_scene id=\"S\">" + node(0) +
                             "</visual_scene></library_visual_scenes>");
}

// ---- Alike --------------------------------------------------------------------------------

TEST(DiffAlike, ADocumentAndWhatConvertWroteOfItAgree) {
  const std::string walk = Example("walk.dae");
  const std::string out = kepmo_test::TempPath("kepmo_diff", ".dae");
  // The converted copy must exist before the cases below name it; if convert fails, the assertion
  // after this ends the test rather than comparing against nothing.
  const ToolRun convert = kepmo_test::RunTool({"convert", walk, out});
  ASSERT_EQ(convert.exit, 0) << convert.err;
  // The converted document is tried on both sides, since agreement must not depend on which one is
  // A.
  struct Case {
    std::string a, b;
  } cases[] = {{walk, walk}, {walk, out}, {out, walk}, {Example("character.dae"), Example("character.dae")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const ToolRun run = Diff({c.a, c.b});
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("within the tolerance"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("skeleton: the same"), std::string::npos) << run.out;

    const ToolRun json = Diff({"--json", c.a, c.b});
    EXPECT_EQ(json.exit, 0) << json.err;
    const Json report = Report(json);
    EXPECT_TRUE(report["compared"].boolean);
    EXPECT_TRUE(report["within_tolerance"].boolean);
    EXPECT_TRUE(report["skeleton"]["same"].boolean);
    EXPECT_EQ(report["skeleton"]["matched_by"].text, "name");
    EXPECT_TRUE(report["frames"]["same"].boolean);
    // Equal to A's own frame count, which shows that the comparison did not stop early.
    EXPECT_EQ(report["frames"]["compared"].number, report["a"]["frames"].number);
    EXPECT_TRUE(report["frame_rate_same"].boolean);
    // Much tighter than the 1e-06 tolerance the tool uses when none is given, so a small loss in
    // convert shows here even where the exit code is 0.
    EXPECT_LE(report["largest"]["position"]["difference"].number, 1e-9);
    EXPECT_LE(report["largest"]["rotation"]["difference"].number, 1e-9);
    EXPECT_EQ(report["joints"].size(), report["a"]["joints"].number);
  }
  std::remove(out.c_str());
}

// ---- One difference each --------------------------------------------------------------------

// walk.dae's LeftShin is a leaf: changing one of its keys moves nothing else.
TEST(DiffFinds, APositionOrARotationOfOneJointInOneFrame) {
  // Here `walk` is the document's text, not its path as in the other tests, because WithKey edits
  // text.
  const std::string walk = ReadFile(Example("walk.dae"));
  const std::string a = WriteTempFile(walk);
  struct Case {
    const char* what;
    int key;
    std::string matrix;
    double position, rotation;  // the differences that LeftShin must show at that key
  } cases[] = {
      // Frame 6's translation moved by 0.5 along Z (the shin's own axes are the thigh's).
      {"position", 6, "1 0 0 0 0 1 0 0 0 0 1 -44.5 0 0 0 1", 0.5, 0.0},
      // Frame 3's bend (cos 0.8, sin 0.6 about X) straightened out.
      {"rotation", 3, "1 0 0 0 0 1 0 0 0 0 1 -45 0 0 0 1", 0.0, std::acos(0.8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = WriteTempFile(WithKey(walk, "LeftShin-anim-output-array", c.key, c.matrix));
    const ToolRun run = Diff({a, b});
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("outside the tolerance 1e-06"), std::string::npos) << run.out;
    // The rotation is acos(0.8) = 0.6435 radians, which the summary shows rounded to 0.644. The
    // JSON checks below hold the value to 1e-9.
    EXPECT_TRUE(HasLine(run.out, {"  LeftShin ", " frame " + std::to_string(c.key) + " ",
                                  c.position > 0 ? " 0.5" : " 0.644"}))
        << run.out;

    const Json report = Report(Diff({"--json", a, b}));
    // Each case changes one measure only, so the other is expected to be 0 and the positive one
    // tells which entry to read.
    const Json& largest = report["largest"][c.position > 0 ? "position" : "rotation"];
    EXPECT_EQ(largest["joint"].text, "LeftShin");
    EXPECT_EQ(largest["frame"].number, c.key);
    EXPECT_NEAR(largest["difference"].number, c.position > 0 ? c.position : c.rotation, 1e-9);
    EXPECT_FALSE(report["within_tolerance"].boolean);
    // Every other joint, and the other measure, agree.
    for (const Json& joint : report["joints"].items) {
      SCOPED_TRACE(joint["joint"].text);
      const bool changed = joint["joint"].text == "LeftShin";
      EXPECT_NEAR(joint["position"]["difference"].number, changed ? c.position : 0.0, 1e-9);
      EXPECT_NEAR(joint["rotation"]["difference"].number, changed ? c.rotation : 0.0, 1e-9);
    }
    EXPECT_TRUE(report["skeleton"]["same"].boolean);

    // A tolerance above the difference accepts it; one below does not.
    const double difference = c.position > 0 ? c.position : c.rotation;
    // to_string keeps six decimals, far finer than the 1% margin: for the shift of 0.5 the limits
    // are 0.505000 and 0.495000. The two calls also cover both ways of giving the option, as a
    // separate argument and after an equals sign.
    EXPECT_EQ(Diff({"--tolerance", std::to_string(difference * 1.01), a, b}).exit, 0);
    EXPECT_EQ(Diff({"--tolerance=" + std::to_string(difference * 0.99), a, b}).exit, 1);
  }
}

TEST(DiffFinds, JointsHierarchyFrameCountsAndRates) {
  const std::string walk = Example("walk.dae");
  const std::string shorter = kepmo_test::TempPath("kepmo_diff", ".dae");
  ASSERT_EQ(kepmo_test::RunTool({"convert", "--frames", "6", walk, shorter}).exit, 0);
  const std::string faster = kepmo_test::TempPath("kepmo_diff", ".dae");
  ASSERT_EQ(kepmo_test::RunTool({"convert", "--fps", "30", walk, faster}).exit, 0);
  // RightShin renamed: one joint only in each document.
  const std::string renamed =
      WriteTempFile(Replaced(Replaced(ReadFile(walk), "id=\"RightShin\"", "id=\"RightFoot\""),
                             "target=\"RightShin/", "target=\"RightFoot/"));
  // In the chain J2 hangs under J1, in the fork under J0; names and joint count are the same, so
  // only the parent of J2 differs.
  const std::string chain = WriteTempFile(Hierarchy({-1, 0, 1}));
  const std::string fork = WriteTempFile(Hierarchy({-1, 0, 0}));
  struct Case {
    const char* what;
    std::string a, b;
    std::string summary;  // a line of the summary
    // Holds what the JSON report must say for this case. It returns void, so an ASSERT_ inside it
    // leaves only the check, not the whole test.
    std::function<void(const Json&)> check;
  } cases[] = {
      {"frame count", walk, shorter, "frames: differ, 8 in A and 6 in B (the first 6 compared)",
       [](const Json& r) {
         EXPECT_FALSE(r["frames"]["same"].boolean);
         EXPECT_EQ(r["frames"]["compared"].number, 6);
         EXPECT_TRUE(r["frame_rate_same"].boolean);
         // The frames that both documents have still agree, so the missing ones count as a
         // difference of structure and not of motion.
         EXPECT_LE(r["largest"]["position"]["difference"].number, 1e-9);
       }},
      {"frame rate", walk, faster, "frame rate: differs, 24 fps in A and 30 fps in B",
       [](const Json& r) {
         EXPECT_FALSE(r["frame_rate_same"].boolean);
         EXPECT_TRUE(r["frames"]["same"].boolean);
         EXPECT_EQ(r["b"]["frame_rate"].number, 30);
       }},
      {"joints", walk, renamed, "only in B: RightFoot",
       [](const Json& r) {
         EXPECT_FALSE(r["skeleton"]["same"].boolean);
         // Asserted, not expected, because the next line indexes the first element.
         ASSERT_EQ(r["skeleton"]["only_in_a"].size(), 1u);
         EXPECT_EQ(r["skeleton"]["only_in_a"][0]["name"].text, "RightShin");
         ASSERT_EQ(r["skeleton"]["only_in_b"].size(), 1u);
         EXPECT_EQ(r["skeleton"]["only_in_b"][0]["name"].text, "RightFoot");
         // Joints are paired by name, so the renamed one finds no partner: of seven joints six
         // match, and only those are measured.
         EXPECT_EQ(r["skeleton"]["matched"].number, 6);
         EXPECT_EQ(r["joints"].size(), 6u);
       }},
      {"hierarchy", chain, fork, "parent of J2: J1 in A, J0 in B",
       [](const Json& r) {
         EXPECT_FALSE(r["skeleton"]["same"].boolean);
         ASSERT_EQ(r["skeleton"]["parents_differ"].size(), 1u);
         const Json& p = r["skeleton"]["parents_differ"][0];
         EXPECT_EQ(p["joint"].text, "J2");
         // The JSON gives parents as joint indices, where the summary line names them: 1 is J1 and
         // 0 is J0.
         EXPECT_EQ(p["parent_a"].number, 1);
         EXPECT_EQ(p["parent_b"].number, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = Diff({c.a, c.b});
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
    // No tolerance excuses a structural difference.
    EXPECT_EQ(Diff({"--tolerance", "1e300", c.a, c.b}).exit, 1);
    const ToolRun json = Diff({"--json", c.a, c.b});
    EXPECT_EQ(json.exit, 1);
    const Json report = Report(json);
    EXPECT_TRUE(report["compared"].boolean);
    EXPECT_FALSE(report["within_tolerance"].boolean);
    c.check(report);
  }
  std::remove(shorter.c_str());
  std::remove(faster.c_str());
}

// ---- Skins --------------------------------------------------------------------------------------

// character.dae's ribbon: positions 4 and 5 (at y = 2, x = -0.25 and 0.25) are weighted 0.3 to
// Middle (weight 3) and 0.7 to Tip (weight 2); its frame 2 bends Middle by (cos 0.8, sin 0.6)
// and Tip by (cos 0.936, sin 0.352) about Z, both placed 1 above their parent, and both bound
// where they stand at rest (y = 1 and y = 2).
struct Turn {
  double c, s;
};
std::array<double, 2> Rotated(Turn t, std::array<double, 2> p) { return {t.c * p[0] - t.s * p[1], t.s * p[0] + t.c * p[1]}; }

// Where position (x, 2) of the ribbon goes at frame 2 with weight wMiddle on Middle and the rest
// on Tip: weight · joint world · inverse bind, as COLLADA skins.
std::array<double, 2> RibbonTopAtFrame2(double x, double wMiddle) {
  const Turn middle{0.8, 0.6}, tip{0.936, 0.352};
  // Middle's world: turned by `middle`, at (0, 1); its inverse bind takes p to p - (0, 1).
  const std::array<double, 2> byMiddle = Rotated(middle, {x, 1.0});
  // Tip's world: Middle's world times (turned by `tip`, at (0, 1)); inverse bind p - (0, 2).
  const std::array<double, 2> inMiddle = Rotated(tip, {x, 0.0});
  const std::array<double, 2> byTip = Rotated(middle, {inMiddle[0], inMiddle[1] + 1.0});
  return {wMiddle * byMiddle[0] + (1 - wMiddle) * byTip[0], 1.0 + wMiddle * byMiddle[1] + (1 - wMiddle) * byTip[1]};
}

TEST(DiffSkins, EachKindOfSkinDifferenceIsFoundAndLocated) {
  const std::string character = Example("character.dae");
  const std::string text = ReadFile(character);
  const std::string motionOnly = kepmo_test::TempPath("kepmo_diff", ".dae");
  ASSERT_EQ(kepmo_test::RunTool({"convert", character, motionOnly}).exit, 0);
  // Position 5 moved 0.5 along Z: every frame turns about Z only, so the two corners made from
  // it (triangle 2's third, triangle 3's second) stay 0.5 apart at every frame; frame 0 is the
  // first.
  const std::string moved = WriteTempFile(Replaced(text, "-0.25 2 0   0.25 2 0", "-0.25 2 0   0.25 2 0.5"));
  // The top positions' weights 0.3 / 0.7 made 0.4 / 0.6: nothing moves in the rest frames 0
  // and 4, the most at frame 2, where Middle and Tip are turned furthest apart.
  const std::string reweighted = WriteTempFile(Replaced(text, "count=\"4\">1 0.5 0.7 0.3<", "count=\"4\">1 0.5 0.6 0.4<"));
  const std::array<double, 2> before = RibbonTopAtFrame2(-0.25, 0.3), after = RibbonTopAtFrame2(-0.25, 0.4);
  const double reweightedBy = std::hypot(before[0] - after[0], before[1] - after[1]);
  const std::string renamed = WriteTempFile(Replaced(text, "SproutRibbon", "SproutLeaf"));
  const std::string retextured = WriteTempFile(Replaced(text, "sprout.png", "leaf.png"));
  const std::string fewer = WriteTempFile(Replaced(Replaced(text, "<triangles count=\"4\">", "<triangles count=\"3\">"),
                                                   "2 0 2  5 0 5  4 0 4", ""));
  // Position 0 without weights: its corners have no place in B, whatever the tolerance.
  const std::string unweighted =
      WriteTempFile(Replaced(Replaced(text, "<vcount>1 1 2 2 2 2</vcount>", "<vcount>0 1 2 2 2 2</vcount>"),
                             "<v>0 0\n             0 0", "<v>0 0"));
  for (const std::string& changed : {moved, reweighted, renamed, retextured, fewer, unweighted})
    ASSERT_NE(ReadFile(changed), text);

  struct Case {
    const char* what;
    std::string b;
    std::vector<std::string> options;
    int exit;
    std::vector<std::string> line;  // one line of the summary holds these, in order
    std::function<void(const Json&)> check;
  } cases[] = {
      {"identical", character, {}, 0, {"skins: the same 1 skin (matched by id), 4 triangles, textures and skinning"},
       [](const Json& s) {
         EXPECT_EQ(s["status"].text, "compared");
         EXPECT_TRUE(s["same"].boolean);
         EXPECT_EQ(s["frames_compared"].number, 5);
         EXPECT_EQ(s["largest"]["difference"].number, 0);
         ASSERT_EQ(s["skins"].size(), 1u);
         EXPECT_EQ(s["skins"][0]["id"].text, "SproutRibbon");
         EXPECT_EQ(s["skins"][0]["texture_a"].text, "sprout.png");
         EXPECT_TRUE(s["skins"][0]["skinned_a"].boolean && s["skins"][0]["skinned_b"].boolean);
       }},
      {"moved vertex", moved, {}, 1, {"  SproutRibbon  frame 0 ", " 0.5 (triangle 2, corner 2)"},
       [](const Json& s) {
         EXPECT_TRUE(s["same"].boolean);
         EXPECT_NEAR(s["largest"]["difference"].number, 0.5, 1e-12);
         EXPECT_EQ(s["largest"]["skin"].text, "SproutRibbon");
         EXPECT_EQ(s["largest"]["frame"].number, 0);
         EXPECT_EQ(s["skins"][0]["triangle"].number, 2);
         EXPECT_EQ(s["skins"][0]["corner"].number, 2);
       }},
      {"changed weight", reweighted, {}, 1, {"  SproutRibbon  frame 2 "},
       [reweightedBy](const Json& s) {
         EXPECT_TRUE(s["same"].boolean);
         // The weights are kept as floats.
         EXPECT_NEAR(s["largest"]["difference"].number, reweightedBy, 1e-6);
         EXPECT_GT(reweightedBy, 1e-3);
         EXPECT_EQ(s["largest"]["frame"].number, 2);
       }},
      {"missing skin", renamed, {}, 1, {"only in A: \"SproutRibbon\""},
       [](const Json& s) {
         EXPECT_FALSE(s["same"].boolean);
         ASSERT_EQ(s["only_in_a"].size(), 1u);
         EXPECT_EQ(s["only_in_a"][0].text, "SproutRibbon");
         ASSERT_EQ(s["only_in_b"].size(), 1u);
         EXPECT_EQ(s["only_in_b"][0].text, "SproutLeaf");
         EXPECT_EQ(s["skins"].size(), 0u);
         EXPECT_TRUE(s["largest"]["difference"].IsNull());
       }},
      {"different texture", retextured, {}, 1, {"\"SproutRibbon\": texture \"sprout.png\" in A, \"leaf.png\" in B"},
       [](const Json& s) {
         EXPECT_FALSE(s["same"].boolean);
         EXPECT_FALSE(s["skins"][0]["same"].boolean);
         EXPECT_EQ(s["skins"][0]["texture_b"].text, "leaf.png");
         // The corners themselves agree.
         EXPECT_EQ(s["skins"][0]["difference"].number, 0);
       }},
      {"a triangle fewer", fewer, {}, 1, {"\"SproutRibbon\": 4 triangles in A, 3 in B (corners not compared)"},
       [](const Json& s) {
         EXPECT_FALSE(s["same"].boolean);
         EXPECT_EQ(s["skins"][0]["triangles_b"].number, 3);
         EXPECT_TRUE(s["skins"][0]["difference"].IsNull());
       }},
      {"a vertex without weights", unweighted, {}, 1,
       {"  SproutRibbon  frame 0 ", " no place in one document (triangle 0, corner 0)"},
       [](const Json& s) {
         EXPECT_TRUE(s["same"].boolean);
         EXPECT_TRUE(s["largest"]["difference"].IsNull());
         EXPECT_EQ(s["largest"]["frame"].number, 0);
         EXPECT_TRUE(s["skins"][0]["difference"].IsNull());
         EXPECT_EQ(s["skins"][0]["triangle"].number, 0);
       }},
      {"--no-skins", moved, {"--no-skins"}, 0, {"skins: not compared (--no-skins)"},
       [](const Json& s) {
         EXPECT_EQ(s["status"].text, "left_out");
         EXPECT_TRUE(s["same"].IsNull());
         EXPECT_EQ(s["skins"].size(), 0u);
       }},
      // Skins are compared when both documents have them: convert without --character writes
      // the motion alone.
      {"no skins in B", motionOnly, {}, 0, {"skins: not compared, only A has skins (1)"},
       [](const Json& s) {
         EXPECT_EQ(s["status"].text, "none_in_b");
         EXPECT_EQ(s["in_a"].number, 1);
         EXPECT_EQ(s["in_b"].number, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.options;
    args.push_back(character);
    args.push_back(c.b);
    const ToolRun run = Diff(args);
    EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, c.line)) << run.out;
    if (c.exit == 1) {
      EXPECT_TRUE(HasLine(run.out, {"outside the tolerance", "skins", "differ"}) ||
                  HasLine(run.out, {"outside the tolerance", "deformed corners differ"}))
          << run.out;
    }
    args.insert(args.begin(), "--json");
    const ToolRun json = Diff(args);
    EXPECT_EQ(json.exit, c.exit) << json.err;
    const Json report = Report(json);
    EXPECT_EQ(report["within_tolerance"].boolean, c.exit == 0);
    // The motions are the same throughout.
    EXPECT_LE(report["largest"]["position"]["difference"].number, 1e-9);
    c.check(report["skins"]);
  }
  // A tolerance above a corner's distance accepts it, one below does not; no tolerance excuses
  // a skin that differs in kind.
  EXPECT_EQ(Diff({"--tolerance", "0.51", character, moved}).exit, 0);
  EXPECT_EQ(Diff({"--tolerance", "0.49", character, moved}).exit, 1);
  EXPECT_EQ(Diff({"--tolerance", std::to_string(reweightedBy * 1.01), character, reweighted}).exit, 0);
  for (const std::string& b : {renamed, retextured, fewer, unweighted})
    EXPECT_EQ(Diff({"--tolerance", "1e300", character, b}).exit, 1);
  std::remove(motionOnly.c_str());
}

// A mesh bound to no skin is compared as read (once, not per frame).
TEST(DiffSkins, UnskinnedMeshesAreComparedAsRead) {
  const std::string geometry =
      "<library_geometries><geometry id=\"Tri\"><mesh><source id=\"p\"><float_array id=\"pa\" count=\"9\">"
      "POSITIONS</float_array><technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" "
      "type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor>"
      "</technique_common></source><vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>"
      "</mesh></geometry></library_geometries>"
      "<library_visual_scenes><visual_scene id=\"S\"><node id=\"J0\" sid=\"J0\" type=\"JOINT\"><matrix>"
      "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix></node><node id=\"N\" type=\"NODE\"><instance_geometry url=\"#Tri\"/>"
      "</node></visual_scene></library_visual_scenes>";
  const std::string a = WriteTempFile(kepmo_test::Collada(Replaced(geometry, "POSITIONS", "0 0 0 1 0 0 0 1 0")));
  const std::string b = WriteTempFile(kepmo_test::Collada(Replaced(geometry, "POSITIONS", "0 0 0 1 0 0 0 1 0.25")));
  const Json same = Report(Diff({"--json", a, a}));
  EXPECT_TRUE(same["within_tolerance"].boolean);
  EXPECT_EQ(same["skins"]["status"].text, "compared");
  const ToolRun run = Diff({a, b});
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  EXPECT_TRUE(HasLine(run.out, {"largest corner differences (distance, document units; deformed where skinned):"}))
      << run.out;
  EXPECT_TRUE(HasLine(run.out, {"  Tri  as read ", " 0.25 (triangle 0, corner 2)"})) << run.out;
  const Json report = Report(Diff({"--json", a, b}));
  const Json& skin = report["skins"]["skins"][0];
  EXPECT_FALSE(skin["skinned_a"].boolean);
  EXPECT_NEAR(skin["difference"].number, 0.25, 1e-12);
  EXPECT_TRUE(skin["frame"].IsNull());
  EXPECT_EQ(report["skins"]["frames_compared"].number, 1);
}

// ---- Documents that cannot be compared, and usage -----------------------------------------------

TEST(DiffFailures, DocumentsThatDoNotImportOrHaveNoSkeletonExitOne) {
  const std::string walk = Example("walk.dae");
  const std::string noSkeleton = WriteTempFile(kepmo_test::Collada(
      "<library_visual_scenes><visual_scene id=\"S\"><node id=\"N\" type=\"NODE\"/></visual_scene>"
      "</library_visual_scenes>"));
  struct Case {
    std::string a, b, message;
  } cases[] = {
      {walk, "/nonexistent/walk.dae", "/nonexistent/walk.dae could not be loaded"},
      {noSkeleton, walk, "holds no joint hierarchy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = Diff({c.a, c.b});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const ToolRun json = Diff({"--json", c.a, c.b});
    EXPECT_EQ(json.exit, 1);
    const Json report = Report(json);
    EXPECT_FALSE(report["compared"].boolean);
    EXPECT_FALSE(report["within_tolerance"].boolean);
    EXPECT_TRUE(report["skeleton"].IsNull());
    EXPECT_TRUE(report["skins"].IsNull());
    EXPECT_EQ(report["joints"].size(), 0u);
  }
  const Json missing = Report(Diff({"--json", walk, "/nonexistent/walk.dae"}));
  EXPECT_EQ(missing["a"]["parse"].number, 0);
  EXPECT_EQ(missing["b"]["parse"].number, 1);
  EXPECT_TRUE(missing["b"].Has("xml_error"));
  EXPECT_TRUE(missing["b"]["joints"].IsNull());
}

TEST(DiffFailures, UsageErrorsExitTwo) {
  const std::string walk = Example("walk.dae");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {walk},
      {walk, walk, walk},
      {walk, walk, "--tolerance"},
      {walk, walk, "--tolerance", "abc"},
      {walk, walk, "--tolerance", "-1"},
      {walk, walk, "--tolerance=nan"},
      {walk, walk, "--tolerance", "inf"},
      {walk, walk, "--json=yes"},
      {walk, walk, "--no-skins=1"},
      {walk, walk, "--bogus"},
      {walk, walk, "--extended=yes"},
      {walk, walk, "--no-texcoords"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun run = Diff(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// ---- The import mode ---------------------------------------------------------------------------

// --extended reads both documents with the extended import, and the report says so per
// document. An armature under a NODE with a channel on its joint (as Blender writes it) is
// refused by the default import and read by the extended one.
TEST(DiffImport, ExtendedReadsBothDocumentsWithTheExtendedImport) {
  const std::string armature = WriteTempFile(kepmo_test::Collada(
      "<asset><unit name=\"inch\" meter=\"0.0254\"/></asset>"
      "<library_animations><animation>"
      "<source id=\"t\"><float_array id=\"ta\" count=\"1\">0</float_array><technique_common>"
      "<accessor source=\"#ta\" count=\"1\"><param name=\"TIME\" type=\"float\"/></accessor></technique_common></source>"
      "<source id=\"o\"><float_array id=\"oa\" count=\"16\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1</float_array>"
      "<technique_common><accessor source=\"#oa\" count=\"1\" stride=\"16\"><param name=\"TRANSFORM\" "
      "type=\"float4x4\"/></accessor></technique_common></source>"
      "<sampler id=\"s\"><input semantic=\"INPUT\" source=\"#t\"/><input semantic=\"OUTPUT\" source=\"#o\"/></sampler>"
      "<channel source=\"#s\" target=\"Bone/transform\"/></animation></library_animations>"
      "<library_visual_scenes><visual_scene id=\"S\"><node id=\"Armature\" type=\"NODE\">"
      "<node id=\"Bone\" sid=\"Bone\" type=\"JOINT\"><matrix sid=\"transform\">1 0 0 0 0 1 0 1 0 0 1 0 0 0 0 1</matrix>"
      "</node></node></visual_scene></library_visual_scenes>"));
  const std::string walk = Example("walk.dae");
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "default");
    std::vector<std::string> args = {"--json", armature, walk};
    if (extended) args.insert(args.begin(), "--extended");
    const ToolRun run = Diff(args);
    EXPECT_NE(run.exit, 2) << run.err;
    const Json report = Report(run);
    for (const char* side : {"a", "b"}) {
      EXPECT_EQ(report[side]["extended"].type, Json::kBool) << side;
      EXPECT_EQ(report[side]["extended"].boolean, extended) << side;
    }
    EXPECT_EQ(report["a"]["parse"].Int(), extended ? 0 : 1);
    EXPECT_EQ(report["a"]["failure_lines"].size(), extended ? 0u : 3u);
    // The units, told in both modes (also of a document that does not import).
    EXPECT_EQ(report["a"]["unit"]["meter"].number, 0.0254);
    EXPECT_EQ(report["a"]["unit"]["name"].text, "inch");
    EXPECT_TRUE(report["a"]["unit"]["recorded"].boolean);
    EXPECT_EQ(report["b"]["unit"]["meter"].number, 0.01);
    EXPECT_EQ(report["b"]["unit"]["name"].text, "centimeter");
  }
}

// The readable comparison names the import that read the documents and notes units that
// differ.
TEST(DiffImport, SummaryNamesTheImportAndNotesDifferentUnits) {
  const std::string walk = Example("walk.dae");
  const std::string text = ReadFile(walk);
  const std::string meters = WriteTempFile(Replaced(text, "<unit name=\"centimeter\" meter=\"0.01\"/>", "<unit meter=\"1\"/>"));
  ASSERT_NE(ReadFile(meters), text);
  const ToolRun same = Diff({walk, walk});
  EXPECT_EQ(same.exit, 0) << same.err;
  EXPECT_EQ(same.out.find("note: the units differ"), std::string::npos) << same.out;
  EXPECT_EQ(same.out.find("extended import"), std::string::npos) << same.out;
  const ToolRun units = Diff({walk, meters});
  EXPECT_EQ(units.exit, 0) << units.err;
  EXPECT_TRUE(HasLine(units.out, {"note: the units differ (0.01 m in A, 1 m in B)"})) << units.out;
  const ToolRun extended = Diff({"--extended", walk, walk});
  EXPECT_EQ(extended.exit, 0) << extended.err;
  for (const char* side : {"A: ", "B: "})
    EXPECT_TRUE(HasLine(extended.out, {side, walk, " joints, ", ", read by the extended import"})) << extended.out;
}

}  // namespace
