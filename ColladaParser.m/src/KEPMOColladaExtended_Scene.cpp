// Extended import: the visual scene's nodes, their transformation steps, the joints chosen
// among them, the skeleton description, and the rigid placements of the joints.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../../HostInterfaces/KEPTextScan.h"
#include "KEPMOColladaExtended.h"

using namespace kepmo::detail;

namespace {

bool IsElement(const KEPIDOMNode_var& node, const char* name) {
  return !node.IsNull() && node->GetNodeType() == KEP_DOM_ELEMENT_NODE && node->GetNodeName() == name;
}

std::string Attribute(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node, const char* name) {
  KEPUnicodeString value;
  xml.GetNodeAttribute(node, name, value);
  return value.Std();
}

// A URI fragment ("#id") as the id it names; other URIs (another document) name nothing here.
std::string Fragment(const std::string& uri) {
  if (uri.empty() || uri[0] != '#') return std::string();
  return uri.substr(1);
}

// The white-space separated tokens of a text.
void Tokens(const char* text, size_t length, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < length) {
    while (i < length && KEPTextScan::IsXmlSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < length && !KEPTextScan::IsXmlSpace(text[i])) ++i;
    if (i > begin) out.emplace_back(text + begin, i - begin);
  }
}

std::string TrimmedText(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node) {
  KEPUnicodeString text;
  xml.GetNodeText(node, text);
  text.Strip(3);
  return text.Std();
}

// The element children of a node, in document order.
template <class Visit>
void ForEachElement(const KEPIDOMNode_var& node, Visit visit) {
  KEPIDOMNodeList_var children = node.IsNull() ? KEPIDOMNodeList_var() : node->GetChildNodes();
  const int count = children.IsNull() ? 0 : children->GetLength();
  for (int i = 0; i < count; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    if (!child.IsNull() && child->GetNodeType() == KEP_DOM_ELEMENT_NODE) visit(child);
  }
}

Matrix3 Linear(const KEPMO4x4Matrix& m) {
  Matrix3 a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = m(r, c);
  return a;
}

Matrix3 Times(const Matrix3& a, const Matrix3& b) {
  Matrix3 p;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
  return p;
}

}  // namespace

// ---- Transformation steps of one node ---------------------------------------------------

namespace {

// The steps of a node element, in document order. Gives the failure point of a step that does
// not read, or nothing.
bool ReadSteps(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& element, std::vector<TransformStep>& out,
               Failure& failure) {
  bool ok = true;
  ForEachElement(element, [&](const KEPIDOMNode_var& child) {
    if (!ok) return;
    StepKind kind;
    const KEPUnicodeString name = child->GetNodeName();
    if (!StepKindOfElement(name.ConvertToChar(), kind)) return;
    TransformStep step;
    step.kind = kind;
    NodeText text;
    text.Read(xml, child);
    const int wanted = StepValueCount(kind);
    int found = 0;
    double values[16];
    if (!KEPMOXMLParserUtils::ParseDoubleArray(text.Data(), text.Length(), values, 16, found)) {
      failure = Failure::ExtendedStepNotNumbers;
      ok = false;
      return;
    }
    if (found != wanted) {
      failure = Failure::ExtendedStepCount;
      ok = false;
      return;
    }
    for (int i = 0; i < wanted; ++i) step.values[i] = values[i];
    step.sid = Attribute(xml, child, "sid");
    out.push_back(std::move(step));
  });
  return ok;
}

bool SameSteps(const TransformStep* a, int aCount, const TransformStep* b, int bCount) {
  if (aCount != bCount) return false;
  for (int i = 0; i < bCount; ++i) {
    if (a[i].kind != b[i].kind || a[i].sid != b[i].sid) return false;
    for (int v = 0; v < StepValueCount(b[i].kind); ++v)
      if (!(a[i].values[v] == b[i].values[v])) return false;
  }
  return true;
}

}  // namespace

// ---- Scene ------------------------------------------------------------------------------

namespace {

// What the scene walk keeps of a document beyond the nodes: the controllers' joint names.
struct SkinJointNames {
  std::string controller;
  bool idrefs = false;  // IDREF_array (ids) rather than Name_array (sids)
  std::vector<std::string> names;
};

}  // namespace

unsigned char KEPMOColladaParser::ExtendedReading::ReadScene() {
  KEPIDOMNode_var library = xml.FindNode(collada, "library_visual_scenes", 0, 0, nullptr);
  // A document without a visual scene has no skeleton (its meshes are still read).
  if (library.IsNull()) return 1;

  // The scene the document instantiates, else the first one.
  KEPIDOMNode_var scene;
  std::string sceneId;
  {
    KEPIDOMNode_var sceneElement = xml.FindNode(collada, "scene", 0, 0, nullptr);
    KEPIDOMNode_var instance =
        sceneElement.IsNull() ? sceneElement : xml.FindNode(sceneElement, "instance_visual_scene", 0, 0, nullptr);
    const std::string wanted = instance.IsNull() ? std::string() : Fragment(Attribute(xml, instance, "url"));
    ForEachElement(library, [&](const KEPIDOMNode_var& child) {
      if (!IsElement(child, "visual_scene")) return;
      const std::string id = Attribute(xml, child, "id");
      if (scene.IsNull() || (!wanted.empty() && id == wanted && sceneId != wanted)) {
        scene = child;
        sceneId = id;
      }
    });
  }
  if (scene.IsNull()) return 1;

  if (!ReadNodes(scene)) return Fail(Failure::ExtendedSceneNodes);
  MarkAnimatedNodes();
  MarkSkinJoints();
  ChooseJoints();
  if (!CheckJointDepth()) return Fail(Failure::ExtendedSceneNodes);

  if (!parser.m_skeletonDescription) {
    if (!BuildSkeleton(sceneId)) return Fail(Failure::ExtendedSkeletonFailed);
  } else {
    MatchSkeleton();
  }

  // Read after the hierarchy, as in the default import.
  bool recorded = false;
  if (!parser.ProcessNode_frame_rate(scene, fileId, recorded)) return Fail(Failure::ExtendedFrameRate);
  frameRateRecorded = recorded && parser.GetFrameRate(fileId) > 0.0f;
  return 1;
}

