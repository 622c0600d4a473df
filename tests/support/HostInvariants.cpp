/*
 * Walks the skeleton description, motions, clips and skins that a parser returns and collects a
 * line of text for each rule they break. CheckHostInvariants checks the description first, then
 * looks up each file id, and CheckSkin hands a layer's calls to the same CheckWeights that
 * CheckSkinWeights exposes for bare arrays. One Report is passed by reference through all the
 * checks, so a failure is recorded and the walk goes on. Motions, clips and skeletons are held to
 * the parser's own description by pointer identity, not by equal content.
 */
#include "HostInvariants.h"

#include <sstream>

namespace kepmo_test {

namespace {

struct Report {
  std::vector<std::string> problems;
  template <class... T>
  void Add(const T&... parts) {
    // The fold streams the parts in order, so one message can mix text and numbers.
    std::ostringstream s;
    (s << ... << parts);
    problems.push_back(s.str());
  }
};

void CheckDescription(const KEPMOSkeletonDescription& d, Report& r) {
  const int n = d.GetNbJoints();
  for (int i = 0; i < n; ++i) {
    const KEPMOSkeletonJointDescription* j = d.GetJoint(i);
    if (!j) {
      r.Add("joint ", i, " is null");
      continue;
    }
    if (j->GetIndex() != i) r.Add("joint ", i, " has index ", j->GetIndex());
    if (j->GetSkeletonDescription() != &d) r.Add("joint ", i, " belongs to another description");
    const KEPMOSkeletonJointDescription* parent = j->GetParent();
    // Reports both breaks: a joint 0 with a parent, and a later joint without one.
    if ((parent == nullptr) != (i == 0)) r.Add("joint ", i, ": only the root has no parent");
    // Equality counts too, so a joint that is its own parent is reported.
    if (parent && parent->GetIndex() >= i) r.Add("joint ", i, " comes before its parent");
    for (int c = 0; c < j->GetNbChildren(); ++c) {
      const KEPMOSkeletonJointDescription* child = j->GetChild(c);
      if (child && child->GetParent() != j) r.Add("joint ", i, " lists a child of another joint");
    }
  }
}

void CheckWeights(const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls, const std::vector<short>& jointList,
                  size_t weightCount, int vertices, int joints, const std::string& where, Report& r) {
  for (const auto& call : calls) {
    // Vertices are numbered from 1. With vertices at -1 the upper bound is skipped, but a vertex
    // below 1 is still reported.
    if (call.vertex < 1 || (vertices >= 0 && call.vertex > vertices))
      r.Add(where, ": weights for vertex ", call.vertex, " of ", vertices);
    if (call.count < 0 || call.count > joints) r.Add(where, ": ", call.count, " influences");
    // Leaves before the cast below, which would turn a negative count into a huge size_t.
    if (call.count <= 0) continue;
    const size_t count = static_cast<size_t>(call.count);
    // Each start is tested before it is subtracted, so the unsigned difference cannot wrap, and no
    // sum of start and count is formed that could overflow. With 10 joint indices, a start of 8
    // and a count of 3, 3 > 10 - 8 reports the span.
    if (call.first > jointList.size() || count > jointList.size() - call.first ||
        call.first > weightCount || count > weightCount - call.first) {
      r.Add(where, ": weights for vertex ", call.vertex, " start at value ", call.first, " with ", count, " influences, past the ",
            jointList.size(), " joint indices or the ", weightCount, " weights");
      continue;
    }
    for (size_t k = 0; k < count; ++k) {
      const short j = jointList[call.first + k];
      // Joint indices count from 0, unlike the vertices.
      if (j < 0 || j >= joints) r.Add(where, ": influence of joint ", j);
    }
  }
}

void CheckSkin(KEPMOColladaParserSkin& skin, const KEPMOSkeletonDescription* d, const std::string& file,
               Report& r) {
  // Without a description this is 0, so any influence in a skin layer is reported.
  const int joints = d ? d->GetNbJoints() : 0;
  for (int i = 0; i < skin.GetNbSkins(); ++i) {
    const std::string where = file + " skin " + skin.GetSkinId(i).Std();
    // Stays -1 when no mesh is found, which tells CheckWeights that there is no upper bound.
    int vertices = -1;
    if (KEPPolyBody* body = skin.GetMesh(i, 0)) {
      const KEPRawCollPV& faces = body->GetFaces();
      if (faces.Size() != 1) r.Add(where, ": body has ", faces.Size(), " faces");
      // The face collection is indexed from 1. An empty one leaves face null, so the missing mesh
      // is reported as well as the face count.
      KEPPolyFace* face = faces.Size() >= 1 ? static_cast<KEPPolyFace*>(faces[1]) : nullptr;
      KEPIPolyMesh* mesh = face && face->GetSurface() ? face->GetSurface()->AsMesh() : nullptr;
      if (!mesh) {
        r.Add(where, ": body without a mesh");
      } else {
        vertices = mesh->GetNbVertices();
        for (int t = 1; t <= mesh->GetNbTriangles(); ++t) {
          const int* v = mesh->GetTriangle(t);
          for (int k = 0; k < 3; ++k)
            if (v[k] < 1 || v[k] > vertices) r.Add(where, ": triangle ", t, " uses vertex ", v[k]);
        }
      }
    }
    if (KEPPolySurfaceVertexSkinLayer* layer = skin.GetSkinLayer(i))
      CheckWeights(layer->GetCalls(), layer->GetJoints(), layer->GetWeights().size(), vertices, joints, where, r);
    KEPMOSkeleton* skeleton = skin.GetSkeletons() ? skin.GetSkeletons()[i] : nullptr;
    if (skeleton && skeleton->GetSkeletonDescription() != d) r.Add(where, ": skeleton of another description");
  }
}

}  // namespace

std::vector<std::string> CheckSkinWeights(const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls,
                                          const std::vector<short>& jointList, size_t weightCount,
                                          int vertices, int joints, const std::string& where) {
  Report r;
  CheckWeights(calls, jointList, weightCount, vertices, joints, where, r);
  return r.problems;
}

std::vector<std::string> CheckHostInvariants(KEPMOColladaParser& parser, const std::vector<std::string>& fileIds) {
  Report r;
  const KEPMOSkeletonDescription* d = parser.GetSkeletonDescription();
  if (d) CheckDescription(*d, r);
  for (const std::string& id : fileIds) {
    const KEPUnicodeString key(id.c_str());
    if (KEPMOBasicMotion* motion = parser.GetMotionFromFileId(key)) {
      if (!d) r.Add(id, ": motion without a description");
      if (motion->GetSkeletonDescription() != d) r.Add(id, ": motion of another description");
      // A document whose animations declare no keys gives a motion of no frames: allowed.
      if (motion->GetNbFrames() < 0) r.Add(id, ": negative frame count");
    }
    // Animation clips: each with a motion of the description, a span that does not run
    // backwards and an identifier of its own.
    const int clips = parser.GetNbClips(key);
    for (int c = 0; c < clips; ++c) {
      const std::string clip = id + ": clip " + std::to_string(c);
      KEPMOBasicMotion* motion = parser.GetClipMotion(key, c);
      // The null test comes first in the chain, so the later branches can dereference motion.
      if (!motion) r.Add(clip, ": no motion");
      else if (motion->GetSkeletonDescription() != d) r.Add(clip, ": motion of another description");
      else if (motion->GetNbFrames() < 1) r.Add(clip, ": no frames");
      double start = 0, end = 0;
      // The span is compared only once the call has succeeded. The negated <= also reports a NaN
      // at either end, while a span of zero length passes.
      if (!parser.GetClipTimeSpan(key, c, start, end) || !(start <= end))
        r.Add(clip, ": no span, or one that runs backwards");
      const KEPUnicodeString clipId = parser.GetClipId(key, c);
      // Looks the identifier up again and expects the same index: if two clips shared one, the
      // lookup could return only one index and the other clip would be reported.
      if (clipId.IsEmpty() || parser.GetClipIndex(key, clipId) != c) r.Add(clip, ": an identifier that is not its own");
      // Negating the comparison reports a NaN rate along with zero and negative ones.
      if (!(parser.GetClipFrameRate(key, c) > 0.0f)) r.Add(clip, ": no frame rate");
    }
    if (KEPMOColladaParserSkin* skin = parser.GetSkinFromFileId(key)) CheckSkin(*skin, d, id, r);
  }
  return r.problems;
}

}  // namespace kepmo_test
