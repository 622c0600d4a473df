// Extended import: animation clips (library_animation_clips). Each clip is a motion of its own,
// made of the channels of the animations it instantiates over its start to end; the document's
// motion stays the one of all animations. The fixture tests/data/anim_clips.dae holds a group
// of nested animations, a second action, a clip of channels taken from both, a repeated
// identifier and an instance that names nothing; the world poses are computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "HostInvariants.h"
#include "RigidMatrix.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

const double kPi = 3.14159265358979323846;

void ExpectPose(const Matrix& actual, const Matrix& expected, const std::string& what) {
  for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " element " << i;
}

// The fixture's rig at Hip's location (x, 1 + y, 0) and Knee's turn (degrees about z).
struct Pose {
  double x, y, knee;
};

void ExpectRig(KEPMOBasicMotion* motion, KEPMOSkeletonDescription* d, int frame, const Pose& p) {
  SCOPED_TRACE("frame " + std::to_string(frame));
  const Matrix hip = Translation(p.x, 1 + p.y, 0);
  ExpectPose(World(motion, frame, JointIndex(d, "Hip")), hip, "Hip");
  ExpectPose(World(motion, frame, JointIndex(d, "Knee")), Product(hip, Rotation(2, p.knee * kPi / 180, 0, -0.5, 0)),
             "Knee");
  ExpectPose(World(motion, frame, JointIndex(d, "Tail")), Product(hip, Translation(0, 0, -0.3)), "Tail");
}

class ExtendedClips : public ParserFixture {
 protected:
  ParseRun Extended(const std::string& path, const std::string& fileId = "doc") {
    parser->SetExtendedImport(1);
    ParseRun run = ParsePath(path, fileId);
    EXPECT_EQ(CheckHostInvariants(*parser, {fileId}), std::vector<std::string>());
    return run;
  }
  // The fixture with one text replaced, as a temporary file.
  static std::string Variant(const std::string& from, const std::string& to) {
    std::string text = ReadFile(DataPath("anim_clips.dae"));
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return WriteTempFile(text);
  }
  KEPUnicodeString Key(const std::string& fileId = "doc") { return KEPUnicodeString(fileId.c_str()); }
};

// Every clip of the fixture: its identifier, name, span, frames and rate, and the rig's poses
// at some of its frames (joints that none of the clip's animations drives at rest).
TEST_F(ExtendedClips, EachClipIsAMotionOfItsOwn) {
  ParseRun run = Extended(DataPath("anim_clips.dae"));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(run.console,
            "Animation clip \"walk\": a clip before it has that identifier: read as \"walk-2\"\n"
            "Animation clip \"walk-2\": instance_animation \"#run\" names no animation: left out\n");
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  ASSERT_NE(d, nullptr);
  struct Frame {
    int frame;
    Pose pose;
  };
  struct Case {
    const char* id;
    const char* name;
    double start, end;
    int frames;
    float rate;
    std::vector<Frame> poses;
  } cases[] = {
      // Its keys run from start to end: a frame per key, at the rate of their spacing.
      {"walk", "Walk", 0, 1, 3, 2.0f, {{0, {0, 0, 0}}, {1, {1, 0, 45}}, {2, {2, 0, 90}}}},
      {"jump", "", 2, 3, 3, 2.0f, {{0, {0, 0, 0}}, {1, {0, 0.5, 0}}, {2, {0, 1, 0}}}},
      // Channels on other keys: sampled at 30 per second from 0.5 to 2.5, each held beyond its
      // keys; the walk's Hip channel, instanced twice, counts once; Knee is at rest.
      {"Mix", "Mix", 0.5, 2.5, 61, 30.0f, {{0, {1, 0, 0}}, {15, {2, 0, 0}}, {45, {2, 0, 0}}, {60, {2, 0.5, 0}}}},
      // No animation and no end: the rest pose, one frame.
      {"walk-2", "", 0, 0, 1, 30.0f, {{0, {0, 0, 0}}}},
  };
  ASSERT_EQ(parser->GetNbClips(Key()), 4);
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parser->GetClipId(Key(), i).Std(), c.id);
    EXPECT_EQ(parser->GetClipIndex(Key(), KEPUnicodeString(c.id)), i);
    EXPECT_EQ(parser->GetClipName(Key(), i).Std(), c.name);
    double start = -1, end = -1;
    ASSERT_TRUE(parser->GetClipTimeSpan(Key(), i, start, end));
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(parser->GetClipFrameRate(Key(), i), c.rate);
    KEPMOBasicMotion* motion = parser->GetClipMotion(Key(), i);
    ASSERT_NE(motion, nullptr);
    ASSERT_EQ(motion->GetNbFrames(), c.frames);
    for (const Frame& f : c.poses) ExpectRig(motion, d, f.frame, f.pose);
  }
  // The document's motion spans every animation: 0 to 3 at 30 per second.
  KEPMOBasicMotion* whole = parser->GetMotionFromFileId(Key());
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(whole->GetNbFrames(), 91);
  EXPECT_EQ(parser->GetFrameRate(Key()), 30.0f);
  ExpectRig(whole, d, 15, {1, 0, 45});
  ExpectRig(whole, d, 75, {2, 0.5, 90});
  ExpectCleanTeardown();
}