// Nodes in pre-order, without recursion: each level of the walk is an entry of its own stack.
// An instance_node is read as a copy of the node it names ("#id", in library_nodes or anywhere
// else in the document) at its place: the copy's nodes are nodes of the scene like the others,
// under the same depth limit. A node that instances one of its own ancestors (itself included)
// would never end: such an instance_node is not followed, with a console line.
unsigned char KEPMOColladaParser::ExtendedReading::ReadNodes(const KEPIDOMNode_var& scene) {
  struct Level {
    KEPIDOMNodeList_var children;
    int count = 0;
    int next = 0;
    int parent = -1;     // the node whose children these are
    std::string prefix;  // the instancing path of the nodes of this level (empty outside copies)
  };
  std::vector<Level> stack;
  // The ids of the nodes on the path from the scene down (a count per id), for the cycle guard.
  std::unordered_map<std::string, int> onPath;
  auto push = [&](const KEPIDOMNode_var& element, int parent, const std::string& prefix) {
    Level level;
    level.children = element->GetChildNodes();
    level.count = level.children.IsNull() ? 0 : level.children->GetLength();
    level.parent = parent;
    level.prefix = prefix;
    stack.push_back(std::move(level));
    if (parent >= 0 && !nodes[static_cast<size_t>(parent)].id.empty()) ++onPath[nodes[static_cast<size_t>(parent)].id];
  };
  push(scene, -1, std::string());
  std::vector<TransformStep> nodeSteps;
  bool nodeElementsIndexed = false;
  std::unordered_map<std::string, KEPIDOMNode_var> nodeElementById;  // every node of the document
  int instanced = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.count) {
      if (level.parent >= 0 && !nodes[static_cast<size_t>(level.parent)].id.empty())
        --onPath[nodes[static_cast<size_t>(level.parent)].id];
      stack.pop_back();
      continue;
    }
    KEPIDOMNode_var child = level.children->Item(level.next++);
    const int parent = level.parent;
    std::string prefix = level.prefix;
    if (IsElement(child, "instance_controller") && parent >= 0) {
      ControllerInstance instance;
      instance.node = parent;
      instance.controller = Fragment(Attribute(xml, child, "url"));
      ForEachElement(child, [&](const KEPIDOMNode_var& skeleton) {
        if (IsElement(skeleton, "skeleton")) instanceSkeletonIds.emplace_back(controllerInstances.size(), Fragment(TrimmedText(xml, skeleton)));
      });
      controllerInstances.push_back(std::move(instance));
      continue;
    }
    if (IsElement(child, "instance_node") && parent >= 0) {
      const std::string url = Attribute(xml, child, "url");
      const std::string target = Fragment(url);
      if (!nodeElementsIndexed) {
        nodeElementsIndexed = true;
        IndexNodeElements(nodeElementById);
      }
      const auto found = target.empty() ? nodeElementById.end() : nodeElementById.find(target);
      if (found == nodeElementById.end()) {
        ConsolePrintf("instance_node \"%s\" names no node of the document: skipped\n", url.c_str());
        continue;
      }
      const auto ancestor = onPath.find(target);
      if (ancestor != onPath.end() && ancestor->second > 0) {
        ConsolePrintf("instance_node \"%s\" instances an ancestor of its own: not followed\n", url.c_str());
        continue;
      }
      // The copy's joints are named after the nodes that instance them, from the top down.
      const SceneNode& holder = nodes[static_cast<size_t>(parent)];
      prefix = (holder.prefix.empty() ? std::string() : holder.prefix + ".") + BaseName(parent);
      child = found->second;
    } else if (!IsElement(child, "node")) {
      continue;
    }
    // Plain nodes may nest as deep as the document holds them: the walk keeps one entry per
    // level and nothing below recurses on them. Joints are counted after they are chosen.
    const int depth = static_cast<int>(stack.size());
    if (!prefix.empty() && ++instanced > kMaxInstancedNodes) return Fail(Failure::ExtendedTooManyInstancedNodes);

    nodeSteps.clear();
    Failure stepFailure = Failure::ExtendedStepCount;
    if (!ReadSteps(xml, child, nodeSteps, stepFailure)) {
      Fail(stepFailure);
      return Fail(Failure::ExtendedNodeSteps);
    }
    const std::string id = Attribute(xml, child, "id");
    int owner = -1;
    if (!id.empty()) {
      // Every copy of an instanced node holds the steps of the first node of its id, so that a
      // channel on that id drives every instance, as COLLADA means the instanced node to move.
      // (Blender's repeated subtrees are left out once the walk is done: LeaveOutCopies.)
      const auto taken = nodeById.find(id);
      if (taken != nodeById.end() && !prefix.empty()) {
        const SceneNode& first = nodes[static_cast<size_t>(taken->second)];
        if (SameSteps(nodeSteps.data(), static_cast<int>(nodeSteps.size()), steps.data() + first.firstStep,
                      first.stepCount))
          owner = taken->second;
      }
    }
    SceneNode node;
    node.element = child;
    node.parent = parent;
    node.depth = depth;
    node.id = id;
    node.sid = Attribute(xml, child, "sid");
    node.name = Attribute(xml, child, "name");
    node.prefix = prefix;
    node.stepOwner = owner;
    node.typeJoint = Attribute(xml, child, "type") == "JOINT";
    if (owner >= 0) {
      node.firstStep = nodes[static_cast<size_t>(owner)].firstStep;
      node.stepCount = nodes[static_cast<size_t>(owner)].stepCount;
    } else {
      node.firstStep = static_cast<int>(steps.size());
      node.stepCount = static_cast<int>(nodeSteps.size());
      for (TransformStep& step : nodeSteps) steps.push_back(std::move(step));
    }
    const int index = static_cast<int>(nodes.size());
    nodes.push_back(std::move(node));
    firstChild.push_back(-1);
    lastChild.push_back(-1);
    nextSibling.push_back(-1);
    if (parent >= 0) {
      int& last = lastChild[static_cast<size_t>(parent)];
      if (last < 0) firstChild[static_cast<size_t>(parent)] = index;
      else nextSibling[static_cast<size_t>(last)] = index;
      last = index;
    }
    if (!id.empty()) nodeById.emplace(id, index);
    push(child, index, prefix);
  }

  ComputeSubtreeEnds();
  LeaveOutCopies();
  ComputeSubtreeEnds();
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    const SceneNode& node = nodes[static_cast<size_t>(n)];
    if (!node.sid.empty()) nodesBySid[node.sid].push_back(n);
    if (!node.name.empty()) nodeByName.emplace(node.name, n);
  }
  for (const auto& skeleton : instanceSkeletonIds) {
    const int root = NodeById(skeleton.second);
    if (root >= 0) controllerInstances[skeleton.first].skeletonRoots.push_back(root);
  }
  return 1;
}

