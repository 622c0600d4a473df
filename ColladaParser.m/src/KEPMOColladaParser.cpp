// The import driver: the parser object, its options and registries, Parse and the COLLADA step,
// and the result look-ups. The section readers live beside this file, one file per section.
#include "KEPMOColladaParser.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "KEPMOColladaInternal.h"

using namespace kepmo::detail;

namespace {

// The table's numbers, in its order: they must rise strictly, so that no number names two
// points (the enumeration alone would allow it).
constexpr int kFailureNumbers[] = {
#define KEPMO_FAILURE_NUMBER(name, number, step, meaning) number,
    KEPMO_COLLADA_FAILURE_POINTS(KEPMO_FAILURE_NUMBER)
#undef KEPMO_FAILURE_NUMBER
};

constexpr bool RisesStrictly(const int* numbers, size_t count) {
  for (size_t i = 1; i < count; ++i)
    if (numbers[i] <= numbers[i - 1]) return false;
  return true;
}
static_assert(RisesStrictly(kFailureNumbers, sizeof kFailureNumbers / sizeof kFailureNumbers[0]),
              "the failure points must be listed in rising order of number, each number once");

}  // namespace

unsigned char kepmo::detail::Fail(KEPMOXMLParserUtils& xml, Failure point) {
  return xml.ReturnError(KEPMOColladaFailurePath, static_cast<int>(point));
}

void kepmo::detail::ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

extern "C" int KEPMOColladaModuleMarker() { return 1; }

// ---- Construction and destruction -------------------------------------------------------

// Non-throwing: when the allocator refuses, the new-expression gives null and no constructor
// runs.
void* KEPMOColladaParser::operator new(size_t size, KEPMemAllocator& allocator) noexcept {
  return allocator.Allocate(size);
}

void KEPMOColladaParser::operator delete(void* p, KEPMemAllocator& allocator) { allocator.Free(p); }

// Storage goes back to an allocator only through RemoveInstance.
void KEPMOColladaParser::operator delete(void*) {}

void KEPMOColladaParser::RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaParser* p) {
  if (p) p->~KEPMOColladaParser();
  allocator.Free(p);
}

KEPMOColladaParser::KEPMOColladaParser(KEPMOFactory& factory, KEPMemAllocator&) : m_factory(&factory) {}

KEPMOColladaParser::KEPMOColladaParser(KEPMOFactory& factory, CDSDynFactory&, KEPMemAllocator&)
    : m_factory(&factory) {}

KEPMOColladaParser::~KEPMOColladaParser() {
  if (m_correctiveShapes) {
    m_factory->GetAllocator().Free(m_correctiveShapes);
    m_correctiveShapes = nullptr;
    m_correctiveShapeCount = 0;
  }
  m_eventHandler = nullptr;

  int bucket = 0, position = 0;
  void* value = nullptr;
  while (m_motionRegistry.Next(bucket, position, value))
    m_factory->Release(static_cast<KEPMOBasicMotion*>(value));
  m_motionRegistry.RemoveAll();
  for (auto& document : m_clips)
    for (AnimationClip& clip : document.second) m_factory->Release(clip.motion);
  m_clips.clear();
  for (KEPMOBasicMotion* motion : m_retiredMotions) m_factory->Release(motion);
  m_retiredMotions.clear();

  bucket = position = 0;
  while (m_skinRegistry.Next(bucket, position, value))
    KEPMOColladaParserSkin::RemoveInstance(m_factory->GetAllocator(),
                                           static_cast<KEPMOColladaParserSkin*>(value));
  m_skinRegistry.RemoveAll();
  for (KEPMOColladaParserSkin* skin : m_retiredSkins)
    KEPMOColladaParserSkin::RemoveInstance(m_factory->GetAllocator(), skin);
  m_retiredSkins.clear();

  m_factory->Release(m_skeletonDescription);
  m_skeletonDescription = nullptr;
}