// What the look-ups give for what is not there.
TEST_F(ExtendedClips, LookUpsOfWhatIsNotThere) {
  ASSERT_EQ(Extended(DataPath("anim_clips.dae")).result, 0);
  struct Case {
    const char* name;
    std::string fileId;
    int index;
  } cases[] = {{"an index past the end", "doc", 4}, {"a negative index", "doc", -1}, {"another file", "other", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double start = 7, end = 8;
    EXPECT_FALSE(parser->GetClipTimeSpan(Key(c.fileId), c.index, start, end));
    EXPECT_EQ(start, 7);
    EXPECT_EQ(end, 8);
    EXPECT_EQ(parser->GetClipId(Key(c.fileId), c.index).Std(), "");
    EXPECT_EQ(parser->GetClipName(Key(c.fileId), c.index).Std(), "");
    EXPECT_EQ(parser->GetClipMotion(Key(c.fileId), c.index), nullptr);
    EXPECT_EQ(parser->GetClipFrameRate(Key(c.fileId), c.index), -1.0f);
  }
  EXPECT_EQ(parser->GetNbClips(Key("other")), 0);
  EXPECT_EQ(parser->GetClipIndex(Key(), KEPUnicodeString("run")), -1);
  EXPECT_EQ(parser->GetClipIndex(Key("other"), KEPUnicodeString("walk")), -1);
  ExpectCleanTeardown();
}

// Clips that cannot be read are skipped with a console line; the others and the document's
// motion stay.
TEST_F(ExtendedClips, ClipsThatCannotBeRead) {
  struct Case {
    std::string from, to, console;
    const char* gone;  // the identifier no clip has
  } cases[] = {
      {"start=\"2\" end=\"3\"", "start=\"soon\" end=\"3\"",
       "Animation clip \"jump\": its start or end is not a number: skipped\n", "jump"},
      {"start=\"2\" end=\"3\"", "start=\"2\" end=\"INF\"",
       "Animation clip \"jump\": its start or end is not a number: skipped\n", "jump"},
      {"start=\"2\" end=\"3\"", "start=\"3\" end=\"2\"",
       "Animation clip \"jump\": its end comes before its start: skipped\n", "jump"},
      // A clip that is skipped keeps no identifier: the second "walk" is read as "walk".
      {"name=\"Walk\" start=\"0\" end=\"1\"", "name=\"Walk\" start=\"0\" end=\"-1\"",
       "Animation clip \"walk\": its end comes before its start: skipped\n", "walk-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ParseRun run = Extended(Variant(c.from, c.to), c.to);
    ASSERT_EQ(run.result, 0) << run.errors;
    EXPECT_NE(run.console.find(c.console), std::string::npos) << run.console;
    EXPECT_EQ(parser->GetNbClips(Key(c.to)), 3);
    EXPECT_EQ(parser->GetClipIndex(Key(c.to), KEPUnicodeString(c.gone)), -1);
    ASSERT_NE(parser->GetMotionFromFileId(Key(c.to)), nullptr);
    EXPECT_EQ(parser->GetMotionFromFileId(Key(c.to))->GetNbFrames(), 91);
  }
  ExpectCleanTeardown();
}

// A clip whose motion cannot be made (too many frames, past the memory limit or the resample
// limit) fails the animations with a chain of its own; the document's motion and the clips
// before it stay.
TEST_F(ExtendedClips, FailuresAndTheMemoryLimit) {
  const std::string huge = Variant("start=\"2\" end=\"3\"", "start=\"0\" end=\"1e9\"");
  ParseRun run = Extended(huge, "huge");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, std::vector<int>({2152, 2150, 298})) << run.errors;
  EXPECT_EQ(parser->GetNbClips(Key("huge")), 1);
  ASSERT_NE(parser->GetMotionFromFileId(Key("huge")), nullptr);
  EXPECT_EQ(parser->GetMotionFromFileId(Key("huge"))->GetNbFrames(), 91);

  // A long clip (10,000 seconds at the 2 per second of its keys) that the limit leaves no room
  // for, beside a short motion.
  const std::string longClip = Variant("start=\"2\" end=\"3\"", "start=\"0\" end=\"10000\"");
  run = Extended(longClip, "free");
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_EQ(parser->GetClipMotion(Key("free"), 1)->GetNbFrames(), 20001);
  const size_t clipBytes = KEPMOBasicMotion::StorageBytesFor(3, 20001);
  const size_t peak = parser->GetMemoryPeak();
  ASSERT_GT(clipBytes, peak / 2);
  parser->SetMemoryLimit(peak - clipBytes / 2);
  run = Extended(longClip, "limited");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, std::vector<int>({2131, 2151, 2150, 298})) << run.errors;
  EXPECT_NE(run.errors.find("Import memory limit of"), std::string::npos);
  EXPECT_EQ(parser->GetNbClips(Key("limited")), 1);
  ASSERT_NE(parser->GetMotionFromFileId(Key("limited")), nullptr);
  EXPECT_EQ(parser->GetMotionFromFileId(Key("limited"))->GetNbFrames(), 91);
  parser->SetMemoryLimit(0);

  // The resample limit bounds each clip on its own: the document's motion (91 frames of a few
  // joints) is within 10,000, the long clip's 20,001 frames are not.
  parser->SetResampleLimit(10000);
  run = Extended(longClip, "resampled");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.lines, std::vector<int>({2140, 2151, 2150, 298})) << run.errors;
  EXPECT_EQ(parser->GetNbClips(Key("resampled")), 1);
  ASSERT_NE(parser->GetMotionFromFileId(Key("resampled")), nullptr);
  EXPECT_EQ(parser->GetMotionFromFileId(Key("resampled"))->GetNbFrames(), 91);
  parser->SetResampleLimit(0);
  ExpectCleanTeardown();
}