// Every node element of the document with an id (the first of each id in document order), in
// library_nodes, the visual scenes or anywhere else, without recursion.
void KEPMOColladaParser::ExtendedReading::IndexNodeElements(std::unordered_map<std::string, KEPIDOMNode_var>& byId) {
  std::vector<KEPIDOMNode_var> pending{collada};
  while (!pending.empty()) {
    KEPIDOMNode_var element = pending.back();
    pending.pop_back();
    // Children pushed in reverse, so that they are visited in document order.
    const size_t mark = pending.size();
    ForEachElement(element, [&](const KEPIDOMNode_var& child) { pending.push_back(child); });
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    if (IsElement(element, "node")) {
      const std::string id = Attribute(xml, element, "id");
      if (!id.empty()) byId.emplace(id, element);
    }
  }
}

// A node's own part of a joint name: its id, else its sid, else its name, else its place.
std::string KEPMOColladaParser::ExtendedReading::BaseName(int n) const {
  const SceneNode& node = nodes[static_cast<size_t>(n)];
  return !node.id.empty()     ? node.id
         : !node.sid.empty()  ? node.sid
         : !node.name.empty() ? node.name
                              : "node" + std::to_string(n + 1);
}

// Subtree extents (pre-order: a node's subtree is the run of nodes after it that are deeper).
void KEPMOColladaParser::ExtendedReading::ComputeSubtreeEnds() {
  subtreeEnd.assign(nodes.size(), 0);
  std::vector<int> open;
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    while (!open.empty() && nodes[static_cast<size_t>(open.back())].depth >= nodes[static_cast<size_t>(n)].depth) {
      subtreeEnd[static_cast<size_t>(open.back())] = n;
      open.pop_back();
    }
    open.push_back(n);
  }
  for (int n : open) subtreeEnd[static_cast<size_t>(n)] = static_cast<int>(nodes.size());
}

namespace {

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

uint64_t TextHash(const std::string& text) { return static_cast<uint64_t>(std::hash<std::string>()(text)); }

// A node's own part of its subtree's hash: what SameNode compares.
uint64_t NodeHash(const SceneNode& node, const TransformStep* steps) {
  uint64_t h = Mix(Mix(Mix(TextHash(node.id), TextHash(node.sid)), node.typeJoint ? 1u : 0u),
                   static_cast<uint64_t>(node.stepCount));
  for (int i = 0; i < node.stepCount; ++i) {
    const TransformStep& step = steps[node.firstStep + i];
    h = Mix(Mix(h, static_cast<uint64_t>(step.kind)), TextHash(step.sid));
    for (int v = 0; v < StepValueCount(step.kind); ++v) {
      // Equal values hash alike (0 and -0 included; a NaN equals nothing anyway).
      const double value = step.values[v] == 0.0 ? 0.0 : step.values[v];
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      h = Mix(h, bits);
    }
  }
  return h;
}

}  // namespace

