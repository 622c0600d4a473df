// Animation import: the motion of a document, one frame per key, from sampled matrix
// animations; and the frame-rate look-up.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

using namespace kepmo::detail;

float KEPMOColladaParser::GetFrameRate(const KEPUnicodeString& fileId) {
  // The value is the float's bit pattern, so a recorded 0 is a null value: absent.
  void* value = m_frameRateRegistry.Locate(fileId);
  if (!value) return -1.0f;
  const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  float rate = 0.0f;
  std::memcpy(&rate, &bits, sizeof rate);
  // -0 is a recorded 0 as well.
  return rate == 0.0f ? -1.0f : rate;
}

KEPMOSkeletonJointDescription* KEPMOColladaParser::GetAnimationNodeTarget(KEPIDOMNode_var animation) {
  KEPIDOMNode_var channel = m_xml.FindNode(animation, "channel", 0, 0, nullptr);
  if (channel.IsNull()) return nullptr;
  KEPUnicodeString target;
  m_xml.GetNodeAttribute(channel, "target", target);
  const int slash = target.SearchSubString("/");
  if (slash < 0) return nullptr;
  const KEPUnicodeString id = target.SubString(0, slash);
  auto* joint = static_cast<KEPMOSkeletonJointDescription*>(m_jointRegistry.Locate(id));
  if (!joint) ConsolePrintf("Failed looking up %s!\n", id.ConvertToChar());
  return joint;
}

