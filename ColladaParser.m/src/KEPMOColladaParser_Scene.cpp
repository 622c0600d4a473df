// Visual scenes, the skeleton hierarchy, the frame rate and the asset (up axis).
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

#if defined(__GNUC__)
#define KEPMO_NOINLINE __attribute__((noinline))
#else
#define KEPMO_NOINLINE
#endif

using namespace kepmo::detail;

namespace {

void PrintIndent(int depth) {
  if (depth > 0) ConsolePrintf("%*s", depth, "");
}

// A text node: its data after the indentation and name, nothing when empty.
KEPMO_NOINLINE void DumpTextNode(const KEPIDOMNode_var& node, int depth) {
  const KEPUnicodeString data = KEPIDOMText_var(node)->GetData();
  if (data.IsEmpty()) return;
  PrintIndent(depth);
  ConsolePrintf("<%s/>", node->GetNodeName().ConvertToChar());
  ConsolePrintf("%s\n", data.ConvertToChar());
}

// `level` counts the levels below the node the dump started from. The children of a node at
// kMaxNodeDepth are not followed: one line "..." (one blank deeper) stands for them.
void DumpNodeAtLevel(const KEPIDOMNode_var& node, int depth, int level) {
  if (node.IsNull()) return;
  if (node->GetNodeType() == KEP_DOM_TEXT_NODE) {
    DumpTextNode(node, depth);
    return;
  }
  const KEPUnicodeString name = node->GetNodeName();
  KEPIDOMNodeList_var children = node->GetChildNodes();
  const int count = children.IsNull() ? 0 : children->GetLength();
  PrintIndent(depth);
  if (count == 0) {
    ConsolePrintf("<%s/>\n", name.ConvertToChar());
    return;
  }
  ConsolePrintf("<%s>\n", name.ConvertToChar());
  if (level >= kMaxNodeDepth) {
    PrintIndent(depth + 1);
    ConsolePrintf("...\n");
  } else {
    for (int i = 0; i < count; ++i) DumpNodeAtLevel(children->Item(i), depth + 1, level + 1);
  }
  PrintIndent(depth);
  ConsolePrintf("</%s>\n", name.ConvertToChar());
}

}  // namespace

// ---- Visual scenes ----------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_library_visual_scenes(KEPIDOMNode_var collada,
                                                                    const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(collada, "library_visual_scenes", 0, 0, nullptr);
  if (library.IsNull()) {
    ReportExpecting(collada, "library_visual_scenes");
    return Fail(m_xml, Failure::NoVisualScenesLibrary);
  }
  unsigned char done = 0;
  for (int index = 0; !done; ++index) {
    if (!ProcessNode_Index_visual_scene(library, index, done, fileId)) return Fail(m_xml, Failure::VisualSceneFailed);
  }
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_Index_visual_scene(KEPIDOMNode_var library, int index,
                                                                 unsigned char& done,
                                                                 const KEPUnicodeString& fileId) {
  done = 0;
  KEPIDOMNode_var scene = m_xml.FindNode(library, "visual_scene", index, 0, nullptr);
  if (scene.IsNull()) {
    done = 1;
    return 1;
  }
  unsigned char rootsDone = 0;
  for (int j = 0; !rootsDone; ++j) {
    if (!ProcessNode_Index_Root_node(scene, j, rootsDone)) return Fail(m_xml, Failure::RootNodeFailed);
  }

  // Read after the hierarchy: a bad frame rate fails the import with the skeleton built.
  bool recorded = false;
  return ProcessNode_frame_rate(scene, fileId, recorded);
}