// Blender writes an armature's whole subtree a second time, ids and all, when a skinned mesh is
// not parented to it: a node whose id an earlier node has, and whose subtree repeats that
// node's (the same transformation steps, sid and type, and children that repeat the earlier
// node's children in order, ids included, down the whole subtree), says nothing new and is
// left out with its subtree. Each subtree is hashed once (bottom up, from its children's
// hashes); only subtrees of equal hashes are compared, and a subtree left out is not looked
// into again, so the work is linear in the nodes.
void KEPMOColladaParser::ExtendedReading::LeaveOutCopies() {
  const size_t count = nodes.size();
  if (count == 0) return;
  std::vector<uint64_t> hash(count);
  for (size_t n = count; n-- > 0;) {
    uint64_t h = NodeHash(nodes[n], steps.data());
    for (int c = firstChild[n]; c >= 0; c = nextSibling[static_cast<size_t>(c)]) h = Mix(h, hash[static_cast<size_t>(c)]);
    hash[n] = Mix(h, 0x5bd1e995u);
  }
  std::vector<unsigned char> kept(count, 1);
  bool any = false;
  for (size_t n = 0; n < count;) {
    const SceneNode& node = nodes[n];
    const int first = node.id.empty() || !node.prefix.empty() ? -1 : NodeById(node.id);
    // (Neither the node nor the one of its id is an instanced copy: a node that an earlier
    // instance_node copied is the original, not a repetition.)
    if (first >= 0 && static_cast<size_t>(first) != n && nodes[static_cast<size_t>(first)].prefix.empty() &&
        hash[static_cast<size_t>(first)] == hash[n] && SameSubtree(first, static_cast<int>(n))) {
      ConsolePrintf("Skipping node %s: a copy of the node of the same id\n", node.id.c_str());
      for (size_t d = n; d < static_cast<size_t>(subtreeEnd[n]); ++d) kept[d] = 0;
      n = static_cast<size_t>(subtreeEnd[n]);
      any = true;
      continue;
    }
    ++n;
  }
  if (!any) return;

  // The model without the copies: nodes, steps and tree renumbered, the controller instances
  // of the copies dropped with them.
  std::vector<int> renumbered(count, -1);
  std::vector<SceneNode> keptNodes;
  std::vector<TransformStep> keptSteps;
  for (size_t n = 0; n < count; ++n) {
    if (!kept[n]) continue;
    renumbered[n] = static_cast<int>(keptNodes.size());
    SceneNode node = std::move(nodes[n]);
    if (node.parent >= 0) node.parent = renumbered[static_cast<size_t>(node.parent)];
    if (node.stepOwner >= 0) {
      // The steps of the first node of its id, which comes before it and is never a copy.
      node.stepOwner = renumbered[static_cast<size_t>(node.stepOwner)];
      node.firstStep = keptNodes[static_cast<size_t>(node.stepOwner)].firstStep;
    } else {
      const int firstStep = node.firstStep;
      node.firstStep = static_cast<int>(keptSteps.size());
      for (int i = 0; i < node.stepCount; ++i) keptSteps.push_back(std::move(steps[static_cast<size_t>(firstStep + i)]));
    }
    keptNodes.push_back(std::move(node));
  }
  nodes = std::move(keptNodes);
  steps = std::move(keptSteps);
  firstChild.assign(nodes.size(), -1);
  lastChild.assign(nodes.size(), -1);
  nextSibling.assign(nodes.size(), -1);
  nodeById.clear();
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    const int parent = nodes[static_cast<size_t>(n)].parent;
    if (parent >= 0) {
      int& last = lastChild[static_cast<size_t>(parent)];
      if (last < 0) firstChild[static_cast<size_t>(parent)] = n;
      else nextSibling[static_cast<size_t>(last)] = n;
      last = n;
    }
    if (!nodes[static_cast<size_t>(n)].id.empty()) nodeById.emplace(nodes[static_cast<size_t>(n)].id, n);
  }
  std::vector<int> instanceRenumbered(controllerInstances.size(), -1);
  std::vector<ControllerInstance> keptInstances;
  for (size_t i = 0; i < controllerInstances.size(); ++i) {
    ControllerInstance& instance = controllerInstances[i];
    if (renumbered[static_cast<size_t>(instance.node)] < 0) continue;
    instance.node = renumbered[static_cast<size_t>(instance.node)];
    instanceRenumbered[i] = static_cast<int>(keptInstances.size());
    keptInstances.push_back(std::move(instance));
  }
  controllerInstances = std::move(keptInstances);
  std::vector<std::pair<size_t, std::string>> keptSkeletonIds;
  for (auto& skeleton : instanceSkeletonIds)
    if (instanceRenumbered[skeleton.first] >= 0)
      keptSkeletonIds.emplace_back(static_cast<size_t>(instanceRenumbered[skeleton.first]), std::move(skeleton.second));
  instanceSkeletonIds = std::move(keptSkeletonIds);
}

// Whether the subtree of node `copy` repeats that of node `existing`, node for node in
// pre-order (the top's id is the same by how it was found).
bool KEPMOColladaParser::ExtendedReading::SameSubtree(int existing, int copy) {
  const int size = subtreeEnd[static_cast<size_t>(existing)] - existing;
  if (subtreeEnd[static_cast<size_t>(copy)] - copy != size) return false;
  for (int i = 0; i < size; ++i) {
    ++parser.m_extendedWork.subtreeComparisons;
    const SceneNode& a = nodes[static_cast<size_t>(existing + i)];
    const SceneNode& b = nodes[static_cast<size_t>(copy + i)];
    // A subtree that holds instanced copies is its own, not a repetition.
    if (!a.prefix.empty() || !b.prefix.empty()) return false;
    if (i > 0 && (a.id != b.id || a.parent - existing != b.parent - copy)) return false;
    if (a.sid != b.sid || a.typeJoint != b.typeJoint) return false;
    if (!SameSteps(steps.data() + a.firstStep, a.stepCount, steps.data() + b.firstStep, b.stepCount)) return false;
  }
  return true;
}

// Every node that a channel of the document targets (the id part of the target).
void KEPMOColladaParser::ExtendedReading::MarkAnimatedNodes() {
  KEPIDOMNode_var library = xml.FindNode(collada, "library_animations", 0, 0, nullptr);
  if (library.IsNull()) return;
  std::vector<KEPIDOMNode_var> pending{library};
  while (!pending.empty()) {
    KEPIDOMNode_var element = pending.back();
    pending.pop_back();
    ForEachElement(element, [&](const KEPIDOMNode_var& child) {
      if (IsElement(child, "animation")) {
        pending.push_back(child);
      } else if (IsElement(child, "channel")) {
        const std::string target = Attribute(xml, child, "target");
        const size_t slash = target.find('/');
        const int node = NodeById(slash == std::string::npos ? target : target.substr(0, slash));
        if (node >= 0) nodes[static_cast<size_t>(node)].animated = true;
      }
    });
  }
  // The copies of an instanced node move with it (owners come first in pre-order).
  for (SceneNode& node : nodes)
    if (node.stepOwner >= 0 && nodes[static_cast<size_t>(node.stepOwner)].animated) node.animated = true;
}

