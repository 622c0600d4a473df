// kepmo-collada: joints' world transformations in a posture, and linear blend skinning of a
// skin's mesh by them (render --deform; diff compares the world transformations of two
// documents).
//
// The skin container keeps, per skin, a skeleton posed in the skin's bind pose. The import
// places its joints so that each one's absolute transformation is B = inverse(bind shape) ∘
// inverse(inverse bind matrix): the joint's world transformation when the skin was bound,
// carried back into the mesh's own coordinates (the bind shape is its rigid part: the import
// drops its scale; the extended import applies a bind shape that is not rigid to the mesh
// itself, whose positions are then the bind-shape ones, and binds in their frame). inverse(B) therefore takes a position of the mesh as read into the joint's
// frame, bind shape included, and
//     deformed(v) = sum over the vertex's influences k of  w_k · W(j_k) ∘ inverse(B(j_k)) · v
// is COLLADA's skinning formula (sum of w · joint world · inverse bind · bind shape · v) with
// W the joint's world transformation in the drawn posture. Applying the bind shape matrix to v
// as well would count it twice.
#ifndef KEPMO_TOOL_POSE_H
#define KEPMO_TOOL_POSE_H

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KEPMOColladaParserSkin.h"

namespace kepmo_tool {

// The world transformation of every joint of a description in one posture, by joint index.
// `known` is 0 for a joint whose own placement was missing or whose world transformation is
// not finite, and then for all of its descendants.
struct JointWorlds {
  std::vector<KEPCDSTransformation> transforms;
  std::vector<unsigned char> known;
  bool Known(int joint) const {
    return joint >= 0 && static_cast<size_t>(joint) < known.size() && known[static_cast<size_t>(joint)];
  }
};

// Composes each joint's placement (relative to its parent) with the parent's world
// transformation. The host makes a joint after its parent, so a parent's index is below its
// child's and one pass in index order composes every chain. placementOf(j, joint, local)
// gives joint j's placement, or false when it has none.
template <class PlacementOf>
JointWorlds ComposeJointWorlds(const KEPMOSkeletonDescription& description, PlacementOf placementOf) {
  const int n = description.GetNbJoints();
  JointWorlds worlds;
  worlds.transforms.resize(static_cast<size_t>(n));
  worlds.known.assign(static_cast<size_t>(n), 0);
  for (int j = 0; j < n; ++j) {
    const KEPMOSkeletonJointDescription* joint = description.GetJoint(j);
    KEPCDSTransformation local;
    if (!joint || !placementOf(j, *joint, local)) continue;
    const size_t i = static_cast<size_t>(j);
    if (const KEPMOSkeletonJointDescription* parent = joint->GetParent()) {
      const int p = parent->GetIndex();
      if (p < 0 || p >= j || !worlds.known[static_cast<size_t>(p)]) continue;
      worlds.transforms[i] = worlds.transforms[static_cast<size_t>(p)] * local;
    } else {
      worlds.transforms[i] = local;
    }
    worlds.known[i] = IsFinite(worlds.transforms[i]) ? 1 : 0;
  }
  return worlds;
}

// Frame `frame` of a motion of `description`.
JointWorlds MotionJointWorlds(const KEPMOSkeletonDescription& description, const KEPMOBasicMotion& motion,
                              int frame);
// The rest posture of the description's joints.
JointWorlds RestJointWorlds(const KEPMOSkeletonDescription& description);
// The absolute transformations of a posed skeleton of `description` (a skin's bind pose).
JointWorlds SkeletonJointWorlds(const KEPMOSkeletonDescription& description, KEPMOSkeleton& skeleton);

// p transformed: M·p + t.
KEPCDS3Vector Apply(const KEPCDSTransformation& t, const KEPCDS3Vector& p);

// Linear blend skinning of one mesh by one skin layer and its bind-pose skeleton.
//
// A vertex takes its influences from the layer's SetWeights call for it (the last one, should a
// vertex have received several). Weights are used as they were read: neither normalised nor
// capped, so weights that do not add up to 1 show as a mesh pulled towards the origin.
class SkinDeformer {
 public:
  // `vertices`: the mesh's vertex count (vertex numbers from 1, as the layer's).
  SkinDeformer(const KEPPolySurfaceVertexSkinLayer& layer, const JointWorlds& bindPose, int vertices);

