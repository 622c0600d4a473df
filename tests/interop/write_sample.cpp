// Writes the documents that the outside readers check, with the host layer and the writer:
//   write_sample DIR          (DIR is made when missing)
// DIR/sample.dae              the plain document
// DIR/sample_interchange.dae  the same motion with the interchange profile
// DIR/escaped.dae             joints whose names need XML escaping (interchange profile)
// DIR/sample_expected.txt     what the readers must find: per joint its name, its parent's name
//                             ("-" for the root), its rest matrix and its key-0 matrix (17 digits)
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ColladaParser.m/src/KEPMO4x4Matrix.h"
#include "KEPMOColladaWriter.h"

namespace {

// parent is an index into the table, -1 for the root, and must be smaller than the joint's own
// index, as joints are created in table order. angle is in radians; axis need not have unit length
// but must not be zero.
struct Joint {
  const char* name;  // null: written as Node<index>
  int parent;
  double axis[3];
  double angle;
  double position[3];
};

// A hierarchy with branches and a nameless joint; rotations about skew axes.
const Joint kJoints[] = {
    {"Hips", -1, {0.2, 1, 0.1}, 0.3, {0, 90, 0}},
    {"Spine", 0, {1, 0, 0}, -0.2, {0, 12.5, 0.5}},
    {"Neck", 1, {0.3, 0.4, 1}, 0.7, {0, 20, 0}},
    {"LeftLeg", 0, {0, 0, 1}, 2.8, {9.5, -4, 0}},
    {"LeftFoot", 3, {1, 1, 0}, -1.1, {0, -42, 1.25}},
    {nullptr, 0, {1, -0.5, 0.25}, 1.9, {-9.5, -4, 0}},
};
const int kFrames = 5;
const float kFps = 30.0f;

// Gives a unit quaternion, w first; dividing by n inside s also normalises the axis. For Spine,
// axis (1, 0, 0) and angle -0.2 give about (0.995, -0.0998, 0, 0).
void Quaternion(const double axis[3], double angle, double q[4]) {
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double s = std::sin(angle / 2) / n;
  q[0] = std::cos(angle / 2);
  q[1] = axis[0] * s;
  q[2] = axis[1] * s;
  q[3] = axis[2] * s;
}

void PrintMatrix(FILE* f, const KEPCDSTransformation& t) {
  const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(t);
  // Seventeen significant digits bring a double back unchanged when read. The leading space
  // separates the value from the name or number before it.
  for (double v : m.m) std::fprintf(f, " %.17g", v);
}

// Uses the same fallback as the written document, so the last joint of the table appears as Node5.
std::string NameOf(const KEPMOSkeletonJointDescription* j) {
  if (j->GetName()) return j->GetName()->Std();
  return "Node" + std::to_string(j->GetIndex());
}

bool WriteOne(KEPMemAllocator& allocator, KEPMOFactory& factory, KEPMOBasicMotion& motion,
              const std::string& path, bool interchange) {
  KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
  writer->SetInterchangeProfile(interchange);
  // The same motion is written more than once, so each write starts from frame 0.
  motion.SetCurrentFrame(0);
  const bool ok = writer->Write(path.c_str(), motion, motion.GetNbFrames(), kFps, "sample");
  KEPMOColladaWriter::RemoveInstance(allocator, writer);
  if (!ok) std::fprintf(stderr, "write_sample: could not write %s\n", path.c_str());
  return ok;
}

// Builds the skeleton and motion; names[i] replaces joint i's name when given.
bool BuildAndWrite(const std::string& dir, const std::vector<const char*>& names, bool expected) {
  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  int error = 0;
  KEPMOSkeletonDescription* description = factory.CreateSkeletonDescription(error);
  if (!description) return false;
  description->SetUpAxis(1);
  const int n = static_cast<int>(sizeof kJoints / sizeof kJoints[0]);
  for (int i = 0; i < n; ++i) {
    const Joint& s = kJoints[i];
    // The description already has its root, so only the other joints are created. Later code takes
    // joint i of the description and of the skeleton to be row i of the table.
    KEPMOSkeletonJointDescription* joint =
        s.parent < 0 ? description->GetRootJoint() : description->CreateJoint(description->GetJoint(s.parent));
    // A missing or null entry keeps the table's name. With the four names that main passes,
    // LeftFoot keeps its name and joint 5 stays nameless.
    const char* name = i < static_cast<int>(names.size()) && names[static_cast<size_t>(i)] ? names[static_cast<size_t>(i)] : s.name;
    if (name) joint->SetName(name);
    double q[4];
    Quaternion(s.axis, s.angle, q);
    joint->SetOrientation(q);
    joint->SetPosition(s.position[0], s.position[1], s.position[2]);
  }

  KEPMOBasicMotion* motion = factory.CreateBasicMotion(1, description, nullptr);
  KEPMOSkeleton* skeleton = factory.CreateSkeleton(description, nullptr);
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < n; ++i) {
      const Joint& s = kJoints[i];
      double q[4];
      // Each joint turns at its own rate, so swapped joints or frames show up. At frame 0 nothing
      // is added, so key 0 equals the rest placement. At frame 4, LeftFoot (i = 4) has the angle
      // -1.1 + 0.15 * 4 * 5 = 1.9 and the position (2, -42, 0.25).
      Quaternion(s.axis, s.angle + 0.15 * f * (i + 1), q);
      KEPMOSkeletonJoint* joint = skeleton->GetJointByIndex(i);
      joint->SetOrientation(q);
      joint->SetPosition(s.position[0] + 0.5 * f, s.position[1], s.position[2] - 0.25 * f);
    }
    motion->AddFrame(skeleton);
  }
  factory.Release(skeleton);

  bool ok = true;
  if (expected) {
    // A failed first write skips the second, but the expected file is still attempted; ok keeps
    // the failure.
    ok = WriteOne(allocator, factory, *motion, dir + "/sample.dae", false) &&
         WriteOne(allocator, factory, *motion, dir + "/sample_interchange.dae", true);
    FILE* f = std::fopen((dir + "/sample_expected.txt").c_str(), "w");
    if (!f) ok = false;
    if (f) {
      std::fprintf(f, "joints %d\nframes %d\n", n, kFrames);
      for (int i = 0; i < n; ++i) {
        const KEPMOSkeletonJointDescription* joint = description->GetJoint(i);
        std::fprintf(f, "joint %s %s", NameOf(joint).c_str(), joint->GetParent() ? NameOf(joint->GetParent()).c_str() : "-");
        KEPCDSTransformation rest;
        // Both matrices are read back from the description and the motion rather than computed
        // from the table, so they hold what the writer was given.
        joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(rest);
        PrintMatrix(f, rest);
        KEPCDSTransformation key0;
        motion->GetPlacement(0, i, key0);
        PrintMatrix(f, key0);
        std::fprintf(f, "\n");
      }
      // Buffered output may fail only when it is flushed, for instance on a full disk, so the
      // close counts too.
      if (std::fclose(f) != 0) ok = false;
    }
  } else {
    // No expected file goes with this document; a name such as R&D "x" holds a space, which the
    // space-separated format could not carry.
    ok = WriteOne(allocator, factory, *motion, dir + "/escaped.dae", true);
  }
  factory.Release(motion);
  factory.Release(description);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_sample DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // An existing directory is fine. Only the last part of the path is created, so its parent must
  // exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "write_sample: cannot make %s\n", dir.c_str());
    return 1;
  }
  // The document with escaped names is written only if the first set succeeded.
  const bool ok = BuildAndWrite(dir, {}, true) &&
                  BuildAndWrite(dir, {"a<b", "R&D \"x\"", "it's>", "<&>"}, false);
  return ok ? 0 : 1;
}