// Every node that a skin controller names as a joint, and every skeleton root of a controller
// instance.
void KEPMOColladaParser::ExtendedReading::MarkSkinJoints() {
  for (const ControllerInstance& instance : controllerInstances)
    for (int root : instance.skeletonRoots) nodes[static_cast<size_t>(root)].skinJoint = true;

  KEPIDOMNode_var library = xml.FindNode(collada, "library_controllers", 0, 0, nullptr);
  if (library.IsNull()) return;
  std::vector<std::string> names;
  ForEachElement(library, [&](const KEPIDOMNode_var& controller) {
    if (!IsElement(controller, "controller")) return;
    KEPIDOMNode_var skin = xml.FindNode(controller, "skin", 0, 0, nullptr);
    if (skin.IsNull()) return;
    const std::string controllerId = Attribute(xml, controller, "id");
    KEPIDOMNode_var joints = xml.FindNode(skin, "joints", 0, 0, nullptr);
    if (joints.IsNull()) return;
    std::string sourceId;
    ForEachElement(joints, [&](const KEPIDOMNode_var& input) {
      if (IsElement(input, "input") && Attribute(xml, input, "semantic") == "JOINT")
        sourceId = Fragment(Attribute(xml, input, "source"));
    });
    if (sourceId.empty()) return;
    KEPIDOMNode_var nameArray, idrefArray;
    ForEachElement(skin, [&](const KEPIDOMNode_var& source) {
      if (!IsElement(source, "source") || Attribute(xml, source, "id") != sourceId) return;
      nameArray = xml.FindNode(source, "Name_array", 0, 0, nullptr);
      idrefArray = xml.FindNode(source, "IDREF_array", 0, 0, nullptr);
    });
    const KEPIDOMNode_var array = nameArray.IsNull() ? idrefArray : nameArray;
    if (array.IsNull()) return;
    NodeText text;
    text.Read(xml, array);
    names.clear();
    Tokens(text.Data(), text.Length(), names);
    // Names past the array's count are not read (the skin step says so).
    long long read = static_cast<long long>(names.size());
    if (ArrayValuesRead(xml, array, read, true, read)) names.resize(static_cast<size_t>(read));
    std::vector<int> roots;
    for (const ControllerInstance& instance : controllerInstances)
      if (instance.controller == controllerId) roots.insert(roots.end(), instance.skeletonRoots.begin(), instance.skeletonRoots.end());
    ScopeJointNames(roots);
    for (const std::string& name : names) {
      const int node = nameArray.IsNull() ? NodeById(name) : ResolveJointName(name, roots);
      if (node >= 0) nodes[static_cast<size_t>(node)].skinJoint = true;
    }
  });
  scopeRoots = nullptr;
}

// JOINT nodes and the nodes skins name are joints; so is an animated node that is the parent
// of a joint (Assimp writes a skeleton's root as an animated NODE). Without any joint, the
// animated nodes are the joints, so that a rigid object's animation comes through.
void KEPMOColladaParser::ExtendedReading::ChooseJoints() {
  bool any = false;
  for (SceneNode& node : nodes) {
    node.joint = node.typeJoint || node.skinJoint;
    any = any || node.joint;
  }
  // Children come after their parents in pre-order: walking backwards settles every child first.
  for (size_t n = nodes.size(); n-- > 0;) {
    SceneNode& node = nodes[n];
    if (node.joint && node.parent >= 0) {
      SceneNode& parentNode = nodes[static_cast<size_t>(node.parent)];
      if (parentNode.animated) {
        parentNode.joint = true;
        any = true;
      }
    }
  }
  if (!any)
    for (SceneNode& node : nodes) node.joint = node.animated;
}

// The joints' depth, in one pass (pre-order: the parent's is known). Plain nodes between
// joints do not count.
unsigned char KEPMOColladaParser::ExtendedReading::CheckJointDepth() {
  std::vector<int> jointDepth(nodes.size(), 0);
  for (size_t n = 0; n < nodes.size(); ++n) {
    const int parent = nodes[n].parent;
    jointDepth[n] = (parent >= 0 ? jointDepth[static_cast<size_t>(parent)] : 0) + (nodes[n].joint ? 1 : 0);
    if (jointDepth[n] > kMaxNodeDepth) return Fail(Failure::ExtendedNodeTooDeep);
  }
  return 1;
}

// ---- Skeleton ---------------------------------------------------------------------------

// COLLADA does not require an id on a node, and exporters leave it out of joints (a joint is
// found by its sid under a skin's skeleton roots): the model keys joints by their node, and only
// the description needs a name per joint. The ids are taken first, so that a joint without one
// never takes the name of a joint that has it; two joints of one id keep one name and fail as in
// the default import. The others follow in pre-order, a node of an instanced copy named by the
// path of the nodes that instance it and its own part, joined by "." ("LeftLeg.Knee" for the
// joint Knee of a leg that the node LeftLeg instances): every copy's joints are told apart.
void KEPMOColladaParser::ExtendedReading::NameJoints(bool allNodes) {
  std::unordered_set<std::string> taken;
  for (SceneNode& node : nodes) {
    node.jointName.clear();
    if ((allNodes || node.joint) && !node.id.empty() && node.prefix.empty()) {
      node.jointName = node.id;
      taken.insert(node.id);
    }
  }
  std::unordered_map<std::string, int> nextSuffix;  // the first suffix not yet tried, per base
  for (size_t n = 0; n < nodes.size(); ++n) {
    SceneNode& node = nodes[n];
    if (!(allNodes || node.joint) || !node.jointName.empty()) continue;
    // A node of an instanced copy: the instancing path before its own part.
    const std::string base = (node.prefix.empty() ? std::string() : node.prefix + ".") + BaseName(static_cast<int>(n));
    std::string name = base;
    if (taken.count(name)) {
      int& suffix = nextSuffix.emplace(base, 2).first->second;
      do name = base + "-" + std::to_string(suffix++);
      while (taken.count(name));
    }
    taken.insert(name);
    node.jointName = std::move(name);
  }
}