unsigned char KEPMOColladaParser::ProcessNode_frame_rate(KEPIDOMNode_var scene, const KEPUnicodeString& fileId,
                                                         bool& recorded) {
  recorded = false;
  KEPIDOMNode_var frameRate = Find_technique(scene, "MAX3D", "frame_rate");
  if (!frameRate.IsNull()) {
    KEPUnicodeString text;
    m_xml.GetNodeText(frameRate, text);
    text.Strip(3);
    // The empty text reads as 0 (which then looks like no rate at all).
    double value = 0.0;
    if (!text.IsEmpty()) {
      const char* begin = text.ConvertToChar();
      if (!KEPMOXMLParserUtils::ConvertDouble(begin, begin + text.Std().size(), value))
        return Fail(m_xml, Failure::FrameRateNotNumber);
    }
    // The registry holds the 32-bit float's bit pattern in the low bits of its value.
    // Beyond the float range the rate is an infinity (a plain narrowing would be undefined).
    const float rate = value > FLT_MAX    ? HUGE_VALF
                       : value < -FLT_MAX ? -HUGE_VALF
                                          : static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &rate, sizeof bits);
    m_frameRateRegistry.Insert(fileId, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
    recorded = true;
  }
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_Index_Root_node(KEPIDOMNode_var scene, int index,
                                                              unsigned char& done) {
  done = 0;
  KEPIDOMNode_var node = m_xml.FindNode(scene, "node", index, 0, nullptr);
  if (node.IsNull()) {
    done = 1;
    return 1;
  }
  // The description is built once, from the first top-level JOINT node.
  if (m_skeletonDescription) return 1;
  KEPUnicodeString type;
  m_xml.GetNodeAttribute(node, "type", type);
  if (type != "JOINT") return 1;

  int error = 0;
  KEPMOSkeletonDescription* description = m_createDOFSkeleton ? m_factory->CreateDOFSkeletonDescription(error)
                                                              : m_factory->CreateSkeletonDescription(error);
  if (!description || error != 0) {
    m_factory->Release(description);
    return Fail(m_xml, Failure::NoSkeletonDescription);
  }
  // A description that fails to read is given up with everything registered for it, so that
  // nothing points into it and a later document can still build one.
  const int sidsBefore = m_sidRegistry.Size();
  KEPMOSkeletonJointDescription* root = description->GetRootJoint();
  if (!root) {
    DiscardSkeletonDescription(description, sidsBefore);
    return Fail(m_xml, Failure::NoRootJoint);
  }
  if (!ProcessNode_SkeletonNode(node, *root)) {
    DiscardSkeletonDescription(description, sidsBefore);
    return Fail(m_xml, Failure::RootJointFailed);
  }
  m_skeletonDescription = description;
  if (m_eventHandler) m_eventHandler->SkeletonDescriptionCreated(description);
  return 1;
}

void KEPMOColladaParser::DiscardSkeletonDescription(KEPMOSkeletonDescription* description, int sidsBefore) {
  for (int j = 0; j < description->GetNbJoints(); ++j) {
    KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    const KEPUnicodeString* name = joint ? joint->GetName() : nullptr;
    if (name && m_jointRegistry.Locate(*name) == joint) m_jointRegistry.Remove(*name);
  }
  // The registry enumerates in insertion order: the description's sids come after the first
  // sidsBefore entries.
  std::vector<KEPUnicodeString> sids;
  int bucket = 0, position = 0, rank = 0;
  void* value = nullptr;
  while (const KEPUnicodeString* key = m_sidRegistry.Next(bucket, position, value)) {
    if (rank++ >= sidsBefore) sids.push_back(*key);
  }
  for (const KEPUnicodeString& sid : sids) m_sidRegistry.Remove(sid);
  m_factory->Release(description);
}

// ---- Joints -----------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_SkeletonNode(KEPIDOMNode_var node,
                                                           KEPMOSkeletonJointDescription& joint) {
  return ProcessNode_SkeletonNodeAtDepth(node, joint, 1);
}

KEPMO_NOINLINE unsigned char KEPMOColladaParser::FillSkeletonJoint(KEPIDOMNode_var node,
                                                                   KEPMOSkeletonJointDescription& joint) {
  MarkSceneJoint(joint);

  KEPMO4x4Matrix transform;
  if (!ProcessNode_GetTransformation(node, transform)) return Fail(m_xml, Failure::JointTransform);

  // An absent id is the empty name, which a second joint without id then repeats.
  KEPUnicodeString id;
  m_xml.GetNodeAttribute(node, "id", id);
  // The joint is small and made already; what the description holds grows with the joints,
  // so each is counted as it is filled.
  const size_t jointBytes = KEPMOSkeletonDescription::JointStorageBytes(id.Std().size());
  if (!m_meter.Reserve(jointBytes, 0)) {
    m_meter.Report("a joint of the skeleton", jointBytes);
    return Fail(m_xml, Failure::JointMemory);
  }
  joint.SetName(id);
  if (m_jointRegistry.Contains(id)) return Fail(m_xml, Failure::DuplicateJointId);
  m_jointRegistry.Insert(id, &joint);

  KEPUnicodeString sid;
  m_xml.GetNodeAttribute(node, "sid", sid);
  if (!sid.IsEmpty()) {
    if (m_sidRegistry.Contains(sid)) return Fail(m_xml, Failure::DuplicateJointSid);
    // Index + 1, so that a missing sid (a null value) reads as -1.
    m_sidRegistry.Insert(sid, reinterpret_cast<void*>(static_cast<intptr_t>(joint.GetIndex()) + 1));
  }

  KEPCDSTransformation rest;
  KEPCDS3Vector scale;
  transform.Split(rest, scale);
  KEPCDSQuaternion rotation(1.0, 0.0, 0.0, 0.0);
  rotation.ImportMatrix(rest.GetMatrix());
  double q[4];
  rotation.Get(q, true);
  joint.SetPosition(rest.GetVector().X(), rest.GetVector().Y(), rest.GetVector().Z());
  joint.SetOrientation(q);
  return 1;
}

