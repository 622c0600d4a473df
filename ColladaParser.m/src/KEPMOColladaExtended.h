// The extended import: what the common exporters (Blender, Maya, 3ds Max, Assimp) write, read
// into the same host objects as the default import. A document is first resolved into a small
// model of its own (the visual scene's nodes with their transformation steps, the joints chosen
// among them, the controller instances), and the sections are read against that model:
//
//   KEPMOColladaExtended.cpp            the COLLADA step of the extended mode (section order)
//   KEPMOColladaExtended_Scene.cpp      nodes, transformation steps, joints, the skeleton, the
//                                       rigid placements of joints for any values of the steps
//   KEPMOColladaExtended_Animation.cpp  channels, sampling, the motion
//   KEPMOColladaExtended_Geometry.cpp   primitives, triangulation, the bodies
//   KEPMOColladaExtended_Skins.cpp      skin controllers, weights, bind-pose skeletons
//
// The default import never reaches any of it. None of it is published.
#ifndef KEPMO_COLLADA_EXTENDED_H
#define KEPMO_COLLADA_EXTENDED_H

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

namespace kepmo {
namespace detail {

// ---- Transformation steps ---------------------------------------------------------------

// One transformation element of a node, as COLLADA 1.4.1 defines it.
enum class StepKind : unsigned char { Matrix, Translate, Rotate, Scale, Lookat, Skew };

struct TransformStep {
  StepKind kind = StepKind::Matrix;
  // The numbers as the document lists them: matrix 16 (row-major), translate 3, rotate 4 (axis,
  // then the angle in degrees), scale 3, lookat 9 (eye, interest, up), skew 7 (angle in
  // degrees, rotation axis, translation axis).
  double values[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::string sid;
};

// How many numbers a step of that kind holds.
int StepValueCount(StepKind kind);
// The element name of a kind ("matrix", "translate", ...), and the kind of an element name
// (false for an element that is not a transformation step).
const char* StepElementName(StepKind kind);
bool StepKindOfElement(const char* name, StepKind& kind);
// The 4x4 matrix of one step.
KEPMO4x4Matrix StepMatrix(const TransformStep& step);
// The product of steps in document order (the first step outermost): a node's local transform.
KEPMO4x4Matrix StepsMatrix(const TransformStep* steps, int count);

// ---- Arrays -------------------------------------------------------------------------------

// How many of an array's `held` values are read: its `count` when it holds at least that many
// (a hand-edited document with one joint name or number too many), else all of them, so that
// an array that holds fewer than its count still fails where its reader checks. With more than
// the count the first `count` are read, and a console line says so unless `quiet`. False when
// the count attribute is present but is not a non-negative integer.
bool ArrayValuesRead(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& array, long long held, bool quiet,
                     long long& values);

// The length of the text that holds its first `tokens` white-space separated tokens (the whole
// text when it holds fewer).
size_t LeadingTokensLength(const char* text, size_t length, long long tokens);

// ---- Rigid parts ------------------------------------------------------------------------

// A 3x3 matrix, row-major.
struct Matrix3 {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double operator()(int r, int c) const { return m[3 * r + c]; }
  double& operator()(int r, int c) { return m[3 * r + c]; }
};

// The rotation of a linear map: its orthonormal (polar) factor R with det R = +1, and the rest
// K = R^T A, so that A = R K. A map whose columns are orthonormal up to a common scale gives R
// as its columns divided by their lengths (exactly what KEPMO4x4Matrix::Split gives), others the
// polar factor. A map with a negative determinant gives the rotation of -A (K then holds the
// mirror). A map without a direction (a zero column, not finite) gives the identity rotation and
// K = A. `identityRest` tells whether K is the identity within rounding (then K is exactly it).
void RotationPart(const Matrix3& a, Matrix3& rotation, Matrix3& rest, bool& identityRest);

// ---- The scene model ----------------------------------------------------------------------

// A node of the visual scene. Nodes are kept in document pre-order, so a parent comes before
// its children.
struct SceneNode {
  KEPIDOMNode_var element;
  int parent = -1;  // index of the parent node, -1 at the top of the scene
  int depth = 1;    // 1 at the top
  std::string id, sid, name;
  // The name its joint takes in the skeleton description (NameJoints).
  std::string jointName;
  // In a copy made by instance_node: the instancing path ("A.B" for a node that B instances in
  // a copy that A instances), and the first node of its id, whose steps it shares (-1 if none).
  std::string prefix;
  int stepOwner = -1;
  bool typeJoint = false;   // type="JOINT"
  int firstStep = 0;        // its transformation steps, in document order, in the model's steps
  int stepCount = 0;
  bool animated = false;    // a channel of the document targets it
  bool skinJoint = false;   // a skin controller names it, or a controller instance's skeleton
  bool joint = false;       // chosen as a joint
  int jointIndex = -1;      // its joint in the skeleton description, when it has one
  // Its own matrix times that of its non-joint ancestors up to (not including) the nearest
  // joint ancestor: the transform that takes it to the frame of that joint (or of the world).
  bool dynamic = false;     // that product changes with the animation
};

// An instance_controller of the scene: the controller it names (without "#") and the nodes its
// skeleton elements point to.
struct ControllerInstance {
  int node = -1;
  std::string controller;
  std::vector<int> skeletonRoots;
};

}  // namespace detail
}  // namespace kepmo

// One document read in extended mode: the model and the section steps. The section files add
// their own members in their part below.
struct KEPMOColladaParser::ExtendedReading {
  ExtendedReading(KEPMOColladaParser& reader, const KEPIDOMNode_var& colladaElement, const KEPUnicodeString& id)
      : parser(reader),
        xml(reader.m_xml),
        allocator(reader.m_factory->GetAllocator()),
        collada(colladaElement),
        fileId(id) {}
  ExtendedReading(const ExtendedReading&) = delete;
  ExtendedReading& operator=(const ExtendedReading&) = delete;

