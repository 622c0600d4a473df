// Extended import: animations. Every channel of every animation at any depth of the
// animation libraries, with its target resolved against the scene model, its sampler's key
// sources read, and all channels together turned into one motion: one frame per key when the
// channels share their key times, else sampled at the document's frame rate.
#include <algorithm>
#include <array>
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

struct KEPMOColladaParser::ExtendedReading::KeySet {
  Curve curve;
  std::optional<Scratch<double>> times, values, inTangents, outTangents;
  std::optional<Scratch<unsigned char>> kinds;
  bool empty = false;   // the INPUT source holds no keys
  bool finite = true;   // every value and tangent is a finite number
  // What reading the keys told the console, told again for each channel that shares them.
  std::string unknownInterpolation;
  bool cubicWithoutTangents = false;
};

struct KEPMOColladaParser::ExtendedReading::AnimationChannel {
  std::string target;  // as the document writes it, for the console
  int step = -1;       // the transformation step it drives, in the model's steps
  int first = 0;       // its first value there; curve.width values from it
  Curve curve;         // a view of the keys' curve
  const KeySet* keys = nullptr;
};

struct KEPMOColladaParser::ExtendedReading::AnimationChannels {
  std::vector<std::unique_ptr<AnimationChannel>> list;
  // The key sets read, by the sources they were read from and the width of their values.
  std::vector<std::unique_ptr<KeySet>> keySets;
  std::unordered_map<std::string, size_t> keySetOf;
  // Per node whose targets named a sid that is no step of it: the other elements of its own
  // content by sid (their element names), gathered once per node.
  std::unordered_map<int, std::unordered_map<std::string, std::string>> otherSids;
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

// The elements of a node's own content (its transformation steps, extras, instances; not the
// nodes below it, whose sids are theirs) that carry a sid, by sid (the first of each), with
// their element names. A channel's target that names such an element and no transformation
// step animates something that is not a transform: an exporter's dynamic attribute in an
// extra, a parameter of a bound material.
void ElementsWithSid(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node,
                     std::unordered_map<std::string, std::string>& names) {
  std::vector<KEPIDOMNode_var> pending;
  ForEachChildElement(node, nullptr, [&](const KEPIDOMNode_var& child) {
    if (child->GetNodeName() != "node") pending.push_back(child);
  });
  KEPUnicodeString value;
  while (!pending.empty()) {
    KEPIDOMNode_var element = pending.back();
    pending.pop_back();
    if (xml.GetNodeAttribute(element, "sid", value) && !value.IsEmpty())
      names.emplace(value.Std(), element->GetNodeName().Std());
    ForEachChildElement(element, nullptr, [&](const KEPIDOMNode_var& child) { pending.push_back(child); });
  }
}

// The stride of the accessor of the source a sampler's OUTPUT names (looked up as ids.Find
// does), or 0 when there is no such accessor or its stride does not read.
template <class Ids>
int OutputStride(KEPMOXMLParserUtils& xml, const Ids& ids, const KEPIDOMNode_var& sampler) {
  KEPIDOMNode_var source;
  KEPUnicodeString semantic, reference;
  ForEachChildElement(sampler, "input", [&](const KEPIDOMNode_var& in) {
    if (!source.IsNull()) return;
    xml.GetNodeAttribute(in, "semantic", semantic);
    if (semantic.Std() != "OUTPUT") return;
    xml.GetNodeAttribute(in, "source", reference);
    source = ids.Find(reference.Std());
  });
  if (source.IsNull()) return 0;
  KEPIDOMNode_var technique = xml.FindNode(source, "technique_common", 0, 0, nullptr);
  KEPIDOMNode_var accessor = technique.IsNull() ? technique : xml.FindNode(technique, "accessor", 0, 0, nullptr);
  int stride = 0;
  if (accessor.IsNull() || !OptionalCount(xml, accessor, "stride", 1, stride)) return 0;
  return stride;
}

// A channel for the console: its target, and the id of its animation where it has one (two
// channels written alike in two animations are then told apart).
std::string ChannelLabel(const std::string& target, const std::string& animation) {
  return "\"" + target + "\"" + (animation.empty() ? std::string() : " (animation \"" + animation + "\")");
}

// Channels that drive the same value of a transformation step: COLLADA gives no precedence, the
// import keeps document order (the later channel's value is the one the frame holds). Each pair
// gets one console line, so that a user sees why a joint does not move as one of them says.
// Linear in the channels: the last channel seen on each value of each step is kept.
// `animationOf` gives the id of the animation each channel is in (empty for none).

template <class Channel>
void ReportSharedValues(const std::vector<std::unique_ptr<Channel>>& list,
                        const std::vector<std::string>& animationOf) {
  std::unordered_map<int, std::array<int, 16>> owners;  // step -> channel per value, -1 for none
  for (size_t c = 0; c < list.size(); ++c) {
    const Channel& channel = *list[c];
    auto inserted = owners.emplace(channel.step, std::array<int, 16>());
    if (inserted.second) inserted.first->second.fill(-1);
    std::array<int, 16>& owner = inserted.first->second;
    // One line per pair, however many values the two share (at most 16 earlier channels).
    int reported[16];
    int reportedCount = 0;
    for (int d = channel.first; d < channel.first + channel.curve.width && d < 16; ++d) {
      const int earlier = owner[static_cast<size_t>(d)];
      owner[static_cast<size_t>(d)] = static_cast<int>(c);
      if (earlier < 0 || std::find(reported, reported + reportedCount, earlier) != reported + reportedCount) continue;
      reported[reportedCount++] = earlier;
      const size_t e = static_cast<size_t>(earlier);
      const std::string a = ChannelLabel(list[e]->target, animationOf[e]);
      const std::string b = ChannelLabel(channel.target, animationOf[c]);
      ConsolePrintf("Animation channels %s and %s drive the same value: the later one, %s, is read\n", a.c_str(),
                    b.c_str(), b.c_str());
    }
  }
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
                                                                         KeySet& set) {
  KEPIDOMNode_var source = ids.Find(reference);
  if (source.IsNull() || source->GetNodeName() != "source") return Fail(Failure::ExtSourceUnresolved);
  Accessor accessor;
  long long tokens = 0;
  int width = 1;
  if (!ReadAccessor(xml, source, "Name_array", 1, 1, accessor, width, tokens)) return 0;
  const int keys = set.curve.keyCount;
  if (accessor.count < keys) return Fail(Failure::ExtChannelFewValues);
  set.kinds.emplace(allocator, keys);
  if (!*set.kinds) return Fail(Failure::ExtKeyStorage);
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
    (*set.kinds)[static_cast<size_t>(key)] = static_cast<unsigned char>(kind);
    ++key;
    wanted += accessor.stride;
  }
  // A name this import does not interpolate (CARDINAL, BSPLINE, ...) reads as LINEAR (the
  // sampler's reading tells the console, for each channel).
  set.unknownInterpolation = unknown;
  set.curve.kinds = set.kinds->Get();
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
  KEPIDOMNode_var sampler = ids.Find(samplerReference.Std());
  const bool hasSampler = !sampler.IsNull() && sampler->GetNodeName() == "sampler";
  if (step < 0) {
    // A sid that names another element of the node (an extra's dynamic attribute, a material
    // parameter bound under the node's instance) animates no transform.
    auto sids = channels.otherSids.find(node);
    if (sids == channels.otherSids.end()) {
      sids = channels.otherSids.emplace(node, std::unordered_map<std::string, std::string>()).first;
      ElementsWithSid(xml, sceneNode.element, sids->second);
    }
    const auto named = sids->second.find(address.sid);
    if (named != sids->second.end()) {
      ConsolePrintf("Animation channel target \"%s\" names a <%s> of its node, not a transformation: skipped\n",
                    target.c_str(), named->second.c_str());
      return 1;
    }
    // The default import reads only the node id of a target and takes the keys as the node's
    // matrix: a whole-element target on a node whose transform is one matrix drives that matrix
    // whatever its sid, so that the documents the default reads give the same motion here. Its
    // keys must be matrices: other values (a morph weight, any one number) drive no matrix.
    if (sceneNode.stepCount == 1 && steps[static_cast<size_t>(sceneNode.firstStep)].kind == StepKind::Matrix &&
        address.member.empty() && address.indexCount == 0) {
      const int stride = hasSampler ? OutputStride(xml, ids, sampler) : 16;
      if (stride > 0 && stride < 16) {
        ConsolePrintf("Animation channel target \"%s\" names no transformation of its node and its keys are %d "
                      "number%s, not matrices: skipped\n",
                      target.c_str(), stride, stride == 1 ? "" : "s");
        return 1;
      }
      step = sceneNode.firstStep;
    }
  }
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

