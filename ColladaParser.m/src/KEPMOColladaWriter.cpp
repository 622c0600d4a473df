// The COLLADA writer: a motion of a skeleton, frame by frame, as a COLLADA 1.4.1 text document.
//
// Every line goes through one small output routine (indentation, text, line feed) into a
// buffer that leaves in large writes; numbers are formatted with std::to_chars straight into
// that buffer. The document is written to a temporary file beside the target and renamed over
// the target once it is complete; a target that is a symbolic link is written through (the
// file at the end of its chain is replaced, the links stay).
#include "KEPMOColladaWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "KEPFileSystem.h"
#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"

using namespace kepmo::detail;

namespace {

const char kColladaNamespace[] = "http://www.collada.org/2005/11/COLLADASchema";
const char kVisualSceneId[] = "business01_h_walk_max";

// Used when the allocator refuses the indentation buffer: the same 100 blanks.
const char kBlanks[] =
    "                                                  "
    "                                                  ";

// The rate key times are computed with when the caller's rate has no finite reciprocal.
constexpr float kFallbackFrameRate = 30.0f;

// Names are written inside attribute values, where a reader also folds tab, line feed and
// carriage return into blanks; those three go out as character references so that they read
// back as written.
inline bool IsXmlSpecial(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r';
}

const char* XmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return "&apos;";
  }
}

// The text with the eight characters of IsXmlSpecial replaced by their references.
std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsXmlSpecial(c))
      out += XmlEntity(c);
    else
      out += c;
  }
  return out;
}

}  // namespace

KEPMOColladaWriter::KEPMOColladaWriter(KEPMOFactory& factory, KEPMemAllocator& allocator)
    : m_allocator(&allocator), m_factory(&factory) {
  m_indentation = static_cast<char*>(allocator.Allocate(static_cast<size_t>(m_indentationLength) + 1));
  if (m_indentation) {
    std::memset(m_indentation, ' ', static_cast<size_t>(m_indentationLength));
    m_indentation[m_indentationLength] = '\0';
  }
  m_context.level = 0;
  m_context.motion = nullptr;
  m_context.description = nullptr;
}

KEPMOColladaWriter::~KEPMOColladaWriter() {
  CloseOutput();
  ReleaseCharacter();
  if (m_indentation) m_allocator->Free(m_indentation);
  m_indentation = nullptr;
}

void* KEPMOColladaWriter::operator new(size_t size, KEPMemAllocator& allocator) { return allocator.Allocate(size); }
void KEPMOColladaWriter::operator delete(void* p, KEPMemAllocator& allocator) { allocator.Free(p); }
void KEPMOColladaWriter::operator delete(void*) {}