// ---- Import -----------------------------------------------------------------------------

void KEPMOColladaParser::RetireDocument(const KEPUnicodeString& fileId) {
  // A file identifier read again answers for the latest document. What the earlier document
  // produced may still be held by the caller (look-ups hand out pointers), so it is kept alive
  // and released by the destructor, once, with everything else.
  if (void* motion = m_motionRegistry.Locate(fileId)) {
    m_retiredMotions.push_back(static_cast<KEPMOBasicMotion*>(motion));
    m_motionRegistry.Remove(fileId);
  }
  if (void* skin = m_skinRegistry.Locate(fileId)) {
    m_retiredSkins.push_back(static_cast<KEPMOColladaParserSkin*>(skin));
    m_skinRegistry.Remove(fileId);
  }
  m_frameRateRegistry.Remove(fileId);
  m_units.erase(fileId.Std());
  const auto clips = m_clips.find(fileId.Std());
  if (clips != m_clips.end()) {
    for (const AnimationClip& clip : clips->second)
      if (clip.motion) m_retiredMotions.push_back(clip.motion);
    m_clips.erase(clips);
  }
}

long KEPMOColladaParser::Parse(const KEPUnicodeString& path, const KEPUnicodeString& fileId) {
  RetireDocument(fileId);
  // The meter watches the allocator until Parse returns, whichever way.
  m_meter.Begin(m_factory->GetAllocator(), m_memoryLimit, m_xml);
  m_defaultMotionCounted = false;
  m_extendedWork = ExtendedWork();
  struct EndOfWatch {
    ImportMeter& meter;
    ~EndOfWatch() { meter.End(); }
  } endOfWatch{m_meter};

  KEPIXMLSAX2Factory_var saxFactory;
  if (CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, saxFactory) != 0 || saxFactory.IsNull()) return 1;

  KEPIXMLInputSource_var source;
  saxFactory->CreateInputSourceFromFile(path, KEPUnicodeString(""), source);
  if (source.IsNull()) return 1;

  KEPIXMLDOMDocumentBuilder_var builder;
  if (CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder) != 0 || builder.IsNull()) return 1;

  KEPListValKEPUnicodeString optionNames;
  KEPListValKEPUnicodeString optionValues;
  optionNames.Append(KEPUnicodeString("KEPDoValidation"));
  optionValues.Append(KEPUnicodeString("false"));

  KEPIDOMDocument_var document;
  const KEPIXMLEntityResolver_var resolver;
  const KEPIXMLErrorHandler_var handler;
  if (builder->Parse(source, document, optionNames, optionValues, resolver, handler) != 0 ||
      document.IsNull())
    return 1;

  ReadUnit(document, fileId);
  long result = 0;
  if (!ProcessNode_COLLADA(document, fileId)) result = 1;

  // A document that left no motion still gets the rest posture as a one-frame motion, so a host
  // always finds a motion for a document read against a skeleton.
  // Its storage was counted by the animations step when the document has no animations; after
  // a failure it is made when it fits the memory limit.
  const int joints = m_skeletonDescription ? m_skeletonDescription->GetNbJoints() : 0;
  if (!m_motionRegistry.Locate(fileId) && m_skeletonDescription &&
      (m_defaultMotionCounted ||
       m_meter.Fits(KEPMOBasicMotion::StorageBytesFor(joints, 1) + KEPMOSkeleton::StorageBytesFor(joints)))) {
    KEPMOSkeleton* skeleton = m_factory->CreateSkeleton(m_skeletonDescription, nullptr);
    if (skeleton) {
      KEPMOBasicMotion* motion = m_factory->CreateBasicMotion(1, m_skeletonDescription, nullptr);
      if (motion) {
        motion->AddFrame(skeleton);
        m_motionRegistry.Insert(fileId, motion);
      }
    }
    m_factory->Release(skeleton);
  }
  return result;
}