unsigned char KEPMOColladaParser::PreProcessNode_Index_animation(KEPIDOMNode_var library, int& keyCount,
                                                                 KEPMOSkeletonDescription*& description) {
  KEPIDOMNode_var animation = m_xml.FindNode(library, "animation", 0, 0, nullptr);
  if (animation.IsNull()) {
    ReportExpecting(library, "animation");
    return Fail(m_xml, Failure::NoAnimation);
  }
  keyCount = 0;
  KEPIDOMNode_var source;
  if (!ProcessNode_FindSource(animation, "sampler", "INPUT", source, 0) || source.IsNull())
    return Fail(m_xml, Failure::InputSource);
  if (!GetSourceNodeCount(source, keyCount)) return Fail(m_xml, Failure::KeyCount);
  KEPMOSkeletonJointDescription* target = GetAnimationNodeTarget(animation);
  if (!target) return Fail(m_xml, Failure::InputTarget);
  description = target->GetSkeletonDescription();
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_Index_animation(KEPIDOMNode_var library, int index,
                                                              unsigned char& done,
                                                              KEPCDSTransformation* table, int keyCount) {
  done = 0;
  KEPIDOMNode_var animation = m_xml.FindNode(library, "animation", index, 0, nullptr);
  if (animation.IsNull()) {
    done = 1;
    return 1;
  }
  KEPIDOMNode_var source;
  if (!ProcessNode_FindSource(animation, "sampler", "OUTPUT", source, 0) || source.IsNull())
    return Fail(m_xml, Failure::OutputSource);
  KEPIDOMNode_var floatArray = m_xml.FindNode(source, "float_array", 0, 0, nullptr);
  if (floatArray.IsNull()) return Fail(m_xml, Failure::OutputArray);
  KEPMOSkeletonJointDescription* target = GetAnimationNodeTarget(animation);
  if (!target) return Fail(m_xml, Failure::OutputTarget);
  // The table has a row per joint of the description that every registered joint belongs to;
  // an index outside it has no row.
  const int row = target->GetIndex();
  KEPMOSkeletonDescription* description = target->GetSkeletonDescription();
  if (!description || row < 0 || row >= description->GetNbJoints()) return Fail(m_xml, Failure::OutputTarget);
  // Every key of the row is replaced: of two animations of one joint, the later wins. (A
  // negative key count matches no array, so the row's place is needed only for a sound one.)
  KEPCDSTransformation* keys = table && keyCount > 0 ? table + static_cast<size_t>(row) * keyCount : table;
  if (!ProcessNode_PlacementFromFloatData(floatArray, keys, keyCount)) return Fail(m_xml, Failure::OutputPlacements);
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_library_animations(KEPIDOMNode_var collada,
                                                                 const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(collada, "library_animations", 0, 0, nullptr);
  // No animations: the document gets its default motion from Parse, a posture of the rest
  // pose, which is counted here.
  if (library.IsNull()) {
    if (!m_skeletonDescription) return 1;
    const int jointCount = m_skeletonDescription->GetNbJoints();
    const size_t motionBytes =
        KEPMOBasicMotion::StorageBytesFor(jointCount, 1) + KEPMOSkeleton::StorageBytesFor(jointCount);
    if (!m_meter.Reserve(motionBytes, 0)) {
      m_meter.Report("the motion of " + std::to_string(jointCount) + " joints x 1 key", motionBytes);
      return Fail(m_xml, Failure::MotionMemory);
    }
    m_defaultMotionCounted = true;
    return 1;
  }

  int keyCount = 0;
  KEPMOSkeletonDescription* description = nullptr;
  if (!PreProcessNode_Index_animation(library, keyCount, description) || !description)
    return Fail(m_xml, Failure::FirstAnimationUnusable);
  const int jointCount = description->GetNbJoints();

  // The key count comes from the document, and it sizes the table: before anything is
  // allocated it is checked against what the first animation's OUTPUT array can hold. That
  // array is looked for quietly; when it is missing, the first animation is read as the loop
  // below would read it, without a table, and fails with its own failure points.
  KEPIDOMNode_var firstArray;
  {
    FILE* errorOut = m_xml.GetErrorOut();
    m_xml.SetErrorOut(nullptr);
    KEPIDOMNode_var source;
    if (ProcessNode_FindSource(m_xml.FindNode(library, "animation", 0, 0, nullptr), "sampler", "OUTPUT",
                               source, 0) &&
        !source.IsNull())
      firstArray = m_xml.FindNode(source, "float_array", 0, 0, nullptr);
    m_xml.SetErrorOut(errorOut);
  }
  if (firstArray.IsNull()) {
    unsigned char done = 0;
    ProcessNode_Index_animation(library, 0, done, nullptr, keyCount);
    return Fail(m_xml, Failure::AnimationFailed);
  }
  NodeText firstText;
  firstText.Read(m_xml, firstArray);
  const bool fits = CountFits(keyCount, 16, firstText.Length());
  if (!fits) {
    // A negative key count, or more matrices than the array has room for in its text: the
    // first animation cannot match its key count. It fails as in the loop (the array reader
    // writes nothing for a count that its text cannot hold), before any table exists.
    KEPCDSTransformation unused;
    ProcessNode_PlacementFromFloatData(firstArray, &unused, keyCount);
    Fail(m_xml, Failure::OutputPlacements);
    return Fail(m_xml, Failure::AnimationFailed);
  }
  int cells = 0;
  if (!CheckedProduct(jointCount, keyCount, cells)) return Fail(m_xml, Failure::AnimationTableTooLarge);

  // The table and the motion it fills hold joints x keys placements each; both are asked for
  // at once, before either is made (the working skeleton lives as long as the motion's filling).
  const size_t tableBytes = static_cast<size_t>(cells) * sizeof(KEPCDSTransformation);
  const size_t motionBytes =
      KEPMOBasicMotion::StorageBytesFor(jointCount, keyCount) + KEPMOSkeleton::StorageBytesFor(jointCount);
  if (!m_meter.Reserve(motionBytes, tableBytes)) {
    m_meter.Report("the motion of " + std::to_string(jointCount) + " joints x " + std::to_string(keyCount) +
                       " keys",
                   motionBytes + tableBytes);
    return Fail(m_xml, Failure::MotionMemory);
  }

  // Joint-major: the keys of joint j are entries j * keyCount .. j * keyCount + keyCount - 1.
  Scratch<KEPCDSTransformation> table(m_factory->GetAllocator(), cells);
  if (!table) return Fail(m_xml, Failure::NoAnimationTable);

  // Every joint starts at its rest placement, which a joint that no animation drives keeps.
  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    if (!joint) return Fail(m_xml, Failure::RestJointMissing);
    KEPCDSTransformation rest;
    joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(rest);
    KEPCDSTransformation* row = table.Get() + static_cast<size_t>(j) * keyCount;
    for (int k = 0; k < keyCount; ++k) row[k] = rest;
  }

  unsigned char done = 0;
  for (int index = 0; !done; ++index) {
    if (!ProcessNode_Index_animation(library, index, done, table.Get(), keyCount))
      return Fail(m_xml, Failure::AnimationFailed);
  }

  KEPMOBasicMotion* motion = description->CreateMotion();
  if (!motion) return Fail(m_xml, Failure::NoMotion);
  // One working skeleton serves every frame: it is posed, then its posture is appended.
  KEPMOSkeleton* skeleton = m_factory->CreateSkeleton(description, nullptr);
  if (!skeleton) {
    m_factory->Release(motion);
    return Fail(m_xml, Failure::NoWorkingSkeleton);
  }
  for (int k = 0; k < keyCount; ++k) {
    for (int j = 0; j < jointCount; ++j) {
      KEPMOSkeletonJointDescription* jointDescription = description->GetJoint(j);
      KEPMOSkeletonJoint* joint = jointDescription ? skeleton->GetJoint(jointDescription) : nullptr;
      if (!joint) {
        m_factory->Release(skeleton);
        m_factory->Release(motion);
        return Fail(m_xml, jointDescription ? Failure::FrameSkeletonJointMissing : Failure::FrameJointMissing);
      }
      const KEPCDSTransformation& entry = table[static_cast<size_t>(j) * keyCount + k];
      KEPCDSQuaternion rotation(1.0, 0.0, 0.0, 0.0);
      rotation.ImportMatrix(entry.GetMatrix());
      double q[4];
      rotation.Get(q, true);
      joint->SetOrientation(q);
      joint->SetPosition(entry.GetVector().X(), entry.GetVector().Y(), entry.GetVector().Z());
    }
    motion->AddFrame(skeleton);
  }
  m_factory->Release(skeleton);
  m_motionRegistry.Insert(fileId, motion);
  return 1;
}