unsigned char KEPMOColladaParser::ExtendedReading::BuildSkeleton(const std::string& sceneId) {
  std::vector<int> jointNodes;
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n)
    if (nodes[static_cast<size_t>(n)].joint) jointNodes.push_back(n);
  if (jointNodes.empty()) return 1;
  NameJoints(false);

  // The nearest joint ancestor of each joint, in one pass (pre-order: the parent's is known).
  std::vector<int> jointParent(nodes.size(), -1);
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    const int parent = nodes[static_cast<size_t>(n)].parent;
    if (parent >= 0) jointParent[static_cast<size_t>(n)] = nodes[static_cast<size_t>(parent)].joint ? parent : jointParent[static_cast<size_t>(parent)];
  }
  int roots = 0;
  for (int n : jointNodes) roots += jointParent[static_cast<size_t>(n)] < 0 ? 1 : 0;

  int error = 0;
  KEPMOFactory& factory = *parser.m_factory;
  KEPMOSkeletonDescription* description =
      parser.m_createDOFSkeleton ? factory.CreateDOFSkeletonDescription(error) : factory.CreateSkeletonDescription(error);
  if (!description || error != 0) {
    factory.Release(description);
    return Fail(Failure::ExtendedNoSkeletonDescription);
  }
  const int sidsBefore = parser.m_sidRegistry.Size();
  KEPMOSkeletonJointDescription* root = description->GetRootJoint();
  if (!root) {
    parser.DiscardSkeletonDescription(description, sidsBefore);
    return Fail(Failure::ExtendedNoRootJoint);
  }

  // One top-level joint is the root; several hang under a root of the scene's own, named after
  // it with the marker that makes each of them the root of a chain.
  nodeOfJoint.clear();
  std::vector<KEPMOSkeletonJointDescription*> jointOfNode(nodes.size(), nullptr);
  auto fail = [&](Failure point) {
    parser.DiscardSkeletonDescription(description, sidsBefore);
    for (SceneNode& node : nodes) node.jointIndex = -1;
    nodeOfJoint.clear();
    return Fail(point);
  };
  // The copies of an instanced node repeat its sids (a sid is scoped by its node's ancestors):
  // the first joint of a sid is the one the parser's look-up by sid gives.
  auto fill = [&](KEPMOSkeletonJointDescription& joint, const std::string& id, const std::string& sid,
                  bool copy) -> bool {
    MarkSceneJoint(joint);
    const size_t jointBytes = KEPMOSkeletonDescription::JointStorageBytes(id.size());
    if (!parser.m_meter.Reserve(jointBytes, 0)) {
      parser.m_meter.Report("a joint of the skeleton", jointBytes);
      Fail(Failure::ExtendedJointMemory);
      return false;
    }
    const KEPUnicodeString name(id.c_str());
    joint.SetName(name);
    if (parser.m_jointRegistry.Contains(name)) {
      Fail(Failure::ExtendedDuplicateJointId);
      return false;
    }
    parser.m_jointRegistry.Insert(name, &joint);
    if (!sid.empty()) {
      const KEPUnicodeString sidText(sid.c_str());
      const bool taken = parser.m_sidRegistry.Contains(sidText);
      if (taken && !copy) {
        Fail(Failure::ExtendedDuplicateJointSid);
        return false;
      }
      if (!taken)
        parser.m_sidRegistry.Insert(sidText, reinterpret_cast<void*>(static_cast<intptr_t>(joint.GetIndex()) + 1));
    }
    return true;
  };

  if (roots > 1) {
    if (!fill(*root, (sceneId.empty() ? std::string("scene") : sceneId) + kInvisibleMarker, std::string(), false))
      return fail(Failure::ExtendedJointFailed);
    nodeOfJoint.push_back(-1);
  }
  for (int n : jointNodes) {
    const int parentNode = jointParent[static_cast<size_t>(n)];
    KEPMOSkeletonJointDescription* joint = nullptr;
    if (parentNode >= 0) joint = description->CreateJoint(jointOfNode[static_cast<size_t>(parentNode)]);
    else if (roots > 1) joint = description->CreateJoint(root);
    else joint = root;
    if (!joint) return fail(Failure::ExtendedJointNotMade);
    const SceneNode& node = nodes[static_cast<size_t>(n)];
    if (!fill(*joint, node.jointName, node.sid, !node.prefix.empty())) return fail(Failure::ExtendedJointFailed);
    jointOfNode[static_cast<size_t>(n)] = joint;
    nodes[static_cast<size_t>(n)].jointIndex = joint->GetIndex();
    if (static_cast<int>(nodeOfJoint.size()) <= joint->GetIndex()) nodeOfJoint.resize(static_cast<size_t>(joint->GetIndex()) + 1, -1);
    nodeOfJoint[static_cast<size_t>(joint->GetIndex())] = n;
  }
  nodeOfJoint.resize(static_cast<size_t>(description->GetNbJoints()), -1);

  // The rest placements, from the model's own steps.
  parser.m_skeletonDescription = description;
  MarkDynamicNodes();
  std::vector<KEPCDSTransformation> placements;
  JointPlacements(steps, placements);
  if (!CheckRestFinite(placements)) {
    parser.m_skeletonDescription = nullptr;
    return fail(Failure::ExtendedRestNotFinite);
  }
  for (int j = 0; j < description->GetNbJoints(); ++j) {
    KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    if (!joint) continue;
    const KEPCDSTransformation& rest = placements[static_cast<size_t>(j)];
    KEPCDSQuaternion rotation(1.0, 0.0, 0.0, 0.0);
    rotation.ImportMatrix(rest.GetMatrix());
    double q[4];
    rotation.Get(q, true);
    joint->SetPosition(rest.GetVector().X(), rest.GetVector().Y(), rest.GetVector().Z());
    joint->SetOrientation(q);
  }
  if (parser.m_eventHandler) parser.m_eventHandler->SkeletonDescriptionCreated(description);
  return 1;
}

// A later document is read against the skeleton there is: its nodes are matched to the joints
// by name (NameJoints). A node chosen as a joint that the skeleton does not have is left out.
void KEPMOColladaParser::ExtendedReading::MatchSkeleton() {
  KEPMOSkeletonDescription& description = *parser.m_skeletonDescription;
  nodeOfJoint.assign(static_cast<size_t>(description.GetNbJoints()), -1);
  NameJoints(true);
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    SceneNode& node = nodes[static_cast<size_t>(n)];
    auto* joint = static_cast<KEPMOSkeletonJointDescription*>(parser.m_jointRegistry.Locate(KEPUnicodeString(node.jointName.c_str())));
    const bool ours = joint && joint->GetSkeletonDescription() == &description && joint->GetIndex() >= 0 &&
                      joint->GetIndex() < description.GetNbJoints() && nodeOfJoint[static_cast<size_t>(joint->GetIndex())] < 0;
    if (!ours) {
      if (node.joint) ConsolePrintf("Skipping joint %s: the skeleton has no joint of that name\n", node.jointName.c_str());
      node.joint = false;
      continue;
    }
    node.joint = true;
    node.jointIndex = joint->GetIndex();
    nodeOfJoint[static_cast<size_t>(node.jointIndex)] = n;
  }
  MarkDynamicNodes();
}