void KEPMOColladaParser::ReportExpecting(const KEPIDOMNode_var& node, const char* expected) {
  KEPUnicodeString message("Node <");
  message += node.IsNull() ? KEPUnicodeString("null") : node->GetNodeName();
  message += "> is expecting a <";
  message += expected;
  message += "> node";
  m_xml.ReportError(message);
}

unsigned char KEPMOColladaParser::ProcessNode_COLLADA(KEPIDOMNode_var document,
                                                      const KEPUnicodeString& fileId) {
  KEPIDOMNode_var collada = m_xml.FindNode(document, "COLLADA", 0, 0, nullptr);
  if (collada.IsNull()) {
    ReportExpecting(document, "COLLADA");
    return Fail(m_xml, Failure::NoCollada);
  }
  if (m_extendedImport) return ProcessExtended_COLLADA(collada, fileId);
  // The visual scenes come first so that the description exists when animations, meshes and
  // skins are read; the up axis is applied last, to the finished description. A section in
  // which the memory limit was reached fails, also where the step that was refused could go
  // on without what it asked for.
  if (!ProcessNode_library_visual_scenes(collada, fileId) || m_meter.Reached())
    return Fail(m_xml, Failure::VisualScenesSection);
  if (!ProcessNode_library_animations(collada, fileId) || m_meter.Reached())
    return Fail(m_xml, Failure::AnimationsSection);
  if (!ProcessNode_library_geometries(collada, fileId) || m_meter.Reached())
    return Fail(m_xml, Failure::GeometriesSection);
  if (!ProcessNode_library_controllers(collada, fileId) || m_meter.Reached())
    return Fail(m_xml, Failure::ControllersSection);
  if (!ProcessNode_asset(collada, m_skeletonDescription))
    return Fail(m_xml, Failure::AssetSection);
  return 1;
}

// ---- Look-ups ---------------------------------------------------------------------------

KEPMOSkeletonDescription* KEPMOColladaParser::GetSkeletonDescription() { return m_skeletonDescription; }

KEPMOSkeletonDescription* KEPMOColladaParser::GetSkeletonDescription(int) { return m_skeletonDescription; }

KEPMOBasicMotion* KEPMOColladaParser::GetMotionFromFileId(const KEPUnicodeString& fileId) {
  return static_cast<KEPMOBasicMotion*>(m_motionRegistry.Locate(fileId));
}

const KEPMOColladaParser::AnimationClip* KEPMOColladaParser::FindClip(const KEPUnicodeString& fileId,
                                                                      int index) const {
  const auto clips = m_clips.find(fileId.Std());
  if (clips == m_clips.end() || index < 0 || static_cast<size_t>(index) >= clips->second.size()) return nullptr;
  return &clips->second[static_cast<size_t>(index)];
}

int KEPMOColladaParser::GetNbClips(const KEPUnicodeString& fileId) const {
  const auto clips = m_clips.find(fileId.Std());
  return clips == m_clips.end() ? 0 : static_cast<int>(clips->second.size());
}

KEPUnicodeString KEPMOColladaParser::GetClipId(const KEPUnicodeString& fileId, int index) const {
  const AnimationClip* clip = FindClip(fileId, index);
  return clip ? KEPUnicodeString(clip->id.c_str()) : KEPUnicodeString("");
}

KEPUnicodeString KEPMOColladaParser::GetClipName(const KEPUnicodeString& fileId, int index) const {
  const AnimationClip* clip = FindClip(fileId, index);
  return clip ? KEPUnicodeString(clip->name.c_str()) : KEPUnicodeString("");
}

int KEPMOColladaParser::GetClipIndex(const KEPUnicodeString& fileId, const KEPUnicodeString& clipId) const {
  const auto clips = m_clips.find(fileId.Std());
  if (clips == m_clips.end()) return -1;
  for (size_t i = 0; i < clips->second.size(); ++i)
    if (clips->second[i].id == clipId.Std()) return static_cast<int>(i);
  return -1;
}

