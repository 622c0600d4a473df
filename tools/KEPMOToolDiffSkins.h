// kepmo-collada diff: the comparison of two documents' skins (the entries of their skin
// containers that have a mesh). Skins are matched by id; a matched pair must have the same
// triangle count, texture name and skinning (a skin layer with a bind-pose skeleton, or none),
// and every triangle corner must land in the same place: deformed by linear blend skinning
// (KEPMOToolPose's SkinDeformer) at every compared frame, each document by its own skeleton,
// weights and bind pose, so that two documents that bind the same mesh differently but move it
// alike agree. A mesh that neither document skins is compared once, as read.
#ifndef KEPMO_TOOL_DIFF_SKINS_H
#define KEPMO_TOOL_DIFF_SKINS_H

#include <string>
#include <vector>

#include "KEPMOTool.h"
#include "KEPMOToolPose.h"

namespace kepmo_tool {

// What one document gives the comparison: its skins and the posture of every frame.
struct SkinSide {
  KEPMOColladaParserSkin* skins = nullptr;                // null when the document has none
  const KEPMOSkeletonDescription* description = nullptr;  // not null
  const KEPMOBasicMotion* motion = nullptr;               // null without a motion
};

// One skin found in both documents.
struct SkinDifference {
  std::string id;
  int indexA = -1, indexB = -1;  // entry indices in each container
  int trianglesA = 0, trianglesB = 0;
  std::string textureA, textureB;
  bool skinnedA = false, skinnedB = false;
  bool cornersCompared = false;  // the triangle counts agree, so corner i of A is corner i of B
  double difference = 0.0;       // the largest corner distance; infinite where a corner has a
                                 // place in one document and none in the other
  int frame = -1;                // where it first occurs; -1 for the rest posture or as read
  int triangle = -1, corner = -1;  // 0-based triangle and corner (0..2) there, -1 for none

  bool Same() const {
    return trianglesA == trianglesB && textureA == textureB && skinnedA == skinnedB;
  }
};

struct SkinComparison {
  enum class Status {
    kCompared,
    kLeftOut,   // --no-skins
    kNoneInA,   // only B has skins
    kNoneInB,   // only A has skins
    kNone,      // neither has any
  };
  Status status = Status::kNone;
  int inA = 0, inB = 0;  // skins (entries with a mesh) in each document
  std::vector<SkinDifference> skins;  // matched, in A's entry order
  std::vector<std::string> onlyInA, onlyInB;
  int framesCompared = 0;   // 0: the corners were placed in each skeleton's rest posture
  int largest = -1;         // index in skins of the largest corner difference, -1 for none

  bool Compared() const { return status == Status::kCompared; }
  bool Same() const;
  double Largest() const { return largest < 0 ? 0.0 : skins[static_cast<size_t>(largest)].difference; }
  // Skins that were not compared do not count against the documents.
  bool Within(double tolerance) const { return !Compared() || (Same() && Largest() <= tolerance); }
};

// `frames`: the frames compared (the first of both motions; 0 when either has none).
SkinComparison CompareSkins(const SkinSide& a, const SkinSide& b, int frames, bool leaveOut);

// The readable lines, after the motion's.
void PrintSkinSummary(const SkinComparison& c);
// The "skins" member's value.
void JsonSkins(JsonWriter& w, const SkinComparison& c);
// "skins" and "deformed corners" for the line that says what differs, "" when nothing does.
std::string SkinReasons(const SkinComparison& c, double tolerance);

}  // namespace kepmo_tool

#endif
