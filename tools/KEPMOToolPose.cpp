// kepmo-collada: joints' world transformations in a posture, and linear blend skinning.
#include "KEPMOToolPose.h"

#include <algorithm>

namespace kepmo_tool {

// The matrix is applied first and the translation added afterwards, so this is for points, not
// directions. An identity matrix with the vector (1, 0, 0) takes (2, 3, 4) to (3, 3, 4).
KEPCDS3Vector Apply(const KEPCDSTransformation& t, const KEPCDS3Vector& p) {
  return t.GetMatrix() * p + t.GetVector();
}

// Supplies ComposeJointWorlds with each joint's placement at this frame and hands on the motion's
// own answer on whether it has one.
JointWorlds MotionJointWorlds(const KEPMOSkeletonDescription& description, const KEPMOBasicMotion& motion,
                              int frame) {
  return ComposeJointWorlds(description, [&](int j, const KEPMOSkeletonJointDescription&, KEPCDSTransformation& t) {
    return motion.GetPlacement(frame, j, t);
  });
}

// The same composition as for a motion, fed from the skeleton description. The placement is there
// for each joint asked about, so the answer is always true.
JointWorlds RestJointWorlds(const KEPMOSkeletonDescription& description) {
  return ComposeJointWorlds(description, [](int, const KEPMOSkeletonJointDescription& d, KEPCDSTransformation& t) {
    d.GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
    return true;
  });
}

// Nothing is composed here: the skeleton is asked for each joint's absolute transformation. The
// result has one element per joint of the description, so a joint index in a skin layer can be
// used on it directly, and joints without a usable transformation are marked as not known.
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
    // A transformation with an infinite or NaN element counts as not known, so that it cannot
    // spread into the vertices.
    worlds.known[i] = IsFinite(worlds.transforms[i]) ? 1 : 0;
  }
  return worlds;
}

// Puts the influences of all vertices into one array: those of vertex v run from m_first[v] up to
// m_first[v + 1]. Vertices with 2, 0 and 1 influences give m_first 0, 2, 2, 3. The layer numbers
// vertices from 1, the deformer from 0. Influences and inverses are copied, so neither the layer
// nor the bind pose is needed afterwards.
SkinDeformer::SkinDeformer(const KEPPolySurfaceVertexSkinLayer& layer, const JointWorlds& bindPose, int vertices) {
  const size_t n = static_cast<size_t>(std::max(vertices, 0));
  // The last call for a vertex is the one that holds.
  std::vector<const KEPPolySurfaceVertexSkinLayer::Call*> callOf(n, nullptr);
  // Calls for vertices outside 1..n are passed over.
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
      // The index only grows with k, so once one is past the end of either array the rest of the
      // call is too.
      if (i >= joints.size() || i >= weights.size()) break;
      m_influences.push_back({joints[i], weights[i]});
      sum += weights[i];
    }
    // Only counted: the weights are used as they are and not rescaled. A sum of 0.9995 passes and
    // 0.9 does not. Writing the test as a negated "at most" makes a NaN sum count as unnormalised
    // as well.
    if (m_influences.size() == before) ++m_unweighted;
    else if (!(std::fabs(sum - 1.0) <= 1e-3)) ++m_unnormalised;
  }
  // The closing offset gives the last vertex its end. It also makes m_first.size() - 1 the number
  // of vertices, even when there are none, which the other methods use.
  m_first.push_back(m_influences.size());

  // inverse(B) once per joint rather than once per vertex and posture.
  m_inverseBind.resize(bindPose.transforms.size());
  m_bindKnown = bindPose.known;
  for (size_t j = 0; j < bindPose.transforms.size(); ++j) {
    if (!m_bindKnown[j]) continue;
    bindPose.transforms[j].Inverse(m_inverseBind[j]);
    // A bind pose whose inverse is not finite makes its joint unusable, and DeformOne then refuses
    // every vertex that depends on it.
    if (!IsFinite(m_inverseBind[j])) m_bindKnown[j] = 0;
  }
}