  if (!hasSampler) return Fail(Failure::ExtChannelNoSampler);
  const KeySet* keys = nullptr;
  if (!ReadSampler(ids, sampler, target, kind == StepKind::Matrix && width == 16, width, channels, keys)) return 0;
  if (!keys) return 1;
  // The bottom row of a matrix (elements 12 to 15) is 0 0 0 1 in every rigid placement: keys
  // that hold just that (exporters that write a channel on every element write them) change
  // nothing; others would make the matrix projective, which no placement can carry.
  if (kind == StepKind::Matrix && width == 1 && first >= 12) {
    const double rigid = first == 15 ? 1.0 : 0.0;
    bool holds = true;
    for (int k = 0; holds && k < keys->curve.keyCount; ++k) holds = keys->curve.values[k] == rigid;
    if (!holds) {
      ConsolePrintf("Animation channel target \"%s\" animates row 3 of a matrix, which a rigid placement cannot "
                    "hold: skipped\n",
                    target.c_str());
      return 1;
    }
  }

  auto channel = std::make_unique<AnimationChannel>();
  channel->target = target;
  channel->step = step;
  channel->first = first;
  channel->curve = keys->curve;
  channel->keys = keys;
  channels.list.push_back(std::move(channel));
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadSampler(const AnimationIds& ids, const KEPIDOMNode_var& sampler,
                                                               const std::string& target, bool matrix, int width,
                                                               AnimationChannels& channels, const KeySet*& keys) {
  keys = nullptr;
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

  // The keys are those of the source elements the inputs name (as resolved from this channel's
  // animation), whatever the sampler: a set read before for the same sources and width is the
  // same set. A missing input is told apart from one that names nothing.
  std::string identity(reinterpret_cast<const char*>(&width), sizeof width);
  identity += matrix ? 'm' : 'v';
  for (const std::string* named : {&input, &output, &interpolation, &inTangent, &outTangent}) {
    const KEPIDOMNode_var source = named->empty() ? KEPIDOMNode_var() : ids.Find(*named);
    const void* element = source.IsNull() ? nullptr : source->GetImpl();
    identity.append(reinterpret_cast<const char*>(&element), sizeof element);
    identity += named->empty() ? '-' : '+';
  }
  KeySet* set = nullptr;
  const auto known = channels.keySetOf.find(identity);
  if (known != channels.keySetOf.end()) {
    set = channels.keySets[known->second].get();
    if (set->empty) {
      ConsolePrintf("Animation channel target \"%s\" has no keys: skipped\n", target.c_str());
      return 1;
    }
    if (!set->unknownInterpolation.empty())
      ConsolePrintf("Animation channel %s: interpolation %s is read as LINEAR\n", target.c_str(),
                    set->unknownInterpolation.c_str());
    if (set->cubicWithoutTangents)
      ConsolePrintf("Animation channel %s: BEZIER and HERMITE keys without IN_TANGENT and OUT_TANGENT are read as "
                    "LINEAR\n",
                    target.c_str());
    keys = set;
    return 1;
  }

  auto made = std::make_unique<KeySet>();
  Curve& curve = made->curve;
  curve.matrix = matrix;
  ++parser.m_extendedWork.samplersRead;

  int keyCount = 0, numbers = 0;
  if (!ReadKeySource(ids, input, 1, 1, keyCount, numbers, made->times)) return Fail(Failure::ExtChannelKeyTimes);
  for (int k = 0; k < keyCount; ++k) {
    const double t = (*made->times)[static_cast<size_t>(k)];
    if (!std::isfinite(t) || (k > 0 && t < (*made->times)[static_cast<size_t>(k) - 1]))
      return Fail(Failure::ExtChannelTimesOrder);
  }
  if (keyCount == 0) {
    made->empty = true;
    channels.keySetOf.emplace(identity, channels.keySets.size());
    channels.keySets.push_back(std::move(made));
    ConsolePrintf("Animation channel target \"%s\" has no keys: skipped\n", target.c_str());
    return 1;
  }
  int valueCount = 0;
  if (!ReadKeySource(ids, output, width, width, valueCount, numbers, made->values))
    return Fail(Failure::ExtChannelValues);
  if (valueCount < keyCount) return Fail(Failure::ExtChannelFewValues);
  curve.keyCount = keyCount;
  curve.width = width;
  curve.times = made->times->Get();
  curve.values = made->values->Get();

  if (!interpolation.empty()) {
    if (!ReadKeyInterpolations(ids, interpolation, *made)) return Fail(Failure::ExtChannelInterpolations);
    if (!made->unknownInterpolation.empty())
      ConsolePrintf("Animation channel %s: interpolation %s is read as LINEAR\n", target.c_str(),
                    made->unknownInterpolation.c_str());
  }
  bool cubic = false;
  for (int k = 0; curve.kinds && k < keyCount; ++k)
    cubic = cubic || curve.kinds[k] == static_cast<unsigned char>(Interpolation::Bezier) ||
            curve.kinds[k] == static_cast<unsigned char>(Interpolation::Hermite);
  // A matrix interpolates decomposed, without tangents; other values read them where a key
  // asks for them: (time, value) pairs per value, or values only, as the stride tells.
  if (cubic && !curve.matrix) {
    if (inTangent.empty() || outTangent.empty()) {
      made->cubicWithoutTangents = true;
      ConsolePrintf("Animation channel %s: BEZIER and HERMITE keys without IN_TANGENT and OUT_TANGENT are read as "
                    "LINEAR\n",
                    target.c_str());
    } else {
      int inCount = 0, outCount = 0, inWidth = 0, outWidth = 0;
      if (!ReadKeySource(ids, inTangent, width, 2 * width, inCount, inWidth, made->inTangents) ||
          !ReadKeySource(ids, outTangent, width, 2 * width, outCount, outWidth, made->outTangents))
        return Fail(Failure::ExtChannelTangents);
      if (inCount < keyCount || outCount < keyCount) return Fail(Failure::ExtChannelFewValues);
      // Both must be of one form: where only one of them is pairs, both are read as values
      // (the value of each pair, in place).
      if (inWidth != outWidth) {
        for (auto* tangents : {&made->inTangents, &made->outTangents}) {
          double* v = (*tangents)->Get();
          const bool pairs = (tangents == &made->inTangents ? inWidth : outWidth) != width;
          const size_t entries = static_cast<size_t>(keyCount) * static_cast<size_t>(width);
          for (size_t e = 0; pairs && e < entries; ++e) v[e] = v[2 * e + 1];
        }
        inWidth = outWidth = width;
      }
      curve.tangentWidth = inWidth;
      curve.inTangents = made->inTangents->Get();
      curve.outTangents = made->outTangents->Get();
    }
  }
  // Whether the keys can give a number that is not finite: the document's own, which each mode
  // reads as it always has (a placement made of them is not checked).
  const size_t valueNumbers = static_cast<size_t>(keyCount) * static_cast<size_t>(width);
  for (size_t v = 0; made->finite && v < valueNumbers; ++v) made->finite = std::isfinite(curve.values[v]);
  const size_t tangentNumbers = static_cast<size_t>(keyCount) * static_cast<size_t>(curve.tangentWidth);
  for (size_t v = 0; made->finite && curve.inTangents && v < tangentNumbers; ++v)
    made->finite = std::isfinite(curve.inTangents[v]) && std::isfinite(curve.outTangents[v]);
  keys = made.get();
  channels.keySetOf.emplace(identity, channels.keySets.size());
  channels.keySets.push_back(std::move(made));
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
  // The channels each animation read (its own, not those of the animations nested in it).
  std::vector<std::pair<size_t, size_t>> channelRanges;
  channelRanges.reserve(animations.size());
  for (const KEPIDOMNode_var& animation : animations) {
    ids.local.clear();
    IndexAnimationChildren(xml, animation, ids.local);
    unsigned char ok = 1;
    const size_t before = channels.list.size();
    ForEachChildElement(animation, "channel", [&](const KEPIDOMNode_var& channel) {
      if (ok && !ReadChannel(ids, channel, movesJoint, channels)) ok = 0;
    });
    if (!ok) return Fail(Failure::ExtAnimationChannelFailed);
    channelRanges.emplace_back(before, channels.list.size());
  }
  std::vector<std::string> animationOf(channels.list.size());
  KEPUnicodeString animationId;
  for (size_t a = 0; a < animations.size(); ++a)
    if (channelRanges[a].first < channelRanges[a].second && xml.GetNodeAttribute(animations[a], "id", animationId))
      for (size_t c = channelRanges[a].first; c < channelRanges[a].second; ++c) animationOf[c] = animationId.Std();
  ReportSharedValues(channels.list, animationOf);
  if (channels.list.empty()) {
    if (!CountRestMotion()) return 0;
  } else if (!BuildMotion(channels)) {
    return Fail(Failure::ExtAnimationMotionFailed);
  }
  if (!ReadClips(animations, channelRanges, channels)) return Fail(Failure::ExtClipsFailed);
  return 1;
}

namespace {

// A number attribute of a clip: absent (the fallback), a finite number, or false.
bool ClipTime(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& clip, const char* name, bool& present,
              double& value) {
  KEPUnicodeString text;
  present = xml.GetNodeAttribute(clip, name, text) != 0;
  if (!present) return true;
  text.Strip(3);
  const char* begin = text.ConvertToChar();
  return !text.IsEmpty() && KEPMOXMLParserUtils::ConvertDouble(begin, begin + text.Std().size(), value) &&
         std::isfinite(value);
}

}  // namespace

unsigned char KEPMOColladaParser::ExtendedReading::ReadClips(
    const std::vector<KEPIDOMNode_var>& animations, const std::vector<std::pair<size_t, size_t>>& channelRanges,
    const AnimationChannels& channels) {
  std::vector<KEPIDOMNode_var> clipElements;
  ForEachChildElement(collada, "library_animation_clips", [&](const KEPIDOMNode_var& library) {
    ForEachChildElement(library, "animation_clip", [&](const KEPIDOMNode_var& clip) { clipElements.push_back(clip); });
  });
  if (clipElements.empty()) return 1;

  // The animations by id (the first of an id) and by element, for the instances' urls and the
  // animations nested in the ones they name.
  std::unordered_map<std::string, size_t> animationById;
  std::unordered_map<const void*, size_t> animationByElement;
  KEPUnicodeString text;
  for (size_t a = 0; a < animations.size(); ++a) {
    animationByElement.emplace(animations[a]->GetImpl(), a);
    if (xml.GetNodeAttribute(animations[a], "id", text) && !text.IsEmpty()) animationById.emplace(text.Std(), a);
  }

  std::vector<AnimationClip>& clips = parser.m_clips[fileId.Std()];
  std::unordered_map<std::string, int> usedIds;
  // The clip that last took each channel, so that a channel instanced twice counts once.
  std::vector<int> takenBy(channels.list.size(), -1);
  const float recorded = frameRateRecorded ? parser.GetFrameRate(fileId) : -1.0f;
  const bool hasRecorded = recorded > 0.0f && std::isfinite(recorded);
  for (size_t place = 0; place < clipElements.size(); ++place) {
    const KEPIDOMNode_var& element = clipElements[place];
    KEPUnicodeString idText, nameText;
    xml.GetNodeAttribute(element, "id", idText);
    xml.GetNodeAttribute(element, "name", nameText);
    AnimationClip clip;
    clip.name = nameText.Std();
    // Its identifier, unique among the clips read before it (a clip that is skipped keeps none).
    const std::string written = !idText.IsEmpty() ? idText.Std()
                                : !clip.name.empty() ? clip.name
                                                     : "clip-" + std::to_string(place + 1);
    std::string id = written;
    for (int n = 2; usedIds.count(id); ++n) id = written + "-" + std::to_string(n);
    if (id != written)
      ConsolePrintf("Animation clip \"%s\": a clip before it has that identifier: read as \"%s\"\n", written.c_str(),
                    id.c_str());
    clip.id = id;

    bool hasStart = false, hasEnd = false;
    if (!ClipTime(xml, element, "start", hasStart, clip.start) || !ClipTime(xml, element, "end", hasEnd, clip.end)) {
      ConsolePrintf("Animation clip \"%s\": its start or end is not a number: skipped\n", id.c_str());
      continue;
    }
    if (!hasStart) clip.start = 0.0;

    // The channels of the animations it instantiates, each animation with those nested in it.
    std::vector<size_t> taken;
    std::vector<KEPIDOMNode_var> pending;
    ForEachChildElement(element, "instance_animation", [&](const KEPIDOMNode_var& instance) {
      KEPUnicodeString url;
      xml.GetNodeAttribute(instance, "url", url);
      const std::string& u = url.Std();
      const auto found = u.size() > 1 && u[0] == '#' ? animationById.find(u.substr(1)) : animationById.end();
      if (found == animationById.end()) {
        ConsolePrintf("Animation clip \"%s\": instance_animation \"%s\" names no animation: left out\n", id.c_str(),
                      u.c_str());
        return;
      }
      pending.push_back(animations[found->second]);
      while (!pending.empty()) {
        KEPIDOMNode_var animation = pending.back();
        pending.pop_back();
        const auto index = animationByElement.find(animation->GetImpl());
        if (index == animationByElement.end()) continue;
        const std::pair<size_t, size_t>& range = channelRanges[index->second];
        for (size_t c = range.first; c < range.second; ++c)
          if (takenBy[c] != static_cast<int>(place)) {
            takenBy[c] = static_cast<int>(place);
            taken.push_back(c);
          }
        ForEachChildElement(animation, "animation", [&](const KEPIDOMNode_var& nested) { pending.push_back(nested); });
      }
    });
    // Document order, so that of two channels on one value the later one is read, as in the
    // document's motion.
    std::sort(taken.begin(), taken.end());
    std::vector<const AnimationChannel*> list;
    list.reserve(taken.size());
    for (size_t c : taken) list.push_back(channels.list[c].get());

    // The span: the clip's start to end (to its latest key without an end), at the recorded
    // rate, else at the rate of the clip's evenly spaced shared keys, else 30 per second; one
    // frame per key when the clip's channels share their keys and they run from start to end.
    bool shared = !list.empty();
    double latest = clip.start;
    for (const AnimationChannel* channel : list) {
      const Curve& c = channel->curve;
      const Curve& lead = list.front()->curve;
      shared = shared && c.keyCount == lead.keyCount &&
               std::memcmp(c.times, lead.times, sizeof(double) * static_cast<size_t>(c.keyCount)) == 0;
      latest = std::fmax(latest, c.times[c.keyCount - 1]);
    }
    if (!hasEnd) clip.end = latest;
    if (clip.end < clip.start) {
      ConsolePrintf("Animation clip \"%s\": its end comes before its start: skipped\n", id.c_str());
      continue;
    }
    FrameSpan span;
    span.first = clip.start;
    span.last = clip.end;
    span.rate = hasRecorded ? static_cast<double>(recorded) : 30.0;
    const Curve* lead = list.empty() ? nullptr : &list.front()->curve;
    double evenRate = 0.0;
    const bool even = shared && EvenKeyRate(lead->times, lead->keyCount, evenRate);
    if (!hasRecorded && even) span.rate = evenRate;
    if (shared && lead->times[0] == clip.start && lead->times[lead->keyCount - 1] == clip.end) {
      span.sharedKeys = true;
      span.count = lead->keyCount;
    } else if (!SampledFrameCount(clip.start, clip.end, span.rate, kMaxSampledFrames, span.count)) {
      return Fail(Failure::ExtClipFrameCount);
    }
    clip.frameRate = static_cast<float>(span.rate);
    if (!MakeMotion(channels, taken, span, clip.motion)) return Fail(Failure::ExtClipMotionFailed);
    usedIds.emplace(clip.id, static_cast<int>(place));
    clips.push_back(clip);
  }
  return 1;
}

// ---- The motion ----------------------------------------------------------------------------

// The channels of a motion prepared for its frames. A frame writes the values of the channels
// into the steps they drive, multiplies again only the nodes whose chains those steps move (and
// of each only what moves: the steps no channel drives are multiplied once, here), and places
// again only the joints below them; everything else keeps its rest placement, set once.
struct KEPMOColladaParser::ExtendedReading::MotionPlan {
  struct Segment {
    int slot = -1;            // a driven step (its slot), or -1: `constant`
    KEPMO4x4Matrix constant;  // the product of steps no channel drives, in document order
  };
  std::vector<const KeySet*> keySets;  // each key set the channels read, once
  // The channels kept (of two on the same values of a step, the later one writes last and
  // alone counts), each with its key set and the slot of its step.
  std::vector<const AnimationChannel*> channels;
  std::vector<int> keySetOfChannel, slotOfChannel;
  std::vector<TransformStep> driven;  // the driven steps, by slot, with the frame's values
  std::vector<int> movingNodes;       // the nodes multiplied again each frame, in pre-order
  std::vector<int> segmentBegin;      // per moving node, its segments (one more entry at the end)
  std::vector<Segment> segments;
  std::vector<unsigned char> moving;  // per node
  std::vector<unsigned char> finite;  // per node: its chain's inputs (steps and keys) are finite
  std::vector<int> movingJoints;      // rising
  std::vector<unsigned char> jointMoves;
  int movingPlainNodes = 0;
};

void KEPMOColladaParser::ExtendedReading::PlanMotion(const AnimationChannels& channels,
                                                     const std::vector<size_t>& subset, MotionPlan& plan) {
  plan = MotionPlan();
  // The later of two channels on the same values wins; the earlier one is not evaluated.
  std::vector<size_t> kept;
  {
    std::unordered_map<long long, int> written;  // (step, first, width) -> seen
    for (size_t i = subset.size(); i-- > 0;) {
      const AnimationChannel& c = *channels.list[subset[i]];
      const long long key = (static_cast<long long>(c.step) * 16 + c.first) * 17 + c.curve.width;
      if (written.emplace(key, 1).second) kept.push_back(subset[i]);
    }
    std::reverse(kept.begin(), kept.end());
  }
  std::unordered_map<const KeySet*, int> setIndex;
  std::unordered_map<int, int> slotOfStep;
  // Per step: a channel drives it (2: with keys that are not all finite). A node is driven when
  // one of its steps is: the copies of an instanced node share its steps, and move with it.
  std::vector<unsigned char> drivenStep(steps.size(), 0);
  for (size_t index : kept) {
    const AnimationChannel& c = *channels.list[index];
    const auto set = setIndex.emplace(c.keys, static_cast<int>(plan.keySets.size()));
    if (set.second) plan.keySets.push_back(c.keys);
    const auto slot = slotOfStep.emplace(c.step, static_cast<int>(plan.driven.size()));
    if (slot.second) plan.driven.push_back(steps[static_cast<size_t>(c.step)]);
    unsigned char& mark = drivenStep[static_cast<size_t>(c.step)];
    mark = static_cast<unsigned char>(std::max<int>(mark, c.keys->finite ? 1 : 2));
    plan.channels.push_back(&c);
    plan.keySetOfChannel.push_back(set.first->second);
    plan.slotOfChannel.push_back(slot.first->second);
  }
  std::vector<unsigned char> drivenNode(nodes.size(), 0), nonFiniteKeys(nodes.size(), 0);
  for (size_t n = 0; n < nodes.size(); ++n)
    for (int i = nodes[n].firstStep; i < nodes[n].firstStep + nodes[n].stepCount; ++i) {
      drivenNode[n] = drivenNode[n] || drivenStep[static_cast<size_t>(i)];
      nonFiniteKeys[n] = nonFiniteKeys[n] || drivenStep[static_cast<size_t>(i)] == 2;
    }

  // A chain moves when its node is driven or when it takes a moving chain of a plain parent;
  // it is multiplied again only when a joint's placement takes it.
  plan.moving.assign(nodes.size(), 0);
  plan.finite.assign(nodes.size(), 1);
  std::vector<unsigned char> dynamic(nodes.size(), 0);
  for (size_t n = 0; n < nodes.size(); ++n) {
    const int parent = nodes[n].parent;
    dynamic[n] = drivenNode[n];
    if (parent >= 0 && nodes[static_cast<size_t>(parent)].jointIndex < 0 && dynamic[static_cast<size_t>(parent)])
      dynamic[n] = 1;
    plan.finite[n] = finiteSteps[n] && !nonFiniteKeys[n] && (parent < 0 || plan.finite[static_cast<size_t>(parent)]);
    if (!dynamic[n] || !placesJoint[n]) continue;
    plan.moving[n] = 1;
    plan.movingNodes.push_back(static_cast<int>(n));
    if (nodes[n].jointIndex < 0) ++plan.movingPlainNodes;
    plan.segmentBegin.push_back(static_cast<int>(plan.segments.size()));
    bool constant = false;  // the last segment is a product of undriven steps
    for (int i = nodes[n].firstStep; i < nodes[n].firstStep + nodes[n].stepCount; ++i) {
      const auto slot = slotOfStep.find(i);
      if (slot != slotOfStep.end()) {
        MotionPlan::Segment segment;
        segment.slot = slot->second;
        plan.segments.push_back(segment);
        constant = false;
        continue;
      }
      const KEPMO4x4Matrix m = StepMatrix(steps[static_cast<size_t>(i)]);
      ++parser.m_extendedWork.stepsEvaluated;
      if (constant) {
        plan.segments.back().constant = KEPMO4x4Matrix::Product(plan.segments.back().constant, m);
      } else {
        MotionPlan::Segment segment;
        segment.constant = m;
        plan.segments.push_back(segment);
        constant = true;
      }
    }
  }
  plan.segmentBegin.push_back(static_cast<int>(plan.segments.size()));

  // A joint moves with its chain, and with its parent joint (whose scale its translation takes).
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  const int jointCount = description->GetNbJoints();
  plan.jointMoves.assign(static_cast<size_t>(jointCount), 0);
  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* joint = description->GetJoint(j);
    const int node = j < static_cast<int>(nodeOfJoint.size()) ? nodeOfJoint[static_cast<size_t>(j)] : -1;
    if (!joint || node < 0) continue;
    KEPMOSkeletonJointDescription* parent = joint->GetParent();
    const int p = parent ? parent->GetIndex() : -1;
    const bool parentMoves = p >= 0 && p < j && plan.jointMoves[static_cast<size_t>(p)];
    if (plan.moving[static_cast<size_t>(node)] || parentMoves) {
      plan.jointMoves[static_cast<size_t>(j)] = 1;
      plan.movingJoints.push_back(j);
    }
  }
}