KEPMOBasicMotion* KEPMOColladaParser::GetClipMotion(const KEPUnicodeString& fileId, int index) const {
  const AnimationClip* clip = FindClip(fileId, index);
  return clip ? clip->motion : nullptr;
}

float KEPMOColladaParser::GetClipFrameRate(const KEPUnicodeString& fileId, int index) const {
  const AnimationClip* clip = FindClip(fileId, index);
  return clip ? clip->frameRate : -1.0f;
}

bool KEPMOColladaParser::GetClipTimeSpan(const KEPUnicodeString& fileId, int index, double& start,
                                         double& end) const {
  const AnimationClip* clip = FindClip(fileId, index);
  if (!clip) return false;
  start = clip->start;
  end = clip->end;
  return true;
}

int KEPMOColladaParser::GetNbSkins() {
  int count = 0;
  int bucket = 0, position = 0;
  void* value = nullptr;
  while (m_skinRegistry.Next(bucket, position, value)) ++count;
  return count;
}

KEPMOColladaParserSkin* KEPMOColladaParser::GetSkin(int index, KEPUnicodeString& fileId) {
  int bucket = 0, position = 0;
  void* value = nullptr;
  for (int i = 0;; ++i) {
    const KEPUnicodeString* key = m_skinRegistry.Next(bucket, position, value);
    if (!key) return nullptr;
    if (i == index) {
      fileId = *key;
      return static_cast<KEPMOColladaParserSkin*>(value);
    }
  }
}

KEPMOColladaParserSkin* KEPMOColladaParser::GetSkinFromFileId(const KEPUnicodeString& fileId) {
  return static_cast<KEPMOColladaParserSkin*>(m_skinRegistry.Locate(fileId));
}

KEPMOColladaParserSkin* KEPMOColladaParser::GetOrCreateParserSkin(const KEPUnicodeString& fileId) {
  if (void* existing = m_skinRegistry.Locate(fileId)) return static_cast<KEPMOColladaParserSkin*>(existing);
  KEPMOColladaParserSkin* skin = new (m_factory->GetAllocator()) KEPMOColladaParserSkin(*m_factory);
  if (!skin) return nullptr;
  m_skinRegistry.Insert(fileId, skin);
  return skin;
}

// ---- Options ----------------------------------------------------------------------------

void KEPMOColladaParser::SetGenerateTexCoords(unsigned char on) { m_generateTexCoords = on; }

void KEPMOColladaParser::SetCreateDOFSkeleton(unsigned char on) { m_createDOFSkeleton = on; }

void KEPMOColladaParser::SetErrorOutputStream(FILE* stream) { m_xml.SetErrorOut(stream); }

void KEPMOColladaParser::SetEventHandler(KEPMOColladaParserEventHandler* handler) { m_eventHandler = handler; }

void KEPMOColladaParser::SetCorrectiveShapes(int count, KEPMOColladaParserCorrectiveShape* shapes) {
  KEPMemAllocator& allocator = m_factory->GetAllocator();
  if (m_correctiveShapes) {
    allocator.Free(m_correctiveShapes);
    m_correctiveShapes = nullptr;
  }
  m_correctiveShapeCount = 0;
  // A negative count, or records that are not there, leave no records rather than a copy read
  // from nowhere.
  if (count <= 0 || !shapes) return;
  const size_t bytes = static_cast<size_t>(count) * sizeof(KEPMOColladaParserCorrectiveShape);
  void* copy = allocator.Allocate(bytes);
  if (!copy) return;
  std::memcpy(copy, shapes, bytes);
  m_correctiveShapes = static_cast<KEPMOColladaParserCorrectiveShape*>(copy);
  m_correctiveShapeCount = count;
}

void KEPMOColladaParser::SetMemoryLimit(size_t bytes) { m_memoryLimit = bytes; }