// Done once per posture, so the vertices share the products. If the two sides differ in their
// number of joints, only the joints both have get an entry; DeformOne treats an index beyond them
// like an unusable joint.
void SkinDeformer::Skinning(const JointWorlds& posture, std::vector<KEPCDSTransformation>& skinning,
                            std::vector<unsigned char>& usable) const {
  const size_t joints = std::min(m_inverseBind.size(), posture.transforms.size());
  skinning.assign(joints, KEPCDSTransformation());
  usable.assign(joints, 0);
  for (size_t j = 0; j < joints; ++j) {
    if (!m_bindKnown[j] || !posture.known[j]) continue;
    // The inverse bind pose acts first and takes a point from its bound place into the joint's own
    // space; the posture then carries it out again. In the bind posture itself the two cancel and
    // the point stays put, up to rounding.
    skinning[j] = posture.transforms[j] * m_inverseBind[j];
    usable[j] = 1;
  }
}

bool SkinDeformer::DeformOne(const std::vector<KEPCDSTransformation>& skinning, const std::vector<unsigned char>& usable,
                             size_t v, const KEPCDS3Vector& p, KEPCDS3Vector& out) const {
  const size_t first = m_first[v], end = m_first[v + 1];
  if (first == end) return false;
  double sum[3] = {0.0, 0.0, 0.0};
  for (size_t k = first; k < end; ++k) {
    const Influence& influence = m_influences[k];
    // One unusable joint refuses the whole vertex, even at weight 0. Leaving out just that joint's
    // share would pull the vertex towards the origin and pass off a wrong place as a real one.
    if (influence.joint < 0 || static_cast<size_t>(influence.joint) >= skinning.size() ||
        !usable[static_cast<size_t>(influence.joint)])
      return false;
    const KEPCDS3Vector q = Apply(skinning[static_cast<size_t>(influence.joint)], p);
    for (int c = 0; c < 3; ++c) sum[c] += influence.weight * q[c];
  }
  if (!std::isfinite(sum[0]) || !std::isfinite(sum[1]) || !std::isfinite(sum[2])) return false;
  out = KEPCDS3Vector(sum[0], sum[1], sum[2]);
  return true;
}

// Both results have one element for each of the deformer's vertices, whatever the length of
// `positions`. A vertex without a position, or one that DeformOne refuses, has placed 0 and a
// default vector that must not be read as a place.
void SkinDeformer::Deform(const JointWorlds& posture, const std::vector<KEPCDS3Vector>& positions,
                          std::vector<KEPCDS3Vector>& deformed, std::vector<unsigned char>& placed) const {
  const size_t n = m_first.size() - 1;
  // The skinning transformation W ∘ inverse(B) of every joint that can have one.
  std::vector<KEPCDSTransformation> skinning;
  std::vector<unsigned char> usable;
  Skinning(posture, skinning, usable);
  deformed.assign(n, KEPCDS3Vector());
  placed.assign(n, 0);
  for (size_t v = 0; v < n && v < positions.size(); ++v)
    placed[v] = DeformOne(skinning, usable, v, positions[v], deformed[v]) ? 1 : 0;
}

// Like Deform, but for chosen vertices, numbered from 0, and with results in the order of that
// list: for {7, 2}, deformed[0] belongs to vertex 7. A number out of range keeps its element, with
// placed 0.
void SkinDeformer::DeformVertices(const JointWorlds& posture, const std::vector<KEPCDS3Vector>& positions,
                                  const std::vector<int>& vertices, std::vector<KEPCDS3Vector>& deformed,
                                  std::vector<unsigned char>& placed) const {
  const size_t n = m_first.size() - 1;
  std::vector<KEPCDSTransformation> skinning;
  std::vector<unsigned char> usable;
  Skinning(posture, skinning, usable);
  deformed.assign(vertices.size(), KEPCDS3Vector());
  placed.assign(vertices.size(), 0);
  for (size_t i = 0; i < vertices.size(); ++i) {
    const size_t v = static_cast<size_t>(vertices[i]);
    if (vertices[i] < 0 || v >= n || v >= positions.size()) continue;
    placed[i] = DeformOne(skinning, usable, v, positions[v], deformed[i]) ? 1 : 0;
  }
}