  // The position of every vertex in `posture` (vertex v at index v - 1), from the mesh's
  // positions as read (`positions`, same indexing). `placed[i]` is 0 where vertex i + 1 has no
  // influence, an influence names a joint that has no finite world transformation in the bind
  // pose or in the posture, or the result is not finite; its position is then left at zero.
  void Deform(const JointWorlds& posture, const std::vector<KEPCDS3Vector>& positions,
              std::vector<KEPCDS3Vector>& deformed, std::vector<unsigned char>& placed) const;
  // The same for the listed vertices only (0-based): deformed[i] and placed[i] are those of
  // vertex vertices[i].
  void DeformVertices(const JointWorlds& posture, const std::vector<KEPCDS3Vector>& positions,
                      const std::vector<int>& vertices, std::vector<KEPCDS3Vector>& deformed,
                      std::vector<unsigned char>& placed) const;
  // Whether vertices a and b (0-based) have the same influences, in the same order.
  bool SameInfluences(int a, int b) const;

  // Vertices without any influence (no SetWeights call, or a call with none).
  int UnweightedVertices() const { return m_unweighted; }
  // Weighted vertices whose weights add up to something other than 1 (by more than 1e-3).
  int UnnormalisedVertices() const { return m_unnormalised; }

 private:
  struct Influence {
    int joint;
    double weight;
  };
  // W ∘ inverse(B) of every joint that has both, and which joints do.
  void Skinning(const JointWorlds& posture, std::vector<KEPCDSTransformation>& skinning,
                std::vector<unsigned char>& usable) const;
  // Vertex v (0-based) at p; false when it has no place (see Deform).
  bool DeformOne(const std::vector<KEPCDSTransformation>& skinning, const std::vector<unsigned char>& usable,
                 size_t v, const KEPCDS3Vector& p, KEPCDS3Vector& out) const;
  std::vector<size_t> m_first;  // vertex i's influences: m_influences[m_first[i] .. m_first[i + 1])
  std::vector<Influence> m_influences;
  std::vector<KEPCDSTransformation> m_inverseBind;  // by joint index
  std::vector<unsigned char> m_bindKnown;
  int m_unweighted = 0;
  int m_unnormalised = 0;
};

// The mesh of a body as the import makes it (one face whose surface is a mesh); null for no
// body or a body of another shape.
KEPIPolyMesh* MeshOfBody(KEPPolyBody* body);

// A mesh's vertices as read (vertex v at v - 1) into `positions` and its triangles' corners (3
// per triangle, 0-based vertices, in the mesh's order) into `corners`; a triangle with a corner
// that names no vertex of the mesh is left out.
void ReadMeshCorners(const KEPIPolyMesh& mesh, std::vector<KEPCDS3Vector>& positions, std::vector<int>& corners);

// The deformer of entry `s` of a skin container whose mesh has `vertices` vertices; null when the
// entry has no skin layer or no bind-pose skeleton of `description`.
std::unique_ptr<SkinDeformer> EntryDeformer(KEPMOColladaParserSkin& skins, int s,
                                            const KEPMOSkeletonDescription& description, int vertices);

// One entry of a skin container that has a mesh, as triangle corners: the mesh's vertices as
// read, which vertex each corner of each triangle is, and what it takes to deform them.
//
// With texture coordinates the import makes one mesh vertex per triangle corner, all those of
// one COLLADA position at the same place with the same weights: such vertices are deformed
// once (`distinct` holds one of each kind), so that placing the corners costs about one
// deformation per position, not per corner.
struct SkinCorners {
  std::string id;
  std::string texture;
  std::vector<KEPCDS3Vector> positions;  // vertex v at v - 1
  std::vector<int> corners;              // 3 per triangle, 0-based vertices, in the mesh's order
  std::vector<int> distinct;             // 0-based vertices that stand for all alike
  std::vector<int> slotOfCorner;         // corner i is placed where distinct[slotOfCorner[i]] is
  // Null unless the entry has a skin layer and a bind-pose skeleton of the description.
  std::unique_ptr<SkinDeformer> deformer;

  int Triangles() const { return static_cast<int>(corners.size() / 3); }
  // Every corner's position: deformed in `posture` when the entry is skinned, as read
  // otherwise. `placed[i]` is 0 where corner i's vertex has no place (see Deform).
  void Place(const JointWorlds& posture, std::vector<KEPCDS3Vector>& out, std::vector<unsigned char>& placed) const;

 private:
  mutable std::vector<KEPCDS3Vector> m_atSlot;  // scratch of Place, reused across postures
  mutable std::vector<unsigned char> m_placedSlot;
};

// The entries of `skins` (null for none) that have a mesh, in entry order. A triangle whose
// corners name a vertex the mesh does not have is left out.
std::vector<SkinCorners> ReadSkinCorners(KEPMOColladaParserSkin* skins, const KEPMOSkeletonDescription& description);

}  // namespace kepmo_tool

#endif