namespace {

// The work of one frame: the placements it makes (joints that move, plain nodes multiplied
// again) and the values it evaluates (key sets, channels).
unsigned long long FrameWork(size_t joints, int plainNodes, size_t keySets, size_t channels) {
  return static_cast<unsigned long long>(joints) + static_cast<unsigned long long>(plainNodes) +
         static_cast<unsigned long long>(keySets) + static_cast<unsigned long long>(channels);
}

bool Finite(const KEPMO4x4Matrix& m) {
  for (double v : m.m)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

unsigned char KEPMOColladaParser::ExtendedReading::CheckResampleLimit(const MotionPlan& plan, const FrameSpan& span) {
  const unsigned long long limit = parser.m_resampleLimit;
  if (limit == 0) return 1;
  const unsigned long long perFrame =
      FrameWork(plan.movingJoints.size(), plan.movingPlainNodes, plan.keySets.size(), plan.channels.size());
  const unsigned long long work = perFrame * static_cast<unsigned long long>(span.count);
  if (work <= limit) return 1;
  xml.ReportError(KEPUnicodeString(
      ("Animation: the motion asks for " + std::to_string(span.count) + " frames x " + std::to_string(perFrame) +
       " placements and values each (joints that move " + std::to_string(plan.movingJoints.size()) +
       ", nodes above them " + std::to_string(plan.movingPlainNodes) + ", key sets " +
       std::to_string(plan.keySets.size()) + ", channels " + std::to_string(plan.channels.size()) +
       ") = " + std::to_string(work) + ", past the resample limit of " + std::to_string(limit))
          .c_str()));
  return Fail(Failure::ExtResampleLimit);
}

unsigned char KEPMOColladaParser::ExtendedReading::SampleMotion(MotionPlan& plan, const FrameSpan& span,
                                                                KEPMOBasicMotion& motion, KEPMOSkeleton& skeleton) {
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  const int jointCount = description->GetNbJoints();
  ExtendedWork& work = parser.m_extendedWork;

  // The rest pose: every joint that does not move keeps it, set once in the working skeleton.
  std::vector<KEPCDSTransformation> restPlacements;
  JointPlacements(steps, restPlacements);
  // The first document's rest pose was checked with its skeleton; a later one's is here.
  if (!CheckRestFinite(restPlacements)) return Fail(Failure::ExtFramePlacementNotFinite);
  const std::vector<Matrix3> restRests = rests;
  const std::vector<unsigned char> restIdentity = restIsIdentity;
  std::vector<KEPMOSkeletonJoint*> joints(static_cast<size_t>(jointCount), nullptr);
  auto set = [&](KEPMOSkeletonJoint& joint, const KEPCDSTransformation& placement) {
    KEPCDSQuaternion rotation(1.0, 0.0, 0.0, 0.0);
    rotation.ImportMatrix(const_cast<KEPCDSTransformation&>(placement).GetMatrix());
    double q[4];
    rotation.Get(q, true);
    joint.SetOrientation(q);
    const KEPCDS3Vector& v = const_cast<KEPCDSTransformation&>(placement).GetVector();
    joint.SetPosition(v.X(), v.Y(), v.Z());
  };
  auto nodeName = [&](int node) {
    const SceneNode& n = nodes[static_cast<size_t>(node)];
    return !n.id.empty() ? n.id : !n.name.empty() ? n.name : "#" + std::to_string(node + 1) + " of the scene";
  };
  for (int j = 0; j < jointCount; ++j) {
    KEPMOSkeletonJointDescription* jointDescription = description->GetJoint(j);
    KEPMOSkeletonJoint* joint = jointDescription ? skeleton.GetJoint(jointDescription) : nullptr;
    if (!joint) return Fail(Failure::ExtFrameJointMissing);
    joints[static_cast<size_t>(j)] = joint;
    if (!plan.jointMoves[static_cast<size_t>(j)]) set(*joint, restPlacements[static_cast<size_t>(j)]);
  }

  std::vector<double> keyValues(plan.keySets.size() * 16);
  std::vector<const double*> keyOut(plan.keySets.size());
  std::vector<CurveCursor> cursors;
  cursors.reserve(plan.keySets.size());
  for (const KeySet* keys : plan.keySets) cursors.emplace_back(keys->curve);
  // The chains of the moving nodes, by their place among them.
  std::vector<KEPMO4x4Matrix> chains(plan.movingNodes.size());
  std::vector<int> movingSlot(nodes.size(), -1);
  for (size_t i = 0; i < plan.movingNodes.size(); ++i) movingSlot[static_cast<size_t>(plan.movingNodes[i])] = static_cast<int>(i);
  auto chainOf = [&](int node) -> const KEPMO4x4Matrix& {
    return plan.moving[static_cast<size_t>(node)] ? chains[static_cast<size_t>(movingSlot[static_cast<size_t>(node)])]
                                                  : restChain[static_cast<size_t>(chainSlot[static_cast<size_t>(node)])];
  };
  std::vector<KEPCDSTransformation> placements(static_cast<size_t>(jointCount));
  std::vector<Matrix3> frameRests(static_cast<size_t>(jointCount));
  std::vector<unsigned char> frameIdentity(static_cast<size_t>(jointCount), 1);

  for (int f = 0; f < span.count; ++f) {
    // Each key set once, whatever the number of channels that read it.
    const double t = span.sharedKeys ? 0.0 : SampledFrameTime(span.first, span.last, span.rate, f, span.count);
    for (size_t k = 0; k < plan.keySets.size(); ++k) {
      const Curve& curve = plan.keySets[k]->curve;
      if (span.sharedKeys) {
        keyOut[k] = curve.values + static_cast<size_t>(f) * static_cast<size_t>(curve.width);
      } else {
        cursors[k].Evaluate(t, keyValues.data() + 16 * k);
        keyOut[k] = keyValues.data() + 16 * k;
      }
    }
    work.samplersEvaluated += plan.keySets.size();
    for (size_t c = 0; c < plan.channels.size(); ++c) {
      const AnimationChannel& channel = *plan.channels[c];
      const double* from = keyOut[static_cast<size_t>(plan.keySetOfChannel[c])];
      double* to = plan.driven[static_cast<size_t>(plan.slotOfChannel[c])].values + channel.first;
      for (int d = 0; d < channel.curve.width; ++d) to[d] = from[d];
    }
    work.channelsEvaluated += plan.channels.size();

    // The chains that move, parents first.
    for (size_t i = 0; i < plan.movingNodes.size(); ++i) {
      const int n = plan.movingNodes[i];
      KEPMO4x4Matrix local;
      bool any = false;
      for (int s = plan.segmentBegin[i]; s < plan.segmentBegin[i + 1]; ++s) {
        const MotionPlan::Segment& segment = plan.segments[static_cast<size_t>(s)];
        if (segment.slot >= 0) ++work.stepsEvaluated;
        const KEPMO4x4Matrix m =
            segment.slot >= 0 ? StepMatrix(plan.driven[static_cast<size_t>(segment.slot)]) : segment.constant;
        local = any ? KEPMO4x4Matrix::Product(local, m) : m;
        any = true;
      }
      const int parent = nodes[static_cast<size_t>(n)].parent;
      KEPMO4x4Matrix& chain = chains[i];
      chain = parent < 0 || nodes[static_cast<size_t>(parent)].jointIndex >= 0
                  ? local
                  : KEPMO4x4Matrix::Product(chainOf(parent), local);
      if (!Finite(chain) && plan.finite[static_cast<size_t>(n)]) {
        xml.ReportError(KEPUnicodeString(("Animation: at frame " + std::to_string(f) + " the transform of node " +
                                          nodeName(n) + " is not finite: its values multiply past the range of double")
                                             .c_str()));
        return Fail(Failure::ExtFramePlacementNotFinite);
      }
    }
    work.nodesEvaluated += plan.movingNodes.size();

    // The joints that move, parents first.
    for (int j : plan.movingJoints) {
      const int node = nodeOfJoint[static_cast<size_t>(j)];
      KEPMOSkeletonJointDescription* parent = description->GetJoint(j)->GetParent();
      const int p = parent ? parent->GetIndex() : -1;
      const Matrix3* parentRest = nullptr;
      if (p >= 0 && p < jointCount) {
        const bool moves = plan.jointMoves[static_cast<size_t>(p)] != 0;
        if (moves ? !frameIdentity[static_cast<size_t>(p)] : !restIdentity[static_cast<size_t>(p)])
          parentRest = moves ? &frameRests[static_cast<size_t>(p)] : &restRests[static_cast<size_t>(p)];
      }
      bool identity = false;
      KEPCDSTransformation& placement = placements[static_cast<size_t>(j)];
      PlaceJoint(chainOf(node), parentRest, placement, frameRests[static_cast<size_t>(j)], identity);
      frameIdentity[static_cast<size_t>(j)] = identity ? 1 : 0;
      if (!IsFinite(placement) && plan.finite[static_cast<size_t>(node)]) {
        xml.ReportError(KEPUnicodeString(("Animation: at frame " + std::to_string(f) + " the placement of joint " +
                                          nodeName(node) +
                                          " is not finite: its transforms multiply past the range of double")
                                             .c_str()));
        return Fail(Failure::ExtFramePlacementNotFinite);
      }
      set(*joints[static_cast<size_t>(j)], placement);
    }
    work.jointsPlaced += plan.movingJoints.size();
    motion.AddFrame(&skeleton);
  }
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::BuildMotion(AnimationChannels& channels) {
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
             (c.times == lead.times ||
              std::memcmp(c.times, lead.times, sizeof(double) * static_cast<size_t>(c.keyCount)) == 0);
    first = std::fmin(first, c.times[0]);
    last = std::fmax(last, c.times[c.keyCount - 1]);
  }
  const float recorded = frameRateRecorded ? parser.GetFrameRate(fileId) : -1.0f;
  // A recorded rate that is no rate (0, negative, infinite) samples as none recorded.
  const double sampleRate = recorded > 0.0f && std::isfinite(recorded) ? static_cast<double>(recorded) : 30.0;
  FrameSpan span;
  span.sharedKeys = common;
  span.first = first;
  span.last = last;
  span.rate = sampleRate;
  span.count = lead.keyCount;
  if (!common && !SampledFrameCount(first, last, sampleRate, kMaxSampledFrames, span.count))
    return Fail(Failure::ExtFrameCount);

  std::vector<size_t> all(list.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  KEPMOBasicMotion* motion = nullptr;
  if (!MakeMotion(channels, all, span, motion)) return 0;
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

unsigned char KEPMOColladaParser::ExtendedReading::MakeMotion(const AnimationChannels& channels,
                                                              const std::vector<size_t>& subset, const FrameSpan& span,
                                                              KEPMOBasicMotion*& made) {
  made = nullptr;
  KEPMOSkeletonDescription* description = parser.m_skeletonDescription;
  const int jointCount = description->GetNbJoints();
  MotionPlan plan;
  PlanMotion(channels, subset, plan);
  if (!CheckResampleLimit(plan, span)) return 0;

  const size_t motionBytes =
      KEPMOBasicMotion::StorageBytesFor(jointCount, span.count) + KEPMOSkeleton::StorageBytesFor(jointCount);
  const size_t scratchBytes =
      (sizeof(TransformStep) + sizeof(int)) * plan.driven.size() +
      (sizeof(KEPMO4x4Matrix) + sizeof(int)) * plan.segments.size() +
      sizeof(KEPMO4x4Matrix) * plan.movingNodes.size() + sizeof(int) * nodes.size() +
      (2 * sizeof(KEPCDSTransformation) + 2 * sizeof(Matrix3) + sizeof(void*) + 2) * static_cast<size_t>(jointCount) +
      (sizeof(CurveCursor) + 17 * sizeof(double) + sizeof(void*)) * plan.keySets.size() +
      (sizeof(void*) + 2 * sizeof(int)) * plan.channels.size();
  if (!parser.m_meter.Reserve(motionBytes, scratchBytes)) {
    parser.m_meter.Report("the motion of " + std::to_string(jointCount) + " joints x " + std::to_string(span.count) +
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
  if (!SampleMotion(plan, span, *motion, *skeleton)) {
    parser.m_factory->Release(skeleton);
    parser.m_factory->Release(motion);
    return 0;
  }
  parser.m_factory->Release(skeleton);
  made = motion;
  return 1;
}