// Compares joints and weights exactly and in order, so the same pairs in another order count as
// different. For GroupAlikeVertices that costs one more slot and never a wrong place. Two vertices
// without influences are alike.
bool SkinDeformer::SameInfluences(int a, int b) const {
  const size_t n = m_first.size() - 1;
  if (a < 0 || b < 0 || static_cast<size_t>(a) >= n || static_cast<size_t>(b) >= n) return false;
  const size_t fa = m_first[static_cast<size_t>(a)], fb = m_first[static_cast<size_t>(b)];
  const size_t count = m_first[static_cast<size_t>(a) + 1] - fa;
  if (count != m_first[static_cast<size_t>(b) + 1] - fb) return false;
  for (size_t k = 0; k < count; ++k)
    if (m_influences[fa + k].joint != m_influences[fb + k].joint ||
        m_influences[fa + k].weight != m_influences[fb + k].weight)
      return false;
  return true;
}

// Gives a mesh only for a body with exactly one face, which the collection numbers 1. Every other
// case comes back as null, and callers treat it as an entry without a mesh.
KEPIPolyMesh* MeshOfBody(KEPPolyBody* body) {
  if (!body) return nullptr;
  const KEPRawCollPV& faces = body->GetFaces();
  if (faces.Size() != 1) return nullptr;
  const KEPPolyFace* face = static_cast<const KEPPolyFace*>(faces[1]);
  if (!face || !face->GetSurface()) return nullptr;
  return face->GetSurface()->AsMesh();
}

// Computes each distinct vertex once and then hands its place to all corners that share the slot.
// The per-slot arrays are members, reused from call to call although the method is const, so one
// object must not be placed from two threads at once. Without a deformer the posture is ignored
// and every corner counts as placed.
void SkinCorners::Place(const JointWorlds& posture, std::vector<KEPCDS3Vector>& out,
                        std::vector<unsigned char>& placed) const {
  if (deformer) {
    deformer->DeformVertices(posture, positions, distinct, m_atSlot, m_placedSlot);
  } else {
    m_atSlot.resize(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) m_atSlot[i] = positions[static_cast<size_t>(distinct[i])];
    m_placedSlot.assign(distinct.size(), 1);
  }
  out.resize(corners.size());
  placed.resize(corners.size());
  for (size_t i = 0; i < corners.size(); ++i) {
    // Depends on GroupAlikeVertices having filled one slot per corner.
    const size_t slot = static_cast<size_t>(slotOfCorner[i]);
    out[i] = m_atSlot[slot];
    placed[i] = m_placedSlot[slot];
  }
}