  unsigned char Fail(kepmo::detail::Failure point) { return kepmo::detail::Fail(xml, point); }

  KEPMOColladaParser& parser;
  KEPMOXMLParserUtils& xml;
  KEPMemAllocator& allocator;
  const KEPIDOMNode_var collada;
  const KEPUnicodeString& fileId;

  // ---- Scene (KEPMOColladaExtended_Scene.cpp) ----------------------------------------------
  // Reads the visual scene into the model, chooses the joints and builds (or, for a later
  // document, matches) the skeleton description. Also reads the frame rate the document
  // records, as the default import does.
  unsigned char ReadScene();
  // The local placement of every joint of the skeleton description, in index order, when the
  // model's steps hold `stepValues` (one entry per entry of `steps`; `steps` itself for the rest
  // pose). Rigid: the rotation of each joint is the rotation part of its world transform, and
  // the translations carry the scale of the ancestors, so that each joint's world position is
  // the document's. A joint this document has no node for keeps its rest placement. Linear in
  // the nodes; the nodes that are not dynamic are taken from the rest pose.
  void JointPlacements(const std::vector<kepmo::detail::TransformStep>& stepValues,
                       std::vector<KEPCDSTransformation>& placements);
  // The node of a skin's joint name: a sid looked for among the nodes under the skeleton roots
  // first (roots themselves included, in the order of the roots), then among all nodes, then an
  // id, then a name. -1 when nothing matches. The same before and after the joints are chosen.
  // The roots are gone through once per list (the scope of the names): again whenever a call
  // passes another vector, or after ScopeJointNames (for a vector refilled with other roots).
  int ResolveJointName(const std::string& name, const std::vector<int>& skeletonRoots);
  void ScopeJointNames(const std::vector<int>& skeletonRoots);
  const std::vector<int>* scopeRoots = nullptr;
  std::vector<int> rootRank;     // per node: the position of the first root above it (or it), or -1
  std::vector<int> rankedNodes;  // the nodes given a rank
  std::unordered_map<std::string, int> scopedNames;  // the sids resolved in the scope
  // The node with that id (the first one in document order), or -1.
  int NodeById(const std::string& id) const;

  std::vector<kepmo::detail::SceneNode> nodes;
  std::vector<kepmo::detail::TransformStep> steps;
  std::unordered_map<std::string, int> nodeById;
  std::vector<kepmo::detail::ControllerInstance> controllerInstances;
  // The node of each joint of the description (-1 for a joint this document has no node for,
  // and for the scene root that holds several top-level joints).
  std::vector<int> nodeOfJoint;
  bool frameRateRecorded = false;  // the document records a frame rate (MAX3D frame_rate)