// A node's chain (its matrix times those of its non-joint ancestors up to the nearest joint)
// changes with the animation when it or one of those ancestors is animated.
// Also: which chains a joint's placement takes, and which nodes' numbers (with their
// ancestors') are all finite.
void KEPMOColladaParser::ExtendedReading::MarkDynamicNodes() {
  finiteSteps.assign(nodes.size(), 1);
  for (size_t n = 0; n < nodes.size(); ++n) {
    SceneNode& node = nodes[n];
    node.dynamic = node.animated;
    if (node.parent >= 0) {
      const SceneNode& parentNode = nodes[static_cast<size_t>(node.parent)];
      if (parentNode.jointIndex < 0 && parentNode.dynamic) node.dynamic = true;
      finiteSteps[n] = finiteSteps[static_cast<size_t>(node.parent)];
    }
    for (int i = node.firstStep; finiteSteps[n] && i < node.firstStep + node.stepCount; ++i) {
      const TransformStep& step = steps[static_cast<size_t>(i)];
      for (int v = 0; v < StepValueCount(step.kind); ++v)
        if (!std::isfinite(step.values[v])) finiteSteps[n] = 0;
    }
  }
  placesJoint.assign(nodes.size(), 0);
  for (size_t n = nodes.size(); n-- > 0;) {
    if (nodes[n].jointIndex >= 0) placesJoint[n] = 1;
    const int parent = nodes[n].parent;
    if (placesJoint[n] && parent >= 0 && nodes[static_cast<size_t>(parent)].jointIndex < 0)
      placesJoint[static_cast<size_t>(parent)] = 1;
  }
  chainSlot.assign(nodes.size(), -1);
  int slots = 0;
  for (size_t n = 0; n < nodes.size(); ++n)
    if (placesJoint[n]) chainSlot[n] = slots++;
  restChainReady = false;
}

namespace {

bool FiniteMatrix(const KEPMO4x4Matrix& m) {
  for (double v : m.m)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

unsigned char KEPMOColladaParser::ExtendedReading::CheckRestFinite(const std::vector<KEPCDSTransformation>& placements) {
  auto report = [&](int node, const char* what) {
    const SceneNode& n = nodes[static_cast<size_t>(node)];
    const std::string name = !n.id.empty() ? n.id : !n.name.empty() ? n.name : "#" + std::to_string(node + 1) + " of the scene";
    xml.ReportError(KEPUnicodeString(("Node " + name + ": the " + what +
                                      " is not finite: its transformation elements multiply past the range of double")
                                         .c_str()));
    return static_cast<unsigned char>(0);
  };
  for (size_t n = 0; n < nodes.size(); ++n)
    if (placesJoint[n] && finiteSteps[n] && !FiniteMatrix(restChain[static_cast<size_t>(chainSlot[n])]))
      return report(static_cast<int>(n), "transform");
  for (size_t j = 0; j < placements.size() && j < nodeOfJoint.size(); ++j) {
    const int node = nodeOfJoint[j];
    if (node < 0 || !finiteSteps[static_cast<size_t>(node)]) continue;
    if (!IsFinite(placements[j])) return report(node, "rest placement of its joint");
  }
  return 1;
}

// ---- Placements -------------------------------------------------------------------------

void KEPMOColladaParser::ExtendedReading::JointPlacements(const std::vector<TransformStep>& stepValues,
                                                          std::vector<KEPCDSTransformation>& placements) {
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  const int jointCount = description ? description->GetNbJoints() : 0;
  placements.assign(static_cast<size_t>(jointCount), KEPCDSTransformation());
  if (!description) return;

  // The chains, in pre-order: a node's chain is its own matrix when its parent is a joint (or
  // it is at the top), else the parent's chain times its matrix. With no product where there is
  // nothing to multiply, a joint whose matrix is its only transform reads exactly as in the
  // default import.
  // Only the chains a joint's placement takes are made (kept by their slots).
  const bool rest = &stepValues == &steps;
  if (!restChainReady) {
    restChain.clear();
    for (size_t n = 0; n < nodes.size(); ++n)
      if (placesJoint[n]) restChain.push_back(Chain(static_cast<int>(n), steps, restChain));
    restChainReady = true;
  }
  const std::vector<KEPMO4x4Matrix>* chain = &restChain;
  if (!rest) {
    frameChain = restChain;
    for (size_t n = 0; n < nodes.size(); ++n)
      if (nodes[n].dynamic && placesJoint[n])
        frameChain[static_cast<size_t>(chainSlot[n])] = Chain(static_cast<int>(n), stepValues, frameChain);
    chain = &frameChain;
  }

  // Down the joints in index order (parents first): the rotation of a joint is the rotation part
  // of its chain as seen from its parent's frame, and what is left of the parent's linear map
  // (its scale) goes into the joint's translation and on to its children.
  rests.resize(static_cast<size_t>(jointCount));
  restIsIdentity.assign(static_cast<size_t>(jointCount), 1);
  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    const int node = j < static_cast<int>(nodeOfJoint.size()) ? nodeOfJoint[static_cast<size_t>(j)] : -1;
    if (!joint) continue;
    if (node < 0) {
      joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(placements[static_cast<size_t>(j)]);
      continue;
    }
    KEPMOSkeletonJointDescription* parent = joint->GetParent();
    const int p = parent ? parent->GetIndex() : -1;
    const Matrix3* parentRest =
        p >= 0 && p < jointCount && !restIsIdentity[static_cast<size_t>(p)] ? &rests[static_cast<size_t>(p)] : nullptr;
    bool identity = false;
    PlaceJoint((*chain)[static_cast<size_t>(chainSlot[static_cast<size_t>(node)])], parentRest, placements[static_cast<size_t>(j)],
               rests[static_cast<size_t>(j)], identity);
    restIsIdentity[static_cast<size_t>(j)] = identity ? 1 : 0;
  }
  parser.m_extendedWork.jointsPlaced += static_cast<unsigned long long>(jointCount);
}

void KEPMOColladaParser::ExtendedReading::PlaceJoint(const KEPMO4x4Matrix& c, const Matrix3* parentRest,
                                                     KEPCDSTransformation& placement, Matrix3& rest,
                                                     bool& identity) {
  Matrix3 linear = Linear(c);
  double t[3] = {c(0, 3), c(1, 3), c(2, 3)};
  if (parentRest) {
    const Matrix3& k = *parentRest;
    linear = Times(k, linear);
    const double u[3] = {t[0], t[1], t[2]};
    for (int r = 0; r < 3; ++r) t[r] = k(r, 0) * u[0] + k(r, 1) * u[1] + k(r, 2) * u[2];
  }
  Matrix3 rotation, remainder;
  identity = false;
  RotationPart(linear, rotation, remainder, identity);
  if (!identity) {
    // The host keeps a joint's rotation as a unit quaternion, which is exactly orthonormal,
    // while the rotation part of a matrix written to six or seven digits is so only within
    // that rounding. What is left for the joints below is taken against the rotation the
    // host will hold, or the difference, times the scale, would move every joint below (a
    // hundredfold armature whose bones reach far would end up off by parts in 10^5).
    KEPCDS3x3Matrix asGiven, held;
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) asGiven(row, col) = rotation(row, col);
    KEPCDSQuaternion quaternion(1.0, 0.0, 0.0, 0.0);
    quaternion.ImportMatrix(asGiven);
    double q[4];
    quaternion.Get(q, true);
    quaternion.Set(q);
    quaternion.ExportMatrix(held);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col)
        remainder(row, col) = held(0, row) * linear(0, col) + held(1, row) * linear(1, col) + held(2, row) * linear(2, col);
  }
  rest = remainder;
  KEPCDS3x3Matrix& r = placement.GetMatrix();
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r(row, col) = rotation(row, col);
  placement.GetVector() = KEPCDS3Vector(t[0], t[1], t[2]);
}

