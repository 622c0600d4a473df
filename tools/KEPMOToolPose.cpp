// kepmo-collada: joints' world transformations in a posture, and linear blend skinning.
#include "KEPMOToolPose.h"

#include <algorithm>

namespace kepmo_tool {

bool IsFinite(const KEPCDSTransformation& t) {
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(t.GetVector()[r])) return false;
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(t.GetMatrix()(r, c))) return false;
  }
  return true;
}

KEPCDS3Vector Apply(const KEPCDSTransformation& t, const KEPCDS3Vector& p) {
  return t.GetMatrix() * p + t.GetVector();
}

JointWorlds MotionJointWorlds(const KEPMOSkeletonDescription& description, const KEPMOBasicMotion& motion,
                              int frame) {
  return ComposeJointWorlds(description, [&](int j, const KEPMOSkeletonJointDescription&, KEPCDSTransformation& t) {
    return motion.GetPlacement(frame, j, t);
  });
}

JointWorlds RestJointWorlds(const KEPMOSkeletonDescription& description) {
  return ComposeJointWorlds(description, [](int, const KEPMOSkeletonJointDescription& d, KEPCDSTransformation& t) {
    d.GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
    return true;
  });
}

JointWorlds SkeletonJointWorlds(const KEPMOSkeletonDescription& description, KEPMOSkeleton& skeleton) {
  const int n = description.GetNbJoints();
  JointWorlds worlds;
  worlds.transforms.resize(static_cast<size_t>(n));
  worlds.known.assign(static_cast<size_t>(n), 0);
  for (int j = 0; j < n; ++j) {
    const KEPMOSkeletonJointDescription* joint = description.GetJoint(j);
    const KEPMOSkeletonJoint* posed = joint ? skeleton.GetJoint(joint) : nullptr;
    if (!posed) continue;
    const size_t i = static_cast<size_t>(j);
    posed->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(worlds.transforms[i]);
    worlds.known[i] = IsFinite(worlds.transforms[i]) ? 1 : 0;
  }
  return worlds;
}

SkinDeformer::SkinDeformer(const KEPPolySurfaceVertexSkinLayer& layer, const JointWorlds& bindPose, int vertices) {
  const size_t n = static_cast<size_t>(std::max(vertices, 0));
  // The last call for a vertex is the one that holds.
  std::vector<const KEPPolySurfaceVertexSkinLayer::Call*> callOf(n, nullptr);
  for (const KEPPolySurfaceVertexSkinLayer::Call& call : layer.GetCalls())
    if (call.vertex >= 1 && static_cast<size_t>(call.vertex) <= n) callOf[static_cast<size_t>(call.vertex - 1)] = &call;

  const std::vector<short>& joints = layer.GetJoints();
  const std::vector<float>& weights = layer.GetWeights();
  m_first.reserve(n + 1);
  for (size_t v = 0; v < n; ++v) {
    m_first.push_back(m_influences.size());
    const KEPPolySurfaceVertexSkinLayer::Call* call = callOf[v];
    double sum = 0.0;
    const size_t before = m_influences.size();
    for (int k = 0; call && k < call->count; ++k) {
      const size_t i = call->first + static_cast<size_t>(k);
      if (i >= joints.size() || i >= weights.size()) break;
      m_influences.push_back({joints[i], weights[i]});
      sum += weights[i];
    }
    if (m_influences.size() == before) ++m_unweighted;
    else if (!(std::fabs(sum - 1.0) <= 1e-3)) ++m_unnormalised;
  }
  m_first.push_back(m_influences.size());

  // inverse(B) once per joint rather than once per vertex and posture.
  m_inverseBind.resize(bindPose.transforms.size());
  m_bindKnown = bindPose.known;
  for (size_t j = 0; j < bindPose.transforms.size(); ++j) {
    if (!m_bindKnown[j]) continue;
    bindPose.transforms[j].Inverse(m_inverseBind[j]);
    if (!IsFinite(m_inverseBind[j])) m_bindKnown[j] = 0;
  }
}

