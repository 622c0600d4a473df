// Writer throughput: a 100-joint skeleton and a 10,000-frame motion made with the host layer,
// written once with KEPMOColladaWriter::Write.
//   bench_writer [OUT.dae]     (default: a file in /tmp, removed afterwards)
// Prints joints, frames, bytes, seconds (of the Write call alone) and MB/s.
//
// The character's cost: a document (the benchmark generator's, with its mesh and skin) imported
// once, then written in turn with its motion alone and with its skins (SetSkins), ROUNDS times
// each, alternating, in this one process.
//   bench_writer --character DOC.dae OUT_DIR [ROUNDS]     (default 3 rounds)
// Prints the bytes and the median seconds of each Write, the time per byte of the motion alone
// and of the skins' part (the difference of the two documents), and their ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOColladaParserSkin.h"
#include "KEPMOColladaWriter.h"

namespace {

const int kJoints = 100;
const int kFrames = 10000;
const float kFps = 30.0f;

// The posture of joint j at frame f: a rotation about a joint-specific axis and a translation.
// bench_format_floor formats the same numbers.
void Pose(int j, int f, double q[4], double t[3]) {
  const double ax = 1.0 + 0.1 * j, ay = 0.5 - 0.01 * j, az = 0.25 * (j % 7);
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double angle = 0.01 * f + 0.1 * j;
  const double s = std::sin(angle / 2) / n;
  q[0] = std::cos(angle / 2);
  q[1] = ax * s;
  q[2] = ay * s;
  q[3] = az * s;
  t[0] = j;
  t[1] = 0.5 * f;
  t[2] = -0.25 * j;
}

long long FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int Character(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_writer --character DOC.dae OUT_DIR [ROUNDS]\n");
    return 2;
  }
  const std::string doc = argv[2], dir = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
  if (parser->Parse(doc.c_str(), "doc") != 0) {
    std::fprintf(stderr, "bench_writer: %s did not import\n", doc.c_str());
    return 1;
  }
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId("doc");
  KEPMOColladaParserSkin* skins = parser->GetSkinFromFileId("doc");
  if (!motion || !skins) {
    std::fprintf(stderr, "bench_writer: %s has no motion or no skins\n", doc.c_str());
    return 1;
  }
  const std::string motionPath = dir + "/bench_writer_motion.dae", characterPath = dir + "/bench_writer_character.dae";
  std::vector<double> motionSeconds, characterSeconds;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (const bool character : {false, true}) {
      KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
      writer->SetSkins(character ? skins : nullptr);
      motion->SetCurrentFrame(0);
      const auto start = std::chrono::steady_clock::now();
      ok = ok && writer->Write((character ? characterPath : motionPath).c_str(), *motion, motion->GetNbFrames(),
                               30.0f, "bench");
      (character ? characterSeconds : motionSeconds)
          .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      KEPMOColladaWriter::RemoveInstance(allocator, writer);
    }
  }
  const long long motionBytes = FileBytes(motionPath), characterBytes = FileBytes(characterPath);
  std::remove(motionPath.c_str());
  std::remove(characterPath.c_str());
  KEPMOColladaParser::RemoveInstance(allocator, parser);
  if (!ok || characterBytes <= motionBytes) {
    std::fprintf(stderr, "bench_writer: a write failed\n");
    return 1;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double tm = median(motionSeconds), tc = median(characterSeconds);
  const double perMotionByte = tm / static_cast<double>(motionBytes);
  const double perSkinByte = (tc - tm) / static_cast<double>(characterBytes - motionBytes);
  std::printf("motion_bytes %lld motion_seconds %.3f character_bytes %lld character_seconds %.3f "
              "ns_per_motion_byte %.3f ns_per_skin_byte %.3f ratio %.2f rounds %d\n",
              motionBytes, tm, characterBytes, tc, perMotionByte * 1e9, perSkinByte * 1e9, perSkinByte / perMotionByte,
              rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--character") return Character(argc, argv);
  const std::string path = argc > 1 ? argv[1] : "/tmp/kepmo_bench_writer.dae";
  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  int error = 0;
  KEPMOSkeletonDescription* description = factory.CreateSkeletonDescription(error);
  if (!description) return 1;
  // A spine of chains: every tenth joint starts a new branch from the root.
  for (int j = 1; j < kJoints; ++j) {
    KEPMOSkeletonJointDescription* parent = description->GetJoint(j % 10 == 1 ? 0 : j - 1);
    KEPMOSkeletonJointDescription* joint = description->CreateJoint(parent);
    joint->SetName(("Joint" + std::to_string(j)).c_str());
    joint->SetPosition(0, 10, 0);
  }
  description->GetRootJoint()->SetName("Root");

  KEPMOBasicMotion* motion = factory.CreateBasicMotion(1, description, nullptr);
  KEPMOSkeleton* skeleton = factory.CreateSkeleton(description, nullptr);
  for (int f = 0; f < kFrames; ++f) {
    for (int j = 0; j < kJoints; ++j) {
      double q[4], t[3];
      Pose(j, f, q, t);
      KEPMOSkeletonJoint* joint = skeleton->GetJointByIndex(j);
      joint->SetOrientation(q);
      joint->SetPosition(t[0], t[1], t[2]);
    }
    motion->AddFrame(skeleton);
  }
  factory.Release(skeleton);

  KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = writer->Write(path.c_str(), *motion, kFrames, kFps, "bench");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KEPMOColladaWriter::RemoveInstance(allocator, writer);
  factory.Release(motion);
  factory.Release(description);

  struct stat st;
  const long long bytes = ok && stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (argc <= 1) std::remove(path.c_str());
  if (!ok) {
    std::fprintf(stderr, "bench_writer: the write failed\n");
    return 1;
  }
  std::printf("joints %d frames %d bytes %lld seconds %.3f MB/s %.1f\n", kJoints, kFrames, bytes, seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
  return 0;
}