// A document read again under the same identifier answers with its new clips (none here); the
// motions of the earlier ones stay valid until the parser goes, and nothing is left behind.
TEST_F(ExtendedClips, ReadingAgainRetiresTheClips) {
  ASSERT_EQ(Extended(DataPath("anim_clips.dae")).result, 0);
  KEPMOBasicMotion* earlier = parser->GetClipMotion(Key(), 2);
  ASSERT_NE(earlier, nullptr);
  std::string text = ReadFile(DataPath("anim_clips.dae"));
  const size_t begin = text.find("<library_animation_clips>");
  const std::string endTag = "</library_animation_clips>";
  const size_t end = text.find(endTag);
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
  text.erase(begin, end + endTag.size() - begin);
  ParseRun run = Extended(WriteTempFile(text));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(parser->GetNbClips(Key()), 0);
  EXPECT_EQ(parser->GetClipMotion(Key(), 2), nullptr);
  EXPECT_EQ(earlier->GetNbFrames(), 61);
  ASSERT_EQ(Extended(DataPath("anim_clips.dae")).result, 0);
  EXPECT_EQ(parser->GetNbClips(Key()), 4);
  ExpectCleanTeardown();
}

// A later document of the same rig, read against the first one's skeleton, has clips of its own;
// the first document's stay.
TEST_F(ExtendedClips, ALaterDocumentOfTheRigHasClipsOfItsOwn) {
  ASSERT_EQ(Extended(DataPath("anim_clips.dae"), "first").result, 0);
  KEPMOSkeletonDescription* d = parser->GetSkeletonDescription();
  const std::string jumpOnly = Variant("<instance_animation url=\"#walk\"/>", "<instance_animation url=\"#jump\"/>");
  ASSERT_EQ(Extended(jumpOnly, "second").result, 0);
  EXPECT_EQ(parser->GetSkeletonDescription(), d);
  ASSERT_EQ(parser->GetNbClips(Key("first")), 4);
  ASSERT_EQ(parser->GetNbClips(Key("second")), 4);
  // The second document's "walk" clip plays the jump over 0 to 1 s, before its keys: held at
  // the first key, at the rate of those keys.
  KEPMOBasicMotion* walk = parser->GetClipMotion(Key("second"), 0);
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(walk->GetSkeletonDescription(), d);
  ASSERT_EQ(walk->GetNbFrames(), 3);
  for (int f = 0; f < 3; ++f) ExpectRig(walk, d, f, {0, 0, 0});
  ExpectRig(parser->GetClipMotion(Key("first"), 0), d, 2, {2, 0, 90});
  ExpectCleanTeardown();
}