  // The scene step's own work (KEPMOColladaExtended_Scene.cpp).
  unsigned char ReadNodes(const KEPIDOMNode_var& scene);
  void IndexNodeElements(std::unordered_map<std::string, KEPIDOMNode_var>& byId);
  std::string BaseName(int node) const;
  void ComputeSubtreeEnds();
  void LeaveOutCopies();
  bool SameSubtree(int existing, int copy);
  // Fails (2010) when a joint has more than kMaxNodeDepth joints above it, itself included.
  unsigned char CheckJointDepth();
  void MarkAnimatedNodes();
  void MarkSkinJoints();
  void ChooseJoints();
  // Names the joints (every node when `allNodes`): its id; without one its sid, else its name,
  // else "node" and its place in the scene's pre-order (from 1); a name taken before gets the
  // first free suffix "-2", "-3", ...
  void NameJoints(bool allNodes);
  unsigned char BuildSkeleton(const std::string& sceneId);
  void MatchSkeleton();
  void MarkDynamicNodes();
  KEPMO4x4Matrix Chain(int node, const std::vector<kepmo::detail::TransformStep>& stepValues,
                       const std::vector<KEPMO4x4Matrix>& chains) const;
  // One joint's rigid placement from the chain of its node, `parentRest` the remainder its parent
  // joint leaves (null: none): the rotation part of the chain and the translation, both taken
  // through that remainder, and the joint's own remainder for its children (`identity` when it
  // is the identity).
  void PlaceJoint(const KEPMO4x4Matrix& chain, const kepmo::detail::Matrix3* parentRest,
                  KEPCDSTransformation& placement, kepmo::detail::Matrix3& rest, bool& identity);
  // Whether the rest pose's placements and the chains of the nodes they come from are finite
  // wherever the document's own numbers are (false with a message naming the first node that
  // is not).
  unsigned char CheckRestFinite(const std::vector<KEPCDSTransformation>& placements);
  // Per node: its steps and those of all its ancestors hold only finite numbers.
  std::vector<unsigned char> finiteSteps;
  // Per node: its chain is used by a joint's placement (it is a joint, or a plain node above
  // one up to the nearest joint).
  std::vector<unsigned char> placesJoint;
  // Per node: the slot of its chain in restChain and frameChain (-1 for a chain no joint takes).
  std::vector<int> chainSlot;

  std::vector<int> firstChild, lastChild, nextSibling;  // the model's tree, by node index
  std::vector<int> subtreeEnd;  // a node's subtree is the nodes from it up to (not including) this
  std::unordered_map<std::string, std::vector<int>> nodesBySid;  // in pre-order
  std::unordered_map<std::string, int> nodeByName;               // the first of each name
  std::vector<std::pair<size_t, std::string>> instanceSkeletonIds;  // (instance, skeleton id)
  // Caches of JointPlacements: the rest pose's chains, a frame's (both by chainSlot), and each
  // joint's remainder (the scale its children's translations take).
  std::vector<KEPMO4x4Matrix> restChain;
  bool restChainReady = false;
  std::vector<KEPMO4x4Matrix> frameChain;
  std::vector<kepmo::detail::Matrix3> rests;
  std::vector<unsigned char> restIsIdentity;