namespace {

bool SamePlace(const KEPCDS3Vector& a, const KEPCDS3Vector& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Fills entry.distinct and entry.slotOfCorner: the vertices made from one COLLADA position
// (`mapping`, null for none) share a slot when they have the same place and influences. The
// mapping holds one list per position and does not say how many; the import lists every mesh
// vertex in exactly one of them, so the lists are read until they have named every vertex (as
// inspect reads them).
void GroupAlikeVertices(SkinCorners& entry, const KEPRawCollint* mapping) {
  // Suppose position 0 lists mesh vertices 1 and 4, alike in place and influences, and position 1
  // lists vertex 2. Counted from 0, vertices 0 and 3 get slot 0 and vertex 1 gets slot 1, so
  // distinct is {0, 1} and the corners 0, 1, 3 have slots 0, 1, 0.
  const size_t n = entry.positions.size();
  std::vector<int> slotOf(n, -1);
  size_t listed = 0;
  for (size_t p = 0; mapping && listed < n; ++p) {
    std::vector<int> slots;  // the slots made for this position so far
    // The full length of the list counts towards the end of the walk, including entries that are
    // skipped below.
    listed += static_cast<size_t>(std::max(mapping[p].Size(), 0));
    for (int r = 1; r <= mapping[p].Size(); ++r) {
      const int v = mapping[p][r] - 1;
      // A vertex keeps the first slot it gets, so one that is listed again cannot be added to
      // distinct twice.
      if (v < 0 || static_cast<size_t>(v) >= n || slotOf[static_cast<size_t>(v)] >= 0) continue;
      for (int slot : slots) {
        const int w = entry.distinct[static_cast<size_t>(slot)];
        if (SamePlace(entry.positions[static_cast<size_t>(v)], entry.positions[static_cast<size_t>(w)]) &&
            (!entry.deformer || entry.deformer->SameInfluences(v, w))) {
          slotOf[static_cast<size_t>(v)] = slot;
          break;
        }
      }
      if (slotOf[static_cast<size_t>(v)] >= 0) continue;
      // The slot number is the index the vertex is about to get in distinct, so it has to be taken
      // before the push_back.
      slotOf[static_cast<size_t>(v)] = static_cast<int>(entry.distinct.size());
      slots.push_back(static_cast<int>(entry.distinct.size()));
      entry.distinct.push_back(v);
    }
  }
  entry.slotOfCorner.resize(entry.corners.size());
  for (size_t i = 0; i < entry.corners.size(); ++i) {
    const size_t v = static_cast<size_t>(entry.corners[i]);
    // Corners whose vertex no list reached, which is all of them without a mapping, get a slot per
    // vertex here. The index v needs no check because ReadMeshCorners lets only valid vertices
    // through.
    if (slotOf[v] < 0) {
      slotOf[v] = static_cast<int>(entry.distinct.size());
      entry.distinct.push_back(static_cast<int>(v));
    }
    entry.slotOfCorner[i] = slotOf[v];
  }
}

}  // namespace

// Turns the mesh's numbering from 1 into indices from 0: triangle (1, 3, 2) becomes the corners 0,
// 2, 1. Earlier contents of both vectors are dropped.
void ReadMeshCorners(const KEPIPolyMesh& mesh, std::vector<KEPCDS3Vector>& positions, std::vector<int>& corners) {
  const int nv = mesh.GetNbVertices();
  positions.clear();
  positions.reserve(static_cast<size_t>(nv));
  for (int v = 1; v <= nv; ++v) {
    const double* p = mesh.GetPosition(v);
    positions.emplace_back(p[0], p[1], p[2]);
  }
  const int nt = mesh.GetNbTriangles();
  corners.clear();
  corners.reserve(3 * static_cast<size_t>(nt));
  for (int t = 1; t <= nt; ++t) {
    const int* corner = mesh.GetTriangle(t);
    // A triangle with any vertex out of range is left out whole, so the corners stay in groups of
    // three. Corner i belongs to the mesh's triangle i / 3, counted from 0, only as long as none
    // was left out before it.
    if (corner[0] < 1 || corner[0] > nv || corner[1] < 1 || corner[1] > nv || corner[2] < 1 || corner[2] > nv)
      continue;
    for (int k = 0; k < 3; ++k) corners.push_back(corner[k] - 1);
  }
}

// Null means that the entry's mesh is to be taken as read, which SkinCorners::Place does. The bind
// pose must stand on this very description object, compared by address, because
// SkeletonJointWorlds looks up the skeleton's joints through the description's own joint objects.
std::unique_ptr<SkinDeformer> EntryDeformer(KEPMOColladaParserSkin& skins, int s,
                                            const KEPMOSkeletonDescription& description, int vertices) {
  const KEPPolySurfaceVertexSkinLayer* layer = skins.GetSkinLayer(s);
  KEPMOSkeleton** bindPoses = skins.GetSkeletons();
  KEPMOSkeleton* bindPose = bindPoses ? bindPoses[s] : nullptr;
  if (!layer || !bindPose || bindPose->GetSkeletonDescription() != &description) return nullptr;
  return std::unique_ptr<SkinDeformer>(new SkinDeformer(*layer, SkeletonJointWorlds(description, *bindPose), vertices));
}

// Entries without a mesh are left out, so positions in the result are not container indices: if
// only entries 0 and 2 have a mesh, they come back as 0 and 1. Ids are kept for matching.
std::vector<SkinCorners> ReadSkinCorners(KEPMOColladaParserSkin* skins, const KEPMOSkeletonDescription& description) {
  std::vector<SkinCorners> entries;
  if (!skins) return entries;
  for (int s = 0; s < skins->GetNbSkins(); ++s) {
    KEPIPolyMesh* mesh = MeshOfBody(skins->GetMesh(s, 0));
    if (!mesh) continue;
    SkinCorners entry;
    entry.id = skins->GetSkinId(s).Std();
    entry.texture = skins->GetTexture(s).Std();
    ReadMeshCorners(*mesh, entry.positions, entry.corners);
    // The deformer has to be in place before the grouping, which asks it whether influences agree.
    // Without it, vertices at one place with different weights would share a slot and move
    // together.
    entry.deformer = EntryDeformer(*skins, s, description, mesh->GetNbVertices());
    GroupAlikeVertices(entry, skins->GetVertexMapping(s));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kepmo_tool