// Blender's document with two actions as clips, among Assimp's test models (assimp-testmodels),
// which Assimp 5.2 cannot read: clips without id, named "bend" and "turn", whose channels share
// evenly spaced keys at 24 per second; "bend" ends one frame past its last key.
TEST_F(ExtendedClips, BlendersClipsThatAssimpCannotRead) {
  const std::string path = "/usr/share/assimp/models/Collada/library_animation_clips.dae";
  if (!std::ifstream(path)) GTEST_SKIP() << "no " << path << " (assimp-testmodels)";
  ParseRun run = Extended(path);
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_EQ(parser->GetNbClips(Key()), 2);
  const struct {
    const char* id;
    int frames;
  } cases[] = {{"bend", 15}, {"turn", 21}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(parser->GetClipId(Key(), i).Std(), cases[i].id);
    EXPECT_EQ(parser->GetClipName(Key(), i).Std(), cases[i].id);
    EXPECT_EQ(parser->GetClipFrameRate(Key(), i), 24.0f);
    ASSERT_NE(parser->GetClipMotion(Key(), i), nullptr);
    EXPECT_EQ(parser->GetClipMotion(Key(), i)->GetNbFrames(), cases[i].frames);
  }
  // The two actions drive the same bones: the document's motion reads the later one, and says so.
  EXPECT_NE(run.console.find("Animation channels \"Armature/transform\" (animation \"id-anim-13\") and "
                             "\"Armature/transform\" (animation \"id-anim-19\") drive the same value"),
            std::string::npos)
      << run.console;
  ExpectCleanTeardown();
}

// The default import reads no clips, and a document it reads gives the same motion with a clip
// library as without. In extended mode a clip over all of its animations, from its first key
// to its last, is its motion frame for frame.
TEST_F(ExtendedClips, TheDefaultModeReadsNoClips) {
  std::string text = ReadFile(DataPath("scene_walk3.dae"));
  const size_t at = text.find("<library_visual_scenes>");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "<library_animation_clips><animation_clip id=\"all\" start=\"0\" end=\"0.1\">"
                  "<instance_animation url=\"#Hips-anim\"/><instance_animation url=\"#Spine-anim\"/>"
                  "</animation_clip></library_animation_clips>");
  const std::string withClips = WriteTempFile(text);
  ParseRun plain = ParsePath(DataPath("scene_walk3.dae"), "plain");
  ParseRun clipped = ParsePath(withClips, "clipped");
  ASSERT_EQ(plain.result, 0) << plain.errors;
  ASSERT_EQ(clipped.result, 0) << clipped.errors;
  EXPECT_EQ(clipped.console, plain.console);
  EXPECT_EQ(parser->GetNbClips(Key("clipped")), 0);
  KEPMOBasicMotion* a = parser->GetMotionFromFileId(Key("plain"));
  KEPMOBasicMotion* b = parser->GetMotionFromFileId(Key("clipped"));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->GetNbFrames(), b->GetNbFrames());

  ParseRun extended = Extended(withClips, "extended");
  ASSERT_EQ(extended.result, 0) << extended.errors;
  ASSERT_EQ(parser->GetNbClips(Key("extended")), 1);
  KEPMOBasicMotion* whole = parser->GetMotionFromFileId(Key("extended"));
  KEPMOBasicMotion* clip = parser->GetClipMotion(Key("extended"), 0);
  ASSERT_TRUE(whole && clip);
  ASSERT_EQ(clip->GetNbFrames(), whole->GetNbFrames());
  EXPECT_EQ(parser->GetClipFrameRate(Key("extended"), 0), parser->GetFrameRate(Key("extended")));
  int differing = 0;
  const int joints = parser->GetSkeletonDescription()->GetNbJoints();
  for (int f = 0; f < whole->GetNbFrames(); ++f)
    for (int j = 0; j < joints; ++j) {
      KEPCDSTransformation ta, tb;
      ASSERT_TRUE(whole->GetPlacement(f, j, ta));
      ASSERT_TRUE(clip->GetPlacement(f, j, tb));
      for (int r = 0; r < 3; ++r) {
        differing += ta.GetVector()[r] != tb.GetVector()[r];
        for (int c = 0; c < 3; ++c) differing += ta.GetMatrix()(r, c) != tb.GetMatrix()(r, c);
      }
    }
  EXPECT_EQ(differing, 0);
  ExpectCleanTeardown();
}

}  // namespace