void SkinDeformer::Deform(const JointWorlds& posture, const std::vector<KEPCDS3Vector>& positions,
                          std::vector<KEPCDS3Vector>& deformed, std::vector<unsigned char>& placed) const {
  const size_t n = m_first.size() - 1;
  // The skinning transformation W ∘ inverse(B) of every joint that can have one.
  const size_t joints = std::min(m_inverseBind.size(), posture.transforms.size());
  std::vector<KEPCDSTransformation> skinning(joints);
  std::vector<unsigned char> usable(joints, 0);
  for (size_t j = 0; j < joints; ++j) {
    if (!m_bindKnown[j] || !posture.known[j]) continue;
    skinning[j] = posture.transforms[j] * m_inverseBind[j];
    usable[j] = 1;
  }

  deformed.assign(n, KEPCDS3Vector());
  placed.assign(n, 0);
  for (size_t v = 0; v < n && v < positions.size(); ++v) {
    const size_t first = m_first[v], end = m_first[v + 1];
    if (first == end) continue;
    double sum[3] = {0.0, 0.0, 0.0};
    bool ok = true;
    for (size_t k = first; k < end && ok; ++k) {
      const Influence& influence = m_influences[k];
      if (influence.joint < 0 || static_cast<size_t>(influence.joint) >= joints ||
          !usable[static_cast<size_t>(influence.joint)]) {
        ok = false;
        break;
      }
      const KEPCDS3Vector p = Apply(skinning[static_cast<size_t>(influence.joint)], positions[v]);
      for (int c = 0; c < 3; ++c) sum[c] += influence.weight * p[c];
    }
    if (!ok || !std::isfinite(sum[0]) || !std::isfinite(sum[1]) || !std::isfinite(sum[2])) continue;
    deformed[v] = KEPCDS3Vector(sum[0], sum[1], sum[2]);
    placed[v] = 1;
  }
}

KEPIPolyMesh* MeshOfBody(KEPPolyBody* body) {
  if (!body) return nullptr;
  const KEPRawCollPV& faces = body->GetFaces();
  if (faces.Size() != 1) return nullptr;
  const KEPPolyFace* face = static_cast<const KEPPolyFace*>(faces[1]);
  if (!face || !face->GetSurface()) return nullptr;
  return face->GetSurface()->AsMesh();
}

void SkinCorners::Place(const JointWorlds& posture, std::vector<KEPCDS3Vector>& out,
                        std::vector<unsigned char>& placed) const {
  std::vector<KEPCDS3Vector> deformed;
  std::vector<unsigned char> vertexPlaced;
  if (deformer) deformer->Deform(posture, positions, deformed, vertexPlaced);
  const std::vector<KEPCDS3Vector>& at = deformer ? deformed : positions;
  out.resize(corners.size());
  placed.assign(corners.size(), 1);
  for (size_t i = 0; i < corners.size(); ++i) {
    const size_t v = static_cast<size_t>(corners[i]);
    out[i] = at[v];
    if (deformer && !vertexPlaced[v]) placed[i] = 0;
  }
}

std::vector<SkinCorners> ReadSkinCorners(KEPMOColladaParserSkin* skins, const KEPMOSkeletonDescription& description) {
  std::vector<SkinCorners> entries;
  if (!skins) return entries;
  KEPMOSkeleton** bindPoses = skins->GetSkeletons();
  for (int s = 0; s < skins->GetNbSkins(); ++s) {
    KEPIPolyMesh* mesh = MeshOfBody(skins->GetMesh(s, 0));
    if (!mesh) continue;
    SkinCorners entry;
    entry.id = skins->GetSkinId(s).Std();
    entry.texture = skins->GetTexture(s).Std();
    const int nv = mesh->GetNbVertices();
    entry.positions.reserve(static_cast<size_t>(nv));
    for (int v = 1; v <= nv; ++v) {
      const double* p = mesh->GetPosition(v);
      entry.positions.emplace_back(p[0], p[1], p[2]);
    }
    const int nt = mesh->GetNbTriangles();
    entry.corners.reserve(3 * static_cast<size_t>(nt));
    for (int t = 1; t <= nt; ++t) {
      const int* corner = mesh->GetTriangle(t);
      if (corner[0] < 1 || corner[0] > nv || corner[1] < 1 || corner[1] > nv || corner[2] < 1 || corner[2] > nv)
        continue;
      for (int k = 0; k < 3; ++k) entry.corners.push_back(corner[k] - 1);
    }
    const KEPPolySurfaceVertexSkinLayer* layer = skins->GetSkinLayer(s);
    KEPMOSkeleton* bindPose = bindPoses ? bindPoses[s] : nullptr;
    if (layer && bindPose && bindPose->GetSkeletonDescription() == &description)
      entry.deformer.reset(new SkinDeformer(*layer, SkeletonJointWorlds(description, *bindPose), nv));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kepmo_tool
