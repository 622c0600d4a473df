// Extended import: animations. Every channel of every animation at any depth of the
// animation libraries, with its target resolved against the scene model, its sampler's key
// sources read, and all channels together turned into one motion: one frame per key when the
// channels share their key times, else sampled at the document's frame rate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "KEPMOColladaExtended.h"
#include "KEPMOColladaExtendedCurves.h"
#include "KEPTextScan.h"

using namespace kepmo::detail;

// The sources and samplers of the animations by id: those of the whole document (every
// animation library) and those of the animation being read, which come first.
struct KEPMOColladaParser::ExtendedReading::AnimationIds {
  std::unordered_map<std::string, KEPIDOMNode_var> document;
  std::unordered_map<std::string, KEPIDOMNode_var> local;
  // The element a "#id" reference names, or an empty handle (also for a reference that is
  // not "#" and an id: the animations' sources are in the document).
  KEPIDOMNode_var Find(const std::string& reference) const {
    if (reference.size() < 2 || reference[0] != '#') return KEPIDOMNode_var();
    const std::string id = reference.substr(1);
    auto found = local.find(id);
    if (found != local.end()) return found->second;
    found = document.find(id);
    return found == document.end() ? KEPIDOMNode_var() : found->second;
  }
};

struct KEPMOColladaParser::ExtendedReading::AnimationChannel {
  std::string target;  // as the document writes it, for the console
  int step = -1;       // the transformation step it drives, in the model's steps
  int first = 0;       // its first value there; curve.width values from it
  Curve curve;
  std::optional<Scratch<double>> times, values, inTangents, outTangents;
  std::optional<Scratch<unsigned char>> kinds;
};

struct KEPMOColladaParser::ExtendedReading::AnimationChannels {
  std::vector<std::unique_ptr<AnimationChannel>> list;
};

