// kepmo-collada and animation clips: inspect lists them (JSON "clips", the summary's clip
// lines), convert, render and diff take --clip ID, and a clip a document does not have is a
// usage error that names the clips it has. The document is tests/data/anim_clips.dae (its
// clips are described there and checked against the parser in test_extended_clips.cpp).
#include <string>
#include <vector>

#include "JsonReader.h"
#include "TestSupport.h"
#include "ToolRunner.h"

using namespace kepmo_test;

namespace {

std::string Fixture() { return DataPath("anim_clips.dae"); }

TEST(ToolClips, InspectListsTheClips) {
  const ToolRun run = RunTool({"inspect", "--json", "--frames", "--extended", Fixture()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const Json report = Report(run);
  const Json& clips = report["documents"][0]["clips"];
  ASSERT_EQ(clips.type, Json::kArray);
  struct Case {
    const char* id;
    const char* name;
    double start, end, rate;
    size_t frames;
  } cases[] = {{"walk", "Walk", 0, 1, 2, 3}, {"jump", "", 2, 3, 2, 3}, {"Mix", "Mix", 0.5, 2.5, 30, 61},
               {"walk-2", "", 0, 0, 30, 1}};
  ASSERT_EQ(clips.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(clips[i]["id"].text, c.id);
    EXPECT_EQ(clips[i]["name"].text, c.name);
    EXPECT_EQ(clips[i]["start"].number, c.start);
    EXPECT_EQ(clips[i]["end"].number, c.end);
    EXPECT_EQ(clips[i]["frame_rate"].number, c.rate);
    EXPECT_EQ(clips[i]["frames"].number, static_cast<double>(c.frames));
    // Per frame, per joint (Hip, Knee, Tail) a placement.
    ASSERT_EQ(clips[i]["placements"].size(), c.frames);
    for (size_t f = 0; f < c.frames; ++f) EXPECT_EQ(clips[i]["placements"][f].size(), 3u);
  }
  // The walk's second key: Hip at x = 1 (its placement's translation column), Knee turned 45.
  const Json& hip = clips[0]["placements"][1][0];
  EXPECT_DOUBLE_EQ(hip[3].number, 1.0);
  EXPECT_DOUBLE_EQ(hip[7].number, 1.0);
  const Json& knee = clips[0]["placements"][1][1];
  EXPECT_NEAR(knee[0].number, 0.70710678118654757, 1e-12);
  EXPECT_NEAR(knee[4].number, 0.70710678118654757, 1e-12);

  // The default import reads no clips, and its report is as it was: no "clips" member.
  const Json plain = Report(RunTool({"inspect", "--json", DataPath("scene_walk3.dae")}));
  EXPECT_FALSE(plain["documents"][0].Has("clips"));
  EXPECT_EQ(Report(RunTool({"inspect", "--json", "--extended", DataPath("scene_walk3.dae")}))["documents"][0]["clips"]
                .size(),
            0u);

  const ToolRun summary = RunTool({"inspect", "--extended", Fixture()});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  for (const char* line : {"\n  clip \"walk\" (name \"Walk\"): 0 s to 1 s, 3 frames at 2 fps\n",
                           "\n  clip \"jump\": 2 s to 3 s, 3 frames at 2 fps\n",
                           "\n  clip \"Mix\": 0.5 s to 2.5 s, 61 frames at 30 fps\n",
                           "\n  clip \"walk-2\": 0 s to 0 s, 1 frame at 30 fps\n"})
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << summary.out;
  EXPECT_NE(RunTool({"inspect", "--extended", DataPath("scene_walk3.dae")}).out.find("\n  clips: none\n"),
            std::string::npos);
}

// convert --clip writes the clip's motion at its rate; diff --clip compares it with the clip of
// the source (the written document has no clips: its whole motion is compared), and without
// --clip the two differ (91 frames against 61).
TEST(ToolClips, ConvertAClipAndDiffItWithItsSource) {
  const std::string out = TempPath("clip", ".dae");
  const ToolRun convert = RunTool({"convert", "--extended", "--clip", "Mix", Fixture(), out});
  ASSERT_EQ(convert.exit, 0) << convert.err;
  EXPECT_NE(convert.err.find("wrote 3 joints, 61 frames at 30 fps to "), std::string::npos) << convert.err;

  const ToolRun same = RunTool({"diff", "--extended", "--json", "--clip", "Mix", Fixture(), out});
  EXPECT_EQ(same.exit, 0) << same.out << same.err;
  const Json report = Report(same);
  EXPECT_EQ(report["a"]["clip"].text, "Mix");
  EXPECT_EQ(report["a"]["frames"].number, 61);
  EXPECT_FALSE(report["b"].Has("clip"));
  const ToolRun summary = RunTool({"diff", "--extended", "--clip", "Mix", Fixture(), out});
  EXPECT_EQ(summary.exit, 0) << summary.out << summary.err;
  EXPECT_NE(summary.out.find("A: " + Fixture() + " (clip \"Mix\"): 3 joints, 61 frames, 30 fps"), std::string::npos)
      << summary.out;

  const ToolRun whole = RunTool({"diff", "--extended", Fixture(), out});
  EXPECT_EQ(whole.exit, 1) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("frames: differ, 91 in A and 61 in B"), std::string::npos) << whole.out;
}

// render --clip draws the clip's frames (and says so in the caption); a frame the clip does not
// have is out of range.
TEST(ToolClips, RenderAClip) {
  const std::string svg = TempPath("clip", ".svg");
  const ToolRun run = RunTool({"render", "--extended", "--clip", "jump", "--frame", "2", Fixture(), "-o", svg});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string picture = ReadFile(svg);
  EXPECT_NE(picture.find("anim_clips.dae, clip jump \xE2\x80\x94 frame 2 of 0..2"), std::string::npos);
  const ToolRun past = RunTool({"render", "--extended", "--clip", "jump", "--frame", "3", Fixture(), "-o", svg});
  EXPECT_EQ(past.exit, 1);
  EXPECT_NE(past.err.find("frame 3 is out of range"), std::string::npos) << past.err;
}

// A clip the document does not have, --clip without an id, and --clip where it means nothing:
// usage errors (status 2) with a message that helps.
TEST(ToolClips, UnknownClipsAreUsageErrors) {
  const std::string theClips = "; its clips: \"walk\", \"jump\", \"Mix\", \"walk-2\"";
  const std::string walk = DataPath("scene_walk3.dae");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"convert", "--extended", "--clip", "run", Fixture(), TempPath("clip", ".dae")},
       Fixture() + " has no animation clip \"run\"" + theClips + "; nothing was written"},
      {{"render", "--extended", "--clip=run", Fixture(), "-o", TempPath("clip", ".svg")},
       Fixture() + " has no animation clip \"run\"" + theClips + "; nothing was drawn"},
      {{"diff", "--extended", "--clip", "run", Fixture(), walk},
       Fixture() + " has no animation clip \"run\"" + theClips},
      {{"convert", "--clip", "walk", walk, TempPath("clip", ".dae")},
       walk + " has no animation clip \"walk\" (clips are read by the extended import: add --extended)"},
      {{"convert", "--extended", "--clip", "walk", walk, TempPath("clip", ".dae")},
       walk + " has no animation clip \"walk\" (it has no clips)"},
      {{"diff", "--extended", "--clip", "walk", walk, walk},
       "neither " + walk + " nor " + walk + " has animation clips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  const struct {
    std::vector<std::string> args;
    const char* message;
  } usage[] = {
      {{"convert", "a.dae", "b.dae", "--clip"}, "option --clip needs the id of an animation clip"},
      {{"diff", "--clip=", "a.dae", "b.dae"}, "option --clip needs the id of an animation clip"},
      {{"inspect", "--clip", "walk", "a.dae"}, "inspect: unknown option --clip"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.message);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nusage: kepmo-collada inspect"), std::string::npos) << run.err;
  }
  const ToolRun help = RunTool({"--help"});
  for (const char* word : {"--clip ID", "Clips:", "\"clips\""})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

}  // namespace