  // ---- Animations (KEPMOColladaExtended_Animation.cpp) -------------------------------------
  // Every channel of every animation (at any depth) into one motion, registered under the
  // document's file identifier; the frame rate when the document records none.
  unsigned char ReadAnimations();
  // What the animation reading keeps while it runs (defined in its file): the sources and
  // samplers of the animations by id, one channel's curve and the values it drives, and the
  // channels read so far.
  struct AnimationIds;
  struct AnimationChannel;
  struct AnimationChannels;
  // The keys of one sampler, read once for all the channels that name it (per value width).
  struct KeySet;
  // The channels of a motion prepared for its frames (KEPMOColladaExtended_Animation.cpp).
  struct MotionPlan;
  // The frames a motion is made of: one per key of key sets that share their times
  // (`sharedKeys`), else `count` frames at `rate` per second from `first` to `last`.
  struct FrameSpan {
    bool sharedKeys = false;
    double first = 0.0, last = 0.0, rate = 30.0;
    int count = 0;
  };
  // The sampler a channel names, its key sources read (once per sampler and width: a channel
  // naming a sampler read before shares its keys); `keys` stays null for a sampler without keys
  // (the channel is skipped with a console line).
  unsigned char ReadSampler(const AnimationIds& ids, const KEPIDOMNode_var& sampler, const std::string& target,
                            bool matrix, int width, AnimationChannels& channels, const KeySet*& keys);
  // Prepares the channels `subset` (indices into the channels read) for sampling: the key sets
  // they read, the steps they drive (of two channels on the same values, the later one), the
  // nodes whose chains move with them and the joints that move.
  void PlanMotion(const AnimationChannels& channels, const std::vector<size_t>& subset, MotionPlan& plan);
  // The work of a plan over `frames` frames, and the resample limit's check of it.
  unsigned char CheckResampleLimit(const MotionPlan& plan, const FrameSpan& span);
  // The frames of a plan over a span into the motion, through the working skeleton.
  unsigned char SampleMotion(MotionPlan& plan, const FrameSpan& span, KEPMOBasicMotion& motion,
                             KEPMOSkeleton& skeleton);
  // One channel: its target resolved against the model (a target that names nothing that
  // moves a joint is skipped with a console line), its sampler and key sources read.
  unsigned char ReadChannel(const AnimationIds& ids, const KEPIDOMNode_var& channel,
                            const std::vector<unsigned char>& movesJoint, AnimationChannels& channels);
  // The source `reference` names, as `count` entries of `width` numbers each: width is `wide`
  // when the accessor's stride has room for it, else `narrow` (which it must have room for).
  unsigned char ReadKeySource(const AnimationIds& ids, const std::string& reference, int narrow, int wide,
                              int& count, int& width, std::optional<kepmo::detail::Scratch<double>>& values);
  // The interpolation of each of the keys from a Name_array source.
  unsigned char ReadKeyInterpolations(const AnimationIds& ids, const std::string& reference, KeySet& keys);
  // The motion of the channels: one frame per key when all share their key times, else
  // sampled; registered with the frame rate.
  unsigned char BuildMotion(AnimationChannels& channels);
  // The motion of the channels `subset` (indices into the channels read, in document order; the
  // steps they do not drive keep the document's values) over a span: planned, checked against
  // the resample limit, counted against the memory limit and sampled; not registered.
  unsigned char MakeMotion(const AnimationChannels& channels, const std::vector<size_t>& subset,
                           const FrameSpan& span, KEPMOBasicMotion*& motion);
  // Every animation_clip of library_animation_clips as a motion of its own, registered under
  // the document's file identifier: the channels of the animations it instantiates (nested
  // animations included) over its start to end. `animations` are the document's animations
  // in reading order and `channelRanges` the channels each of them read, by index in `channels`.
  unsigned char ReadClips(const std::vector<KEPIDOMNode_var>& animations,
                          const std::vector<std::pair<size_t, size_t>>& channelRanges,
                          const AnimationChannels& channels);
  // A document that leaves no motion: Parse adds the rest posture, counted here.
  unsigned char CountRestMotion();

  // ---- Geometries (KEPMOColladaExtended_Geometry.cpp) --------------------------------------
  // Every geometry into the skin container under its id.
  unsigned char ReadGeometries();
  // One geometry's mesh, stored in the document's skin container under entryId (the geometry's
  // id, or a controller's for a second controller over the same geometry).
  unsigned char BuildGeometry(const KEPIDOMNode_var& geometry, const KEPUnicodeString& entryId);
  // One mesh's reading: its sources, primitives, triangles and body (KEPMOColladaExtended_Geometry.cpp).
  struct MeshBuild;

  // ---- Controllers (KEPMOColladaExtended_Skins.cpp) ----------------------------------------
  // Every skin controller into the skin container: its layer and bind-pose skeleton.
  unsigned char ReadControllers();
  // One skin: the bind shape, the joints, the inverse bind matrices, the weights, the layer and
  // the bind-pose skeleton, stored under entryId. `skeletonRoots` are the skeleton roots of the
  // controller instances that name the skin's controller.
  struct ControllerReading;
  // A skin none of whose joints names a joint of the scene is skipped with a console line (its
  // entry keeps the mesh without a layer).
  unsigned char ReadSkin(const KEPIDOMNode_var& skin, const std::string& controllerId, const KEPUnicodeString& entryId,
                         const std::vector<int>& skeletonRoots, KEPMOColladaParserSkin& container);
};

#endif