namespace {

// The children of `node` that are elements named `name`, in document order.
template <class Visit>
void ForEachChildElement(const KEPIDOMNode_var& node, const char* name, Visit visit) {
  KEPIDOMNodeList_var children = node.IsNull() ? KEPIDOMNodeList_var() : node->GetChildNodes();
  if (children.IsNull()) return;
  const int count = children->GetLength();
  for (int i = 0; i < count; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
    if (name && child->GetNodeName() != name) continue;
    visit(child);
  }
}

// The sources and samplers among the children of an animation, by id (of two with one id the
// later one, as the default import's source look-up).
void IndexAnimationChildren(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& animation,
                            std::unordered_map<std::string, KEPIDOMNode_var>& ids) {
  KEPUnicodeString id;
  ForEachChildElement(animation, nullptr, [&](const KEPIDOMNode_var& child) {
    const KEPUnicodeString name = child->GetNodeName();
    if (name != "source" && name != "sampler") return;
    if (xml.GetNodeAttribute(child, "id", id) && !id.IsEmpty()) ids[id.Std()] = child;
  });
}

// An accessor's placement in its array.
struct Accessor {
  int count = 0;
  int stride = 1;
  int offset = 0;
  KEPIDOMNode_var array;
  NodeText text;
  bool cut = false;  // the array holds more values than its count: only the count's are read
};

// An optional non-negative integer attribute (fallback when absent); false when present and
// not such an integer.
bool OptionalCount(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node, const char* name, int fallback,
                   int& value) {
  KEPUnicodeString text;
  if (!xml.GetNodeAttribute(node, name, text)) {
    value = fallback;
    return true;
  }
  return xml.GetNodeIntAttribute(node, name, value) && value >= 0;
}

// The accessor of a source over its array of the element name `arrayName` (the array the
// accessor names among the source's children, else the first such child), and the array's
// text. Each entry is `width` numbers: `wide` when the stride has room for them, else `narrow`
// (a smaller stride fails). The accessor must fit the array: every entry's numbers within the
// array's `tokens`.
unsigned char ReadAccessor(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& source, const char* arrayName,
                           int narrow, int wide, Accessor& accessor, int& width, long long& tokens) {
  KEPIDOMNode_var technique = xml.FindNode(source, "technique_common", 0, 0, nullptr);
  KEPIDOMNode_var element = technique.IsNull() ? technique : xml.FindNode(technique, "accessor", 0, 0, nullptr);
  if (element.IsNull()) return Fail(xml, Failure::ExtSourceNoAccessor);
  // COLLADA 1.4.1: count is required, stride is 1 and offset 0 when absent.
  if (!xml.GetNodeIntAttribute(element, "count", accessor.count) || accessor.count < 0 ||
      !OptionalCount(xml, element, "stride", 1, accessor.stride) || accessor.stride < 1 ||
      !OptionalCount(xml, element, "offset", 0, accessor.offset))
    return Fail(xml, Failure::ExtAccessorAttributes);
  if (accessor.stride < narrow) return Fail(xml, Failure::ExtAccessorStride);
  width = accessor.stride >= wide ? wide : narrow;
  KEPUnicodeString reference, id;
  xml.GetNodeAttribute(element, "source", reference);
  const std::string& ref = reference.Std();
  ForEachChildElement(source, arrayName, [&](const KEPIDOMNode_var& array) {
    if (accessor.array.IsNull()) accessor.array = array;
    if (ref.size() > 1 && ref[0] == '#' && xml.GetNodeAttribute(array, "id", id) &&
        id.Std().compare(0, std::string::npos, ref, 1, std::string::npos) == 0)
      accessor.array = array;
  });
  if (accessor.array.IsNull()) return Fail(xml, Failure::ExtSourceNoArray);
  accessor.text.Read(xml, accessor.array);
  tokens = KEPMOXMLParserUtils::CountTokens(accessor.text.Data(), accessor.text.Length());
  // An array that holds more values than its count is its first `count` values (an array's
  // count is not checked otherwise).
  long long read = tokens;
  if (ArrayValuesRead(xml, accessor.array, tokens, false, read) && read < tokens) {
    tokens = read;
    accessor.cut = true;
  }
  // The last entry's numbers end within the array.
  if (accessor.count > 0 && static_cast<long long>(accessor.offset) +
                                    static_cast<long long>(accessor.count - 1) * accessor.stride + width >
                                tokens)
    return Fail(xml, Failure::ExtAccessorPastArray);
  return 1;
}

// The registry holds a frame rate as the 32-bit float's bit pattern, as the scene step of the
// default import registers a recorded one.
void RegisterFrameRate(KEPHashDico& registry, const KEPUnicodeString& fileId, double rate) {
  const float value = static_cast<float>(rate);
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  registry.Insert(fileId, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

}  // namespace

unsigned char KEPMOColladaParser::ExtendedReading::ReadKeySource(const AnimationIds& ids, const std::string& reference,
                                                                 int narrow, int wide, int& count, int& width,
                                                                 std::optional<Scratch<double>>& values) {
  KEPIDOMNode_var source = ids.Find(reference);
  if (source.IsNull() || source->GetNodeName() != "source") return Fail(Failure::ExtSourceUnresolved);
  Accessor accessor;
  long long tokens = 0;
  if (!ReadAccessor(xml, source, "float_array", narrow, wide, accessor, width, tokens)) return 0;
  count = accessor.count;
  // The array whole (its tokens are bounded by its text), then the entries out of it. An array
  // that passes the range of int cannot be an animation's and is refused before any storage.
  int entries = 0;
  if (tokens > 0x7fffffff || !CheckedProduct(count, width, entries)) return Fail(Failure::ExtAccessorPastArray);
  Scratch<double> numbers(allocator, tokens, Unset{});
  if (!numbers) return Fail(Failure::ExtKeyStorage);
  if (accessor.cut) {
    const size_t length = LeadingTokensLength(accessor.text.Data(), accessor.text.Length(), tokens);
    int found = 0;
    if (!KEPMOXMLParserUtils::ParseDoubleArray(accessor.text.Data(), length, numbers.Get(), static_cast<int>(tokens),
                                               found) ||
        found != tokens)
      return Fail(Failure::ExtArrayNumbers);
  } else if (!parser.ProcessNode_PositionFromFloatData(accessor.array, numbers.Get(), static_cast<int>(tokens))) {
    return Fail(Failure::ExtArrayNumbers);
  }
  values.emplace(allocator, entries, Unset{});
  if (!*values) return Fail(Failure::ExtKeyStorage);
  for (int e = 0; e < count; ++e) {
    const double* from = numbers.Get() + accessor.offset + static_cast<size_t>(e) * accessor.stride;
    double* to = values->Get() + static_cast<size_t>(e) * width;
    for (int d = 0; d < width; ++d) to[d] = from[d];
  }
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadKeyInterpolations(const AnimationIds& ids,
                                                                         const std::string& reference,
                                                                         AnimationChannel& channel) {
  KEPIDOMNode_var source = ids.Find(reference);
  if (source.IsNull() || source->GetNodeName() != "source") return Fail(Failure::ExtSourceUnresolved);
  Accessor accessor;
  long long tokens = 0;
  int width = 1;
  if (!ReadAccessor(xml, source, "Name_array", 1, 1, accessor, width, tokens)) return 0;
  const int keys = channel.curve.keyCount;
  if (accessor.count < keys) return Fail(Failure::ExtChannelFewValues);
  channel.kinds.emplace(allocator, keys);
  if (!*channel.kinds) return Fail(Failure::ExtKeyStorage);
  // One pass over the names: the entry of key e is token offset + e * stride.
  const char* p = accessor.text.Data();
  const char* const end = p + accessor.text.Length();
  long long token = 0;
  int key = 0;
  long long wanted = accessor.offset;
  std::string unknown;
  while (key < keys) {
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
    if (p == end) break;
    const char* begin = p;
    while (p < end && !KEPTextScan::IsXmlSpace(*p)) ++p;
    if (token++ != wanted) continue;
    Interpolation kind = Interpolation::Linear;
    if (!InterpolationOfName(begin, static_cast<size_t>(p - begin), kind) && unknown.empty())
      unknown.assign(begin, static_cast<size_t>(p - begin));
    (*channel.kinds)[static_cast<size_t>(key)] = static_cast<unsigned char>(kind);
    ++key;
    wanted += accessor.stride;
  }
  // A name this import does not interpolate (CARDINAL, BSPLINE, ...) reads as LINEAR.
  if (!unknown.empty())
    ConsolePrintf("Animation channel %s: interpolation %s is read as LINEAR\n", channel.target.c_str(),
                  unknown.c_str());
  channel.curve.kinds = channel.kinds->Get();
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadChannel(const AnimationIds& ids, const KEPIDOMNode_var& element,
                                                               const std::vector<unsigned char>& movesJoint,
                                                               AnimationChannels& channels) {
  KEPUnicodeString targetText, samplerReference;
  xml.GetNodeAttribute(element, "target", targetText);
  xml.GetNodeAttribute(element, "source", samplerReference);
  const std::string& target = targetText.Std();

  // The target first: a channel that drives nothing of the skeleton is skipped, as the peers
  // skip it, whatever its sampler holds.
  TargetAddress address;
  if (!ParseTargetAddress(target, address)) {
    ConsolePrintf("Animation channel target \"%s\" is not an address of a transformation: skipped\n",
                  target.c_str());
    return 1;
  }
  const int node = NodeById(address.nodeId);
  if (node < 0) {
    ConsolePrintf("Animation channel target \"%s\" names no node: skipped\n", target.c_str());
    return 1;
  }
  if (!movesJoint[static_cast<size_t>(node)]) {
    ConsolePrintf("Animation channel target \"%s\" moves no joint: skipped\n", target.c_str());
    return 1;
  }
  const SceneNode& sceneNode = nodes[static_cast<size_t>(node)];
  int step = -1;
  for (int i = sceneNode.firstStep; i < sceneNode.firstStep + sceneNode.stepCount; ++i)
    if (steps[static_cast<size_t>(i)].sid == address.sid) {
      step = i;
      break;
    }
  // The default import reads only the node id of a target and takes the keys as the node's
  // matrix: a whole-element target on a node whose transform is one matrix drives that matrix
  // whatever its sid, so that the documents the default reads give the same motion here.
  if (step < 0 && sceneNode.stepCount == 1 && steps[static_cast<size_t>(sceneNode.firstStep)].kind == StepKind::Matrix &&
      address.member.empty() && address.indexCount == 0)
    step = sceneNode.firstStep;
  if (step < 0) {
    ConsolePrintf("Animation channel target \"%s\" names no transformation of its node: skipped\n", target.c_str());
    return 1;
  }
  const StepKind kind = steps[static_cast<size_t>(step)].kind;
  int first = 0, width = 0;
  if (!SelectStepValues(kind, address, first, width)) {
    ConsolePrintf("Animation channel target \"%s\" names no value of its %s: skipped\n", target.c_str(),
                  StepElementName(kind));
    return 1;
  }

  KEPIDOMNode_var sampler = ids.Find(samplerReference.Std());
  if (sampler.IsNull() || sampler->GetNodeName() != "sampler") return Fail(Failure::ExtChannelNoSampler);
  std::string input, output, interpolation, inTangent, outTangent;
  KEPUnicodeString semantic, reference;
  ForEachChildElement(sampler, "input", [&](const KEPIDOMNode_var& in) {
    xml.GetNodeAttribute(in, "semantic", semantic);
    xml.GetNodeAttribute(in, "source", reference);
    const std::string& s = semantic.Std();
    std::string* slot = s == "INPUT"           ? &input
                        : s == "OUTPUT"        ? &output
                        : s == "INTERPOLATION" ? &interpolation
                        : s == "IN_TANGENT"    ? &inTangent
                        : s == "OUT_TANGENT"   ? &outTangent
                                               : nullptr;
    // The first input of each semantic counts.
    if (slot && slot->empty()) *slot = reference.Std().empty() ? std::string(" ") : reference.Std();
  });
  if (input.empty() || output.empty()) return Fail(Failure::ExtSamplerInputs);

  auto channel = std::make_unique<AnimationChannel>();
  channel->target = target;
  channel->step = step;
  channel->first = first;
  Curve& curve = channel->curve;
  curve.matrix = kind == StepKind::Matrix && width == 16;

  int keys = 0, numbers = 0;
  if (!ReadKeySource(ids, input, 1, 1, keys, numbers, channel->times)) return Fail(Failure::ExtChannelKeyTimes);
  for (int k = 0; k < keys; ++k) {
    const double t = (*channel->times)[static_cast<size_t>(k)];
    if (!std::isfinite(t) || (k > 0 && t < (*channel->times)[static_cast<size_t>(k) - 1]))
      return Fail(Failure::ExtChannelTimesOrder);
  }
  if (keys == 0) {
    ConsolePrintf("Animation channel target \"%s\" has no keys: skipped\n", target.c_str());
    return 1;
  }
  int valueCount = 0;
  if (!ReadKeySource(ids, output, width, width, valueCount, numbers, channel->values))
    return Fail(Failure::ExtChannelValues);
  if (valueCount < keys) return Fail(Failure::ExtChannelFewValues);
  curve.keyCount = keys;
  curve.width = width;
  curve.times = channel->times->Get();
  curve.values = channel->values->Get();

  if (!interpolation.empty() && !ReadKeyInterpolations(ids, interpolation, *channel))
    return Fail(Failure::ExtChannelInterpolations);
  bool cubic = false;
  for (int k = 0; curve.kinds && k < keys; ++k)
    cubic = cubic || curve.kinds[k] == static_cast<unsigned char>(Interpolation::Bezier) ||
            curve.kinds[k] == static_cast<unsigned char>(Interpolation::Hermite);
  // A matrix interpolates decomposed, without tangents; other values read them where a key
  // asks for them: (time, value) pairs per value, or values only, as the stride tells.
  if (cubic && !curve.matrix) {
    if (inTangent.empty() || outTangent.empty()) {
      ConsolePrintf("Animation channel %s: BEZIER and HERMITE keys without IN_TANGENT and OUT_TANGENT are read as "
                    "LINEAR\n",
                    target.c_str());
    } else {
      int inCount = 0, outCount = 0, inWidth = 0, outWidth = 0;
      if (!ReadKeySource(ids, inTangent, width, 2 * width, inCount, inWidth, channel->inTangents) ||
          !ReadKeySource(ids, outTangent, width, 2 * width, outCount, outWidth, channel->outTangents))
        return Fail(Failure::ExtChannelTangents);
      if (inCount < keys || outCount < keys) return Fail(Failure::ExtChannelFewValues);
      // Both must be of one form: where only one of them is pairs, both are read as values
      // (the value of each pair, in place).
      if (inWidth != outWidth) {
        for (auto* tangents : {&channel->inTangents, &channel->outTangents}) {
          double* v = (*tangents)->Get();
          const bool pairs = (tangents == &channel->inTangents ? inWidth : outWidth) != width;
          const size_t entries = static_cast<size_t>(keys) * static_cast<size_t>(width);
          for (size_t e = 0; pairs && e < entries; ++e) v[e] = v[2 * e + 1];
        }
        inWidth = outWidth = width;
      }
      curve.tangentWidth = inWidth;
      curve.inTangents = channel->inTangents->Get();
      curve.outTangents = channel->outTangents->Get();
    }
  }
  channels.list.push_back(std::move(channel));
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::CountRestMotion() {
  const int jointCount = parser.m_skeletonDescription->GetNbJoints();
  const size_t motionBytes =
      KEPMOBasicMotion::StorageBytesFor(jointCount, 1) + KEPMOSkeleton::StorageBytesFor(jointCount);
  if (!parser.m_meter.Reserve(motionBytes, 0)) {
    parser.m_meter.Report("the motion of " + std::to_string(jointCount) + " joints x 1 key", motionBytes);
    return Fail(Failure::ExtRestMotionMemory);
  }
  parser.m_defaultMotionCounted = true;
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadAnimations() {
  // Without joints there is nothing for a motion to move (and Parse makes none).
  if (!parser.m_skeletonDescription) return 1;

  // Every animation of every library, in document order (an animation before the ones nested
  // in it), found without recursion; the sources and samplers of all of them by id.
  std::vector<KEPIDOMNode_var> animations;
  AnimationIds ids;
  std::vector<KEPIDOMNode_var> pending;
  ForEachChildElement(collada, "library_animations", [&](const KEPIDOMNode_var& library) {
    const size_t top = pending.size();
    ForEachChildElement(library, "animation", [&](const KEPIDOMNode_var& a) { pending.push_back(a); });
    // The children were pushed in document order; they are taken from the back.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(top), pending.end());
    while (pending.size() > top) {
      KEPIDOMNode_var animation = pending.back();
      pending.pop_back();
      animations.push_back(animation);
      IndexAnimationChildren(xml, animation, ids.document);
      const size_t nested = pending.size();
      ForEachChildElement(animation, "animation", [&](const KEPIDOMNode_var& a) { pending.push_back(a); });
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(nested), pending.end());
    }
  });

  // The nodes whose transforms move a joint: the joints and every node above one.
  std::vector<unsigned char> movesJoint(nodes.size(), 0);
  for (size_t i = nodes.size(); i-- > 0;) {
    if (nodes[i].joint) movesJoint[i] = 1;
    if (movesJoint[i] && nodes[i].parent >= 0) movesJoint[static_cast<size_t>(nodes[i].parent)] = 1;
    // The copies of an instanced node share its steps: a channel on it moves what they move.
    if (movesJoint[i] && nodes[i].stepOwner >= 0) movesJoint[static_cast<size_t>(nodes[i].stepOwner)] = 1;
  }

  AnimationChannels channels;
  for (const KEPIDOMNode_var& animation : animations) {
    ids.local.clear();
    IndexAnimationChildren(xml, animation, ids.local);
    unsigned char ok = 1;
    ForEachChildElement(animation, "channel", [&](const KEPIDOMNode_var& channel) {
      if (ok && !ReadChannel(ids, channel, movesJoint, channels)) ok = 0;
    });
    if (!ok) return Fail(Failure::ExtAnimationChannelFailed);
  }
  if (channels.list.empty()) return CountRestMotion();
  if (!BuildMotion(channels)) return Fail(Failure::ExtAnimationMotionFailed);
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::BuildMotion(AnimationChannels& channels) {
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  const int jointCount = description->GetNbJoints();
  const std::vector<std::unique_ptr<AnimationChannel>>& list = channels.list;

  // All channels on the same key times (bitwise): a frame per key with the keys' values as
  // they stand, so that what the default import reads comes out the same. Otherwise frames
  // at the document's rate (30 per second when it records none) from the earliest key to the
  // latest.
  const Curve& lead = list.front()->curve;
  bool common = true;
  double first = lead.times[0], last = lead.times[lead.keyCount - 1];
  for (const auto& channel : list) {
    const Curve& c = channel->curve;
    common = common && c.keyCount == lead.keyCount &&
             std::memcmp(c.times, lead.times, sizeof(double) * static_cast<size_t>(c.keyCount)) == 0;
    first = std::fmin(first, c.times[0]);
    last = std::fmax(last, c.times[c.keyCount - 1]);
  }
  const float recorded = frameRateRecorded ? parser.GetFrameRate(fileId) : -1.0f;
  // A recorded rate that is no rate (0, negative, infinite) samples as none recorded.
  const double sampleRate = recorded > 0.0f && std::isfinite(recorded) ? static_cast<double>(recorded) : 30.0;
  int frames = lead.keyCount;
  if (!common && !SampledFrameCount(first, last, sampleRate, kMaxSampledFrames, frames))
    return Fail(Failure::ExtFrameCount);

  const size_t motionBytes =
      KEPMOBasicMotion::StorageBytesFor(jointCount, frames) + KEPMOSkeleton::StorageBytesFor(jointCount);
  const size_t scratchBytes = sizeof(TransformStep) * steps.size() +
                              sizeof(KEPCDSTransformation) * static_cast<size_t>(jointCount) +
                              sizeof(CurveCursor) * list.size();
  if (!parser.m_meter.Reserve(motionBytes, scratchBytes)) {
    parser.m_meter.Report("the motion of " + std::to_string(jointCount) + " joints x " + std::to_string(frames) +
                              " frames",
                          motionBytes + scratchBytes);
    return Fail(Failure::ExtMotionMemory);
  }

  KEPMOBasicMotion* motion = description->CreateMotion();
  if (!motion) return Fail(Failure::ExtNoMotion);
  KEPMOSkeleton* skeleton = parser.m_factory->CreateSkeleton(description, nullptr);
  if (!skeleton) {
    parser.m_factory->Release(motion);
    return Fail(Failure::ExtNoWorkingSkeleton);
  }

  // The steps with the animated values of the frame written over the document's.
  std::vector<TransformStep> values = steps;
  std::vector<CurveCursor> cursors;
  cursors.reserve(list.size());
  for (const auto& channel : list) cursors.emplace_back(channel->curve);
  std::vector<KEPCDSTransformation> placements;
  for (int f = 0; f < frames; ++f) {
    const double t = common ? 0.0 : SampledFrameTime(first, last, sampleRate, f, frames);
    for (size_t c = 0; c < list.size(); ++c) {
      const AnimationChannel& channel = *list[c];
      double* to = values[static_cast<size_t>(channel.step)].values + channel.first;
      if (common) {
        const double* from = channel.curve.values + static_cast<size_t>(f) * channel.curve.width;
        for (int d = 0; d < channel.curve.width; ++d) to[d] = from[d];
      } else {
        cursors[c].Evaluate(t, to);
      }
    }
    JointPlacements(values, placements);
    if (placements.size() < static_cast<size_t>(jointCount)) {
      parser.m_factory->Release(skeleton);
      parser.m_factory->Release(motion);
      return Fail(Failure::ExtFrameJointMissing);
    }
    for (int j = 0; j < jointCount; ++j) {
      KEPMOSkeletonJointDescription* jointDescription = description->GetJoint(j);
      KEPMOSkeletonJoint* joint = jointDescription ? skeleton->GetJoint(jointDescription) : nullptr;
      if (!joint) {
        parser.m_factory->Release(skeleton);
        parser.m_factory->Release(motion);
        return Fail(Failure::ExtFrameJointMissing);
      }
      const KEPCDSTransformation& placement = placements[static_cast<size_t>(j)];
      KEPCDSQuaternion rotation(1.0, 0.0, 0.0, 0.0);
      rotation.ImportMatrix(placement.GetMatrix());
      double q[4];
      rotation.Get(q, true);
      joint->SetOrientation(q);
      joint->SetPosition(placement.GetVector().X(), placement.GetVector().Y(), placement.GetVector().Z());
    }
    motion->AddFrame(skeleton);
  }
  parser.m_factory->Release(skeleton);
  parser.m_motionRegistry.Insert(fileId, motion);

  // The rate the frames stand at, where the document records none: 1 / spacing of evenly
  // spaced shared keys (Blender writes its keys at frame / fps, so its rate comes back), else
  // the sampling rate (also for shared keys that are not evenly spaced, and for one key).
  if (!frameRateRecorded) {
    double rate = sampleRate;
    if (common) EvenKeyRate(lead.times, lead.keyCount, rate);
    RegisterFrameRate(parser.m_frameRateRegistry, fileId, rate);
  }
  return 1;
}