void KEPMOColladaWriter::RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaWriter* writer) {
  if (writer) writer->~KEPMOColladaWriter();
  allocator.Free(writer);
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

unsigned char KEPMOColladaWriter::Write(const char* iFilePath, KEPMOMotion& iMotionToWrite,
                                        int iNumberOfFrames, float iFps, const char* sceneName) {
  return WriteDocument(iFilePath, iMotionToWrite, iMotionToWrite.GetSkeletonDescription(),
                       iNumberOfFrames, iFps, sceneName, true);
}

unsigned char KEPMOColladaWriter::Write(const char* iFilePath, KEPMOFiniteMotion& iMotionToWrite,
                                        const KEPMOSkeletonDescription& description, float iFps,
                                        const char* sceneName) {
  ConsolePrintf(
      "Using the old version of KEPMOColladaWriter::Write(...), please consider using this one:\n"
      "          KEPMOColladaWriter::Write(const char *iFilePath, KEPMOMotion &iMotionToWrite, int "
      "iNumberOfFrames, float iFps, const char *sceneName)\n");
  return WriteDocument(iFilePath, iMotionToWrite, &description, iMotionToWrite.GetNbFrames(), iFps,
                       sceneName, false);
}

unsigned char KEPMOColladaWriter::WriteDocument(const char* path, KEPMOMotion& motion,
                                                const KEPMOSkeletonDescription* description,
                                                int frames, float fps, const char* sceneName,
                                                bool currentEntry) {
  CloseOutput();
  const char* shownPath = path ? path : "";
  m_characterCounts = CharacterCounts();

  // The skins are checked, and what their sections write gathered, before anything is made on
  // disk: an entry the document cannot carry fails the Write and leaves the target as it was.
  // (Without a description there is no document at all; that fails below, as without skins.)
  struct CharacterUse {
    KEPMOColladaWriter* writer;
    ~CharacterUse() { writer->ReleaseCharacter(); }
  } characterUse{this};
  if (m_skins && description) {
    std::string problem;
    if (!PrepareCharacter(description, problem)) {
      ConsolePrintf("KEPMOColladaWriter::Write - Couldn't write file '%s': %s\n", shownPath, problem.c_str());
      return false;
    }
  }

  // The document goes to a fresh file in the directory of the file the path names (through
  // its links), so that the final rename stays within one file system and replaces that file
  // in one step, leaving the links as they are. The file is created with mode 0666, which the
  // process's umask reduces as for any plainly created file.
  std::string target;
  std::string temporary;
  int fd = -1;
  if (path && *path && KEPFollowLinks(path, target)) {
    // O_EXCL makes the name ours; the seed only makes a clash with another writer unlikely.
    unsigned long long seed = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull ^
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)) ^
                              static_cast<unsigned long long>(
                                  std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", (seed >> 16) & 0xFFFFFFFFFFFFull);
      temporary = target + suffix;
      fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!stream) {
    if (fd >= 0) {
      close(fd);
      unlink(temporary.c_str());
    }
    if (currentEntry)
      ConsolePrintf("KEPMOColladaWriter::Write - Couldn't open file '%s'\n", shownPath);
    else
      ConsolePrintf("Couldn't open file!");
    return false;
  }
  // Our own buffer does the buffering; the stream passes its large writes straight on.
  setvbuf(stream, nullptr, _IONBF, 0);

  // A document that replaces a file keeps that file's permissions.
  struct stat existing;
  const bool replaces = stat(target.c_str(), &existing) == 0;

  m_output = stream;
  m_used = 0;
  m_outputFailed = false;
  m_context.level = 0;
  m_context.frameRate = fps;
  m_context.motion = &motion;
  m_context.description = description;
  // Held with the document, not written: the visual scene has a fixed id and name.
  m_context.sceneName = KEPUnicodeString(sceneName);

  if (m_interchange) {
    const std::time_t now = m_fixedTime >= 0 ? static_cast<std::time_t>(m_fixedTime) : std::time(nullptr);
    std::tm utc;
    if (!gmtime_r(&now, &utc) || std::strftime(m_timestamp, sizeof m_timestamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
      std::strcpy(m_timestamp, "1970-01-01T00:00:00Z");
  }

  const bool complete = Write_COLLADA(frames);
  FlushOutput();
  bool written = complete && !m_outputFailed;
  if (written && replaces && fchmod(fileno(m_output), existing.st_mode & 07777) != 0) written = false;
  if (std::fflush(m_output) != 0 || std::ferror(m_output)) written = false;
  if (std::fclose(m_output) != 0) written = false;
  m_output = nullptr;

  if (written && std::rename(temporary.c_str(), target.c_str()) != 0) written = false;
  if (!written) {
    unlink(temporary.c_str());
    ConsolePrintf("KEPMOColladaWriter::Write - Couldn't write file '%s'\n", shownPath);
    m_characterCounts = CharacterCounts();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The document
// ---------------------------------------------------------------------------------------------

unsigned char KEPMOColladaWriter::Write_COLLADA(int frames) {
  // Every section reads the description; without one there is no document to write.
  if (!m_context.description) return false;
  Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  PutIndent();
  Put("<COLLADA xmlns=\"");
  Put(kColladaNamespace);
  Put("\" version=\"1.4.1\">\n");
  incTab();
  if (!Write_asset()) return false;
  if (!Write_library_animations(frames)) return false;
  if (!Write_library_lights()) return false;
  if (m_character && !Write_character_libraries()) return false;
  if (!Write_library_visual_scenes()) return false;
  if (m_interchange) {
    Line("<scene>");
    Line("  <instance_visual_scene url=\"#business01_h_walk_max\"/>");
    Line("</scene>");
  }
  decTab();
  Line("</COLLADA>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_asset() {
  // These texts carry their own line feed.
  PutIndent();
  Put("<asset>\n");
  incTab();
  if (m_interchange) {
    PutIndent();
    Put("<created>");
    Put(m_timestamp);
    Put("</created>\n");
    PutIndent();
    Put("<modified>");
    Put(m_timestamp);
    Put("</modified>\n");
  }
  PutIndent();
  Put("<up_axis>");
  switch (m_context.description->GetUpAxis()) {
    case 0:
      Put("X_UP");
      break;
    case 1:
      Put("Y_UP");
      break;
    case 2:
      Put("Z_UP");
      break;
    default:
      return false;
  }
  Put("</up_axis>\n");
  decTab();
  PutIndent();
  Put("</asset>\n");
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_lights() {
  static const char* const kLines[] = {
      "<library_lights>",
      "  <light id=\"ambient-environment-light\" name=\"Ambient\">",
      "    <technique_common>",
      "      <ambient>",
      "        <color>0.392157 0.392157 0.392157</color>",
      "      </ambient>",
      "    </technique_common>",
      "    <extra>",
      "      <technique profile=\"FCOLLADA\">",
      "        <intensity>1.000000</intensity>",
      "        <target_default_dist>240.000000</target_default_dist>",
      "      </technique>",
      "    </extra>",
      "  </light>",
      "</library_lights>",
  };
  for (const char* text : kLines) Line(text);
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_visual_scenes() {
  Line("<library_visual_scenes>");
  incTab();
  PutIndent();
  Put("<visual_scene id=\"");
  Put(kVisualSceneId);
  Put("\" name=\"");
  Put(kVisualSceneId);
  Put("\">\n");
  incTab();
  if (!Write_Joint_node(m_context.description->GetRootJoint())) return false;
  if (m_character && !Write_character_nodes()) return false;
  Line("<node id=\"VisualSceneNode\" type=\"NODE\">");
  Line("  <instance_light url=\"#ambient-environment-light\"/>");
  Line("</node>");
  Line("<extra>");
  Line("  <technique profile=\"MAX3D\">");
  PutIndent();
  Put("    <frame_rate>");
  PutDouble(static_cast<double>(EffectiveFrameRate()));
  Put("</frame_rate>\n");
  Line("  </technique>");
  Line("</extra>");
  decTab();
  Line("</visual_scene>");
  decTab();
  Line("</library_visual_scenes>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_Joint_node(const KEPMOSkeletonJointDescription* joint) {
  if (!joint) return false;

  // The hierarchy is walked with a stack of our own rather than by recursion: a host may hold
  // a chain far deeper than the call stack allows. In a tree the depth never exceeds the joint
  // count, so running out of stack means the children links do not form a tree.
  struct Frame {
    const KEPMOSkeletonJointDescription* joint = nullptr;
    int next = 0;
  };
  const KEPMOSkeletonDescription* description = joint->GetSkeletonDescription();
  const long long capacity = (description ? description->GetNbJoints() : 0) + 1LL;
  Scratch<Frame> stack(*m_allocator, capacity);
  if (!stack) return false;

  auto open = [this](const KEPMOSkeletonJointDescription* j) {
    const KEPUnicodeString name = GetNodeName(j);
    KEPCDSTransformation placement;
    j->GetMOSkeletonJointDescriptionImpl()->GetPlacement(placement);
    const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(placement);
    PutIndent();
    Put("<node id=\"");
    PutEscaped(name);
    Put("\" name=\"");
    PutEscaped(name);
    // Skin controllers name their joints by sid; a document without a character has none.
    if (const std::string* sid = JointSid(j)) {
      Put("\" sid=\"");
      Put(sid->data(), sid->size());
    }
    Put("\" type=\"JOINT\">\n");
    incTab();
    PutIndent();
    Put("<matrix sid=\"transform\">");
    for (int k = 0; k < 16; ++k) {
      if (k) Put(" ", 1);
      PutDouble(m.m[k]);
    }
    Put("</matrix>\n");
  };

  long long depth = 0;
  open(joint);
  stack[static_cast<size_t>(depth++)].joint = joint;
  while (depth > 0) {
    Frame& top = stack[static_cast<size_t>(depth - 1)];
    if (top.next < top.joint->GetNbChildren()) {
      const KEPMOSkeletonJointDescription* child = top.joint->GetChild(top.next++);
      if (!child) continue;
      if (depth == capacity) return false;
      open(child);
      Frame& pushed = stack[static_cast<size_t>(depth++)];
      pushed.joint = child;
      pushed.next = 0;
    } else {
      decTab();
      Line("</node>");
      --depth;
    }
  }
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_animations(int frames) {
  const KEPMOSkeletonDescription* description = m_context.description;
  const int n = description->GetNbJoints();
  // A negative frame count has no document: its arrays would declare negative counts.
  if (frames < 0 || n < 0) return false;
  const long long matrices = static_cast<long long>(n) * frames;
  if (matrices > LLONG_MAX / 16) return false;
  Scratch<double> samples(*m_allocator, matrices * 16);
  if (!samples) return false;

  struct SkeletonHold {
    KEPMOFactory* factory;
    KEPMOSkeleton* skeleton;
    ~SkeletonHold() {
      if (skeleton) factory->Release(skeleton);
    }
  } working{m_factory, m_factory->CreateSkeleton(description, nullptr)};
  if (!working.skeleton) return false;

  // The skeleton joint of every joint index, looked up once rather than once per frame.
  Scratch<KEPMOSkeletonJoint*> joints(*m_allocator, n);
  if (!joints) return false;
  for (int j = 0; j < n; ++j) {
    const KEPMOSkeletonJointDescription* jointDescription = description->GetJoint(j);
    joints[static_cast<size_t>(j)] = jointDescription ? working.skeleton->GetJoint(jointDescription) : nullptr;
    if (!joints[static_cast<size_t>(j)]) return false;
  }

  double* buffer = samples.Get();
  const size_t jointStride = static_cast<size_t>(frames) * 16;
  int sampled = 0;
  for (int f = 0; f < frames; ++f) {
    m_context.motion->ApplyToSkeleton(working.skeleton);
    for (int j = 0; j < n; ++j) {
      KEPCDSTransformation placement;
      joints[static_cast<size_t>(j)]->GetMOSkeletonJointImpl()->GetPlacement(placement);
      const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(placement);
      std::memcpy(buffer + static_cast<size_t>(j) * jointStride + static_cast<size_t>(f) * 16, m.m, sizeof m.m);
    }
    sampled = f + 1;
    if (f + 1 == frames) break;
    if (!m_context.motion->Advance(1)) break;
  }
  // When the motion stopped early, the keys it did not reach repeat the last sampled posture,
  // so that every declared key holds a defined matrix.
  for (int j = 0; j < n && sampled > 0; ++j) {
    double* row = buffer + static_cast<size_t>(j) * jointStride;
    for (int f = sampled; f < frames; ++f)
      std::memcpy(row + static_cast<size_t>(f) * 16, row + static_cast<size_t>(sampled - 1) * 16, 16 * sizeof(double));
  }

  // The key times are the same for every joint: format them once.
  Scratch<char> times(*m_allocator, static_cast<long long>(frames) * static_cast<long long>(kNumberRoom + 1) + 1);
  if (!times) return false;
  const float rate = EffectiveFrameRate();
  char* p = times.Get();
  for (int i = 0; i < frames; ++i) {
    if (i) *p++ = ' ';
    const float t = static_cast<float>(i) / rate;
    p = FormatDouble(p, static_cast<double>(t));
  }
  struct KeyTimesUse {
    KEPMOColladaWriter* writer;
    ~KeyTimesUse() {
      writer->m_keyTimes = nullptr;
      writer->m_keyTimesLength = 0;
    }
  } keyTimesUse{this};
  m_keyTimes = times.Get();
  m_keyTimesLength = static_cast<size_t>(p - times.Get());

  Line("<library_animations>");
  incTab();
  for (int j = 0; j < n; ++j) Write_animation(*joints[static_cast<size_t>(j)], buffer + static_cast<size_t>(j) * jointStride, frames);
  decTab();
  Line("</library_animations>");
  return true;
}

// One source of an animation: its array (`arrayCount` values, which the caller writes), then
// the accessor that reads the array as `count` groups of `stride` values.
struct KEPMOColladaWriter::AnimationSource {
  const char* kind;          // the ids' suffix: input, output or interpolations
  const char* arrayElement;  // float_array or Name_array
  long long arrayCount;
  long long count;
  const char* stride;
  const char* param;  // the accessor's param line
  bool constantInfinity;  // the MAYA technique of the key times
};

template <class Values>
void KEPMOColladaWriter::WriteSource(const std::string& stem, const AnimationSource& source, Values values) {
  const auto id = [this, &stem, &source] {
    Put(stem.data(), stem.size());
    Put("-node_transform-");
    Put(source.kind);
  };
  PutIndent();
  Put("  <source id=\"");
  id();
  Put("\">\n", 3);

  PutIndent();
  Put("    <");
  Put(source.arrayElement);
  Put(" id=\"");
  id();
  Put("-array\" count=\"");
  PutInt(source.arrayCount);
  Put("\">");
  values();
  Put("</");
  Put(source.arrayElement);
  Put(">\n", 2);

  Line("    <technique_common>");
  PutIndent();
  Put("      <accessor source=\"#");
  id();
  Put("-array\" count=\"");
  PutInt(source.count);
  Put("\" stride=\"");
  Put(source.stride);
  Put("\">\n", 3);
  Line(source.param);
  Line("      </accessor>");
  Line("    </technique_common>");
  if (source.constantInfinity) {
    Line("    <technique profile=\"MAYA\">");
    Line("      <pre_infinity>CONSTANT</pre_infinity>");
    Line("      <post_infinity>CONSTANT</post_infinity>");
    Line("    </technique>");
  }
  Line("  </source>");
}

unsigned char KEPMOColladaWriter::Write_animation(const KEPMOSkeletonJoint& joint, double* matrices, int frames) {
  // The name is escaped once here; every id, reference and target below is made from it.
  const std::string n = EscapeXml(GetNodeName(joint.GetJointDescription()).Std());
  const std::string s = n + "-node-transform_" + n;
  const long long count = frames < 0 ? 0 : frames;

  // Lines made of fixed texts and the ids.
  auto begin = [this](const char* text) {
    PutIndent();
    Put(text);
  };
  auto end = [this](const char* text) {
    Put(text);
    Put("\n", 1);
  };
  auto str = [this](const std::string& text) { Put(text.data(), text.size()); };

  begin("<animation id=\"");
  str(n);
  end("-node-transform\">");

  // The key times were formatted once for every joint by the caller.
  WriteSource(s, {"input", "float_array", count, count, "1", "        <param name=\"TIME\" type=\"float\"/>", true},
              [this] { Put(m_keyTimes, m_keyTimesLength); });
  WriteSource(s,
              {"output", "float_array", 16 * count, count, "16",
               "        <param name=\"TRANSFORM\" type=\"float4x4\"/>", false},
              [this, matrices, count] {
                const long long values = 16 * count;
                for (long long v = 0; v < values; ++v) {
                  char* q = Reserve(kNumberRoom + 1);
                  if (v) *q++ = ' ';
                  m_used = static_cast<size_t>(FormatDouble(q, matrices[v]) - m_buffer);
                }
              });
  WriteSource(s,
              {"interpolations", "Name_array", count, count, "1",
               "        <param name=\"INTERPOLATION\" type=\"Name\"/>", false},
              [this, count] {
                for (long long i = 0; i < count; ++i) {
                  if (i)
                    Put(" LINEAR", 7);
                  else
                    Put("LINEAR", 6);
                }
              });

  begin("  <sampler id=\"");
  str(s);
  end("-node_transform-sampler\">");
  begin("    <input semantic=\"INPUT\" source=\"#");
  str(s);
  end("-node_transform-input\"/>");
  begin("    <input semantic=\"OUTPUT\" source=\"#");
  str(s);
  end("-node_transform-output\"/>");
  begin("    <input semantic=\"INTERPOLATION\" source=\"#");
  str(s);
  end("-node_transform-interpolations\"/>");
  Line("  </sampler>");
  begin("  <channel source=\"#");
  str(s);
  Put("-node_transform-sampler\" target=\"");
  str(n);
  end("/transform\"/>");
  Line("</animation>");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Names, indentation, numbers
// ---------------------------------------------------------------------------------------------

KEPUnicodeString KEPMOColladaWriter::GetNodeName(const KEPMOSkeletonJointDescription* joint) {
  if (!joint) return KEPUnicodeString("NONAME");
  if (const KEPUnicodeString* name = joint->GetName()) return *name;
  KEPUnicodeString name;
  name.BuildFromNum("Node%d", joint->GetIndex());
  return name;
}

const char* KEPMOColladaWriter::space(WriterContext& context) {
  const char* blanks = m_indentation ? m_indentation : kBlanks;
  const int length = m_indentation ? m_indentationLength : static_cast<int>(sizeof kBlanks - 1);
  // A level below 0 never occurs in a complete document; it indents like level 0.
  if (context.level <= 0) return blanks + length;
  if (context.level < length) return blanks + (length - context.level);
  return blanks;
}

void KEPMOColladaWriter::incTab() { ++m_context.level; }
void KEPMOColladaWriter::decTab() { --m_context.level; }

float KEPMOColladaWriter::EffectiveFrameRate() const {
  // A rate of 0 or a non-finite rate gives no finite key times. Such a document is written as
  // if the rate were 30 (the common default), key times and frame_rate line alike, so that
  // every reader still loads it with increasing finite times.
  const float rate = m_context.frameRate;
  if (rate == 0.0f || !std::isfinite(rate)) return kFallbackFrameRate;
  return rate;
}

char* KEPMOColladaWriter::FormatInt(char* first, long long value) {
  return std::to_chars(first, first + kNumberRoom, value).ptr;
}

namespace {

// 0.25 units of the 16th significant digit of a number whose integer part has d digits, for d
// from 0 to 15: 0.25 * 10^(d - 16).
constexpr double kQuarterUnit[16] = {0.25e-16, 0.25e-15, 0.25e-14, 0.25e-13, 0.25e-12, 0.25e-11, 0.25e-10, 0.25e-9,
                                     0.25e-8,  0.25e-7,  0.25e-6,  0.25e-5,  0.25e-4,  0.25e-3,  0.25e-2,  0.25e-1};

constexpr double kPow10[16] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Values of at most six decimals, as meshes' coordinates and texture coordinates mostly are,
// take "%.16g"'s general conversion the longest per written byte. Where the value's 16
// significant digits are those of m = value * 10^6 followed by zeros, "%.16g" prints m's digits
// with the point six places from the right and the zeros dropped (fixed notation: the value is
// at least 1e-4 and below 1e9). That is checked exactly: the error of value * 10^6 against m,
// with a single rounding (fma), must lie below a quarter unit of the 16th digit (half a unit is
// the bound; values near it take the general path). Null when the value is not such a decimal.
char* FormatShortDecimal(char* first, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-4 && magnitude < 1e9)) return nullptr;
  const double scaled = magnitude * 1e6;
  const double m = std::nearbyint(scaled);
  // The digits of the integer part of value * 10^6 (at least 3, as value >= 1e-4).
  int digits = 3;
  while (digits < 15 && scaled >= kPow10[digits]) ++digits;
  if (!(std::fabs(std::fma(magnitude, 1e6, -m)) < kQuarterUnit[digits])) return nullptr;
  char text[24] = {};
  const char* end = std::to_chars(text, text + sizeof text, static_cast<unsigned long long>(m)).ptr;
  const int length = static_cast<int>(end - text);
  // Trailing zeros of the decimals are dropped, and the point with them when none is left.
  int kept = length;
  while (kept > 0 && length - kept < 6 && text[kept - 1] == '0') --kept;
  char* p = first;
  if (value < 0) *p++ = '-';
  if (length <= 6) {
    *p++ = '0';
    *p++ = '.';
    for (int z = length; z < 6; ++z) *p++ = '0';
    std::memcpy(p, text, static_cast<size_t>(kept));
    return p + kept;
  }
  const int integer = length - 6;
  std::memcpy(p, text, static_cast<size_t>(integer));
  p += integer;
  if (kept > integer) {
    *p++ = '.';
    std::memcpy(p, text + integer, static_cast<size_t>(kept - integer));
    p += kept - integer;
  }
  return p;
}

}  // namespace

char* KEPMOColladaWriter::FormatDouble(char* first, double value) {
  // printf would give nan and inf, which no xs:double reader takes; the xs:double forms are
  // what COLLADA readers (ours included) understand.
  if (std::isnan(value)) {
    std::memcpy(first, "NaN", 3);
    return first + 3;
  }
  if (std::isinf(value)) {
    if (value > 0) {
      std::memcpy(first, "INF", 3);
      return first + 3;
    }
    std::memcpy(first, "-INF", 4);
    return first + 4;
  }
  // Whole numbers below 10^15 have at most 15 digits, so "%.16g" prints them exactly as an
  // integer. Rotation matrices are full of 0 and 1; this keeps them off the general path.
  // The test v == 0 also catches -0.0, which keeps its sign.
  if (value == 0.0) {
    if (std::signbit(value)) {
      std::memcpy(first, "-0", 2);
      return first + 2;
    }
    *first = '0';
    return first + 1;
  }
  if (value > -1e15 && value < 1e15) {
    const long long whole = static_cast<long long>(value);
    if (static_cast<double>(whole) == value) return FormatInt(first, whole);
  }
  if (char* end = FormatShortDecimal(first, value)) return end;
  return std::to_chars(first, first + kNumberRoom, value, std::chars_format::general, 16).ptr;
}

// ---------------------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------------------

char* KEPMOColladaWriter::Reserve(size_t n) {
  if (kOutputBufferSize - m_used < n) FlushOutput();
  return m_buffer + m_used;
}

void KEPMOColladaWriter::Put(const char* text, size_t length) {
  if (kOutputBufferSize - m_used < length) {
    FlushOutput();
    if (length >= kOutputBufferSize) {
      if (m_output && std::fwrite(text, 1, length, m_output) != length) m_outputFailed = true;
      return;
    }
  }
  std::memcpy(m_buffer + m_used, text, length);
  m_used += length;
}

void KEPMOColladaWriter::Put(const char* text) { Put(text, std::strlen(text)); }

void KEPMOColladaWriter::PutEscaped(const KEPUnicodeString& text) { PutEscaped(text.Std()); }

void KEPMOColladaWriter::PutEscaped(const std::string& s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsXmlSpecial(s[i])) continue;
    Put(s.data() + start, i - start);
    Put(XmlEntity(s[i]));
    start = i + 1;
  }
  Put(s.data() + start, s.size() - start);
}

void KEPMOColladaWriter::PutDouble(double value) {
  char* p = Reserve(kNumberRoom);
  m_used = static_cast<size_t>(FormatDouble(p, value) - m_buffer);
}

void KEPMOColladaWriter::PutInt(long long value) {
  char* p = Reserve(kNumberRoom);
  m_used = static_cast<size_t>(FormatInt(p, value) - m_buffer);
}

void KEPMOColladaWriter::Line(const char* text) {
  PutIndent();
  Put(text);
  Put("\n", 1);
}

void KEPMOColladaWriter::FlushOutput() {
  if (m_used && m_output && std::fwrite(m_buffer, 1, m_used, m_output) != m_used) m_outputFailed = true;
  m_used = 0;
}

void KEPMOColladaWriter::CloseOutput() {
  if (!m_output) return;
  std::fclose(m_output);
  m_output = nullptr;
  m_used = 0;
}