KEPMO4x4Matrix KEPMOColladaParser::ExtendedReading::Chain(int n, const std::vector<TransformStep>& stepValues,
                                                          const std::vector<KEPMO4x4Matrix>& chains) const {
  const SceneNode& node = nodes[static_cast<size_t>(n)];
  const KEPMO4x4Matrix local = StepsMatrix(stepValues.data() + node.firstStep, node.stepCount);
  if (node.parent < 0 || nodes[static_cast<size_t>(node.parent)].jointIndex >= 0) return local;
  return KEPMO4x4Matrix::Product(chains[static_cast<size_t>(chainSlot[static_cast<size_t>(node.parent)])], local);
}

// ---- Names ------------------------------------------------------------------------------

void KEPMOColladaParser::ExtendedReading::ScopeJointNames(const std::vector<int>& skeletonRoots) {
  for (int n : rankedNodes) rootRank[static_cast<size_t>(n)] = -1;
  rankedNodes.clear();
  scopedNames.clear();
  if (rootRank.size() != nodes.size()) rootRank.assign(nodes.size(), -1);
  scopeRoots = &skeletonRoots;
  // Each node under a root takes the position of the first root above it (or it): a root
  // already under an earlier one adds nothing, and the subtrees of earlier roots inside a later
  // one are stepped over, so each node is visited once whatever the roots.
  ExtendedWork& work = parser.m_extendedWork;
  for (size_t i = 0; i < skeletonRoots.size(); ++i) {
    const int root = skeletonRoots[i];
    ++work.rootLookups;
    if (root < 0 || static_cast<size_t>(root) >= nodes.size() || rootRank[static_cast<size_t>(root)] >= 0) continue;
    for (int n = root; n < subtreeEnd[static_cast<size_t>(root)];) {
      ++work.rootLookups;
      if (rootRank[static_cast<size_t>(n)] >= 0) {
        n = subtreeEnd[static_cast<size_t>(n)];
        continue;
      }
      rootRank[static_cast<size_t>(n)] = static_cast<int>(i);
      rankedNodes.push_back(n);
      ++n;
    }
  }
}

int KEPMOColladaParser::ExtendedReading::ResolveJointName(const std::string& name,
                                                          const std::vector<int>& skeletonRoots) {
  const auto bySid = nodesBySid.find(name);
  if (bySid != nodesBySid.end()) {
    // COLLADA scopes a sid by the skeleton it is looked for in: the first node of that sid
    // under a root (in the order of the roots), else the first one in the scene.
    if (&skeletonRoots != scopeRoots) ScopeJointNames(skeletonRoots);
    const auto known = scopedNames.find(name);
    if (known != scopedNames.end()) return known->second;
    int best = -1, bestRank = 0;
    for (int n : bySid->second) {
      ++parser.m_extendedWork.rootLookups;
      const int rank = rootRank[static_cast<size_t>(n)];
      if (rank >= 0 && (best < 0 || rank < bestRank)) best = n, bestRank = rank;
    }
    const int found = best >= 0 ? best : bySid->second.front();
    scopedNames.emplace(name, found);
    return found;
  }
  const int byId = NodeById(name);
  if (byId >= 0) return byId;
  const auto byName = nodeByName.find(name);
  return byName == nodeByName.end() ? -1 : byName->second;
}

int KEPMOColladaParser::ExtendedReading::NodeById(const std::string& id) const {
  const auto found = nodeById.find(id);
  return found == nodeById.end() ? -1 : found->second;
}
