// Writer throughput: a 100-joint skeleton and a 10,000-frame motion made with the host layer,
// written once with KEPMOColladaWriter::Write.
//   bench_writer [OUT.dae]     (default: a file in /tmp, removed afterwards)
// Prints joints, frames, bytes, seconds (of the Write call alone) and MB/s.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>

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

}  // namespace

int main(int argc, char** argv) {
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