void KEPMOColladaParser::SetResampleLimit(unsigned long long work) { m_resampleLimit = work; }

void KEPMOColladaParser::SetExtendedImport(unsigned char on) { m_extendedImport = on ? 1 : 0; }

size_t KEPMOColladaParser::GetMemoryPeak() const { return m_meter.Peak(); }

// ---- Memory limit -----------------------------------------------------------------------

void KEPMOColladaParser::ImportMeter::Begin(KEPMemAllocator& allocator, size_t limit, KEPMOXMLParserUtils& xml) {
  m_xml = &xml;
  m_allocator = &allocator;
  m_limit = limit;
  m_base = allocator.GetLiveBytes();
  m_objects = 0;
  m_peak = 0;
  m_reached = false;
  m_reported = false;
  m_previous = allocator.SetWatcher(this);
}

void KEPMOColladaParser::ImportMeter::End() {
  if (!m_allocator) return;
  m_allocator->SetWatcher(m_previous);
  m_allocator = nullptr;
  m_previous = nullptr;
}

size_t KEPMOColladaParser::ImportMeter::InUse() const {
  const size_t live = m_allocator ? m_allocator->GetLiveBytes() : m_base;
  // Blocks from before the Parse may be given back during it.
  return (live > m_base ? live - m_base : 0) + m_objects;
}

bool KEPMOColladaParser::ImportMeter::Admit(size_t bytes, size_t liveBytes) {
  // A watcher that was there first (a parser reading from an event handler of another) has
  // its say first.
  if (m_previous && !m_previous->Admit(bytes, liveBytes)) return false;
  // Once the limit is reached the import is over: nothing more is given to it.
  if (m_reached) return false;
  const size_t inUse = (liveBytes > m_base ? liveBytes - m_base : 0) + m_objects;
  if (m_limit != 0 && (bytes > m_limit || inUse > m_limit - bytes)) {
    Report("an allocation", bytes);
    Fail(*m_xml, Failure::MemoryLimit);
    return false;
  }
  Count(inUse + bytes);
  return true;
}

bool KEPMOColladaParser::ImportMeter::Reserve(size_t objectBytes, size_t scratchBytes) {
  if (m_reached) return false;
  const size_t inUse = InUse();
  if (m_limit != 0 && (objectBytes > m_limit || scratchBytes > m_limit - objectBytes ||
                       inUse > m_limit - objectBytes - scratchBytes)) {
    m_reached = true;
    return false;
  }
  m_objects += objectBytes;
  Count(inUse + objectBytes + scratchBytes);
  return true;
}

bool KEPMOColladaParser::ImportMeter::Fits(size_t objectBytes) {
  const size_t inUse = InUse();
  if (m_limit != 0 && (objectBytes > m_limit || inUse > m_limit - objectBytes)) return false;
  m_objects += objectBytes;
  Count(inUse + objectBytes);
  return true;
}

void KEPMOColladaParser::ImportMeter::Report(const std::string& what, size_t asked) {
  m_reached = true;
  if (m_reported) return;
  m_reported = true;
  m_xml->ReportError(KEPUnicodeString("Import memory limit of " + std::to_string(m_limit) + " bytes reached: " + what +
                                      " asks for " + std::to_string(asked) + " bytes, with " +
                                      std::to_string(InUse()) + " in use"));
}

void KEPMOColladaParser::UseExternalSkeletonDescription(const KEPMOSkeletonDescription& description) {
  if (m_skeletonDescription) return;
  m_factory->AddRefSkeletonDescription(&description);
  m_skeletonDescription = const_cast<KEPMOSkeletonDescription*>(&description);
  for (int i = 0; i < m_skeletonDescription->GetNbJoints(); ++i) {
    KEPMOSkeletonJointDescription* joint = m_skeletonDescription->GetJoint(i);
    if (joint && joint->GetName()) m_jointRegistry.Insert(*joint->GetName(), joint);
  }
}