// Depth first, pre-order: a joint is filled before its children are made, and the children
// are made in document order.
unsigned char KEPMOColladaParser::ProcessNode_SkeletonNodeAtDepth(KEPIDOMNode_var node,
                                                                  KEPMOSkeletonJointDescription& joint,
                                                                  int depth) {
  if (!FillSkeletonJoint(node, joint)) return 0;
  KEPMOSkeletonDescription* description = joint.GetSkeletonDescription();
  if (!description) return Fail(m_xml, Failure::JointWithoutDescription);

  // The child list is walked by index rather than by FindNode scans: the look-ups of a deep
  // subtree in between would outlast FindNode's memory of where this scan was, and each scan
  // step would start over from the first child.
  KEPIDOMNodeList_var children = node->GetChildNodes();
  const int count = children.IsNull() ? 0 : children->GetLength();
  KEPUnicodeString type;
  for (int i = 0; i < count; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE || child->GetNodeName() != "node")
      continue;
    // A NODE becomes a joint only when it carries nodes of its own; a NODE leaf, or a node of
    // any other type, is passed over with its whole subtree.
    m_xml.GetNodeAttribute(child, "type", type);
    const bool isJoint =
        type == "JOINT" || (type == "NODE" && !m_xml.FindNode(child, "node", 0, 0, nullptr).IsNull());
    if (!isJoint) continue;
    if (depth >= kMaxNodeDepth) return Fail(m_xml, Failure::JointTooDeep);
    KEPMOSkeletonJointDescription* childJoint = description->CreateJoint(&joint);
    if (!childJoint) continue;
    if (!ProcessNode_SkeletonNodeAtDepth(child, *childJoint, depth + 1)) return Fail(m_xml, Failure::ChildJointFailed);
  }
  return 1;
}

int KEPMOColladaParser::GetJointFromSid(KEPUnicodeString& sid) {
  return static_cast<int>(reinterpret_cast<intptr_t>(m_sidRegistry.Locate(sid)) - 1);
}

// ---- Asset ------------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_asset(KEPIDOMNode_var collada,
                                                    KEPMOSkeletonDescription* description) {
  if (!description) return 1;
  description->SetUpAxis(2);
  KEPIDOMNode_var asset = m_xml.FindNode(collada, "asset", 0, 0, nullptr);
  KEPIDOMNode_var upAxis = m_xml.FindNode(asset, "up_axis", 0, 0, nullptr);
  if (asset.IsNull() || upAxis.IsNull()) return 1;
  // Compared as written, without stripping.
  KEPUnicodeString text;
  m_xml.GetNodeText(upAxis, text);
  if (text == "Z_UP") {
    description->SetUpAxis(2);
  } else if (text == "X_UP") {
    description->SetUpAxis(0);
  } else if (text == "Y_UP") {
    description->SetUpAxis(1);
  } else {
    m_xml.ReportError(KEPUnicodeString("Invalid up_axis value \"") + text + "\"!");
    return Fail(m_xml, Failure::InvalidUpAxis);
  }
  return 1;
}

// ---- Diagnostics ------------------------------------------------------------------------

void KEPMOColladaParser::DumpNodeHierarchy(KEPIDOMNode_var node, int depth) {
  DumpNodeAtLevel(node, depth, 0);
}
