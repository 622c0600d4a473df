// The host of one run, and one Parse with the module's output captured.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KEPMOColladaFailurePoints.h"
#include "KEPMOTool.h"
#include "KEPMOToolCapture.h"

namespace kepmo_tool {

// ---- ToolHost -------------------------------------------------------------------------------

ToolHost::ToolHost()
    : m_polyLiveAtStart(KEPPolyRefCounted::GetLiveCount()),
      m_polyBadAtStart(KEPPolyRefCounted::GetBadReleases()) {
  // The parser is built inside memory taken from the host's own allocator and works with its
  // factory, so it has to go back through RemoveInstance with the same allocator, as the
  // destructor does, and not through a plain delete.
  m_parser = new (allocator) KEPMOColladaParser(factory, allocator);
}

// The parser is removed before anything is counted, because blocks and objects it still holds
// would otherwise be reported as left behind. What remains is a warning on stderr and changes no
// exit code.
ToolHost::~ToolHost() {
  KEPMOColladaParser::RemoveInstance(allocator, m_parser);
  m_parser = nullptr;

  std::string left;
  // Zero counts add nothing, so an empty string means there is nothing to warn about. Two live
  // blocks and one bad free give "2 allocator blocks, 1 bad frees".
  auto note = [&left](const char* what, long long n) {
    if (n == 0) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%lld %s", left.empty() ? "" : ", ", n, what);
    left += buf;
  };
  note("allocator blocks", static_cast<long long>(allocator.GetLiveBlocks()));
  note("bad frees", static_cast<long long>(allocator.GetBadFrees()));
  note("motion objects", factory.GetLiveObjects());
  note("bad releases of motion objects", factory.GetBadReleases());
  // The polyhedral counters are static and shared by the whole process, so only the change since
  // the constructor counts: 5 live objects at the start and 7 now are reported as 2. The allocator
  // and the factory belong to this host, so their counts are taken as they are.
  note("polyhedral objects", KEPPolyRefCounted::GetLiveCount() - m_polyLiveAtStart);
  note("bad releases of polyhedral objects", KEPPolyRefCounted::GetBadReleases() - m_polyBadAtStart);
  if (!left.empty()) std::fprintf(stderr, "kepmo-collada: warning: left behind: %s\n", left.c_str());
}

// ---- Import options -------------------------------------------------------------------------

size_t DefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell, and the caller then gets 0 instead of a size made
  // from a negative number.
  if (pages <= 0 || pageSize <= 0) return 0;
  // A quarter of the physical memory. Dividing before multiplying keeps the intermediate value
  // small, at the price of up to three pages: 4194304 pages of 4096 bytes become 1048576 * 4096,
  // which is 4 GiB.
  return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
}

// The settings stay on the parser, so they are applied once, before its first Parse. noTexCoords
// is the one option that is turned round on its way to the parser.
void ApplyImportOptions(const ImportOptions& options, KEPMOColladaParser& parser) {
  parser.SetMemoryLimit(options.maxMemory);
  parser.SetResampleLimit(options.maxResample);
  parser.SetExtendedImport(options.extended ? 1 : 0);
  parser.SetGenerateTexCoords(options.noTexCoords ? 0 : 1);
  parser.SetCreateDOFSkeleton(options.dof ? 1 : 0);
}

// Returns false only when a clip was asked for and the document has none of that id; `problem` is
// written in that case alone. A true result does not promise a motion, so the caller still has to
// test choice.motion for null.
bool ChooseMotion(KEPMOColladaParser& parser, const std::string& fileId, const std::string& file,
                  const ImportOptions& options, MotionChoice& choice, std::string& problem) {
  const KEPUnicodeString key(fileId.data(), fileId.size());
  choice = MotionChoice();
  if (!options.hasClip) {
    choice.motion = parser.GetMotionFromFileId(key);
    choice.frameRate = parser.GetFrameRate(key);
    return true;
  }
  const int index = parser.GetClipIndex(key, KEPUnicodeString(options.clip.c_str()));
  if (index >= 0) {
    choice.motion = parser.GetClipMotion(key, index);
    choice.frameRate = parser.GetClipFrameRate(key, index);
    choice.clip = true;
    return true;
  }
  const int clips = parser.GetNbClips(key);
  problem = file + " has no animation clip \"" + options.clip + "\"";
  // With no clips at all there is nothing to list, so the message tells a document without clips
  // from an import that was not asked to read them.
  if (clips == 0) {
    problem += parser.GetExtendedImport() ? " (it has no clips)"
                                          : " (clips are read by the extended import: add --extended)";
    return false;
  }
  problem += "; its clips:";
  // Clips named walk and run end the message as: its clips: "walk", "run".
  for (int i = 0; i < clips; ++i) problem += std::string(i ? ", \"" : " \"") + parser.GetClipId(key, i).Std() + "\"";
  return false;
}

// ---- Captured Parse -------------------------------------------------------------------------

ParseCapture ParseCaptured(KEPMOColladaParser& parser, const std::string& path,
                           const std::string& fileId, bool captureConsole) {
  ParseCapture capture;
  FILE* errors = std::tmpfile();
  if (!errors) std::fprintf(stderr, "kepmo-collada: warning: cannot capture the error stream: %s\n", std::strerror(errno));
  // A failed tmpfile leaves a null stream here, and the document is parsed all the same.
  parser.SetErrorOutputStream(errors);
  std::string console;
  const KEPUnicodeString pathText(path.data(), path.size()), key(fileId.data(), fileId.size());
  if (captureConsole) {
    // The capture lives in this block so that it covers the Parse and nothing else; its text is
    // fetched with Stop before the object goes.
    StdoutCapture out;
    if (!out.Capturing())
      std::fprintf(stderr, "kepmo-collada: warning: cannot capture standard output\n");
    capture.result = parser.Parse(pathText, key);
    console = out.Stop();
  } else {
    capture.result = parser.Parse(pathText, key);
  }
  // The parser lets go of the stream before it is closed, so it never holds a closed FILE. The
  // text has to be read back before the fclose too, since a tmpfile vanishes when it is closed.
  parser.SetErrorOutputStream(nullptr);
  capture.errors = SplitLines(ReadBack(errors));
  if (errors) std::fclose(errors);
  capture.failureLines = FailureLines(capture.errors);
  capture.console = SplitLines(console);

  // The builder keeps the reason of the last failed DOM build and clears it on success, so a
  // reason that is there after a failed Parse is this document's.
  if (capture.result != 0) {
    const KEPUnicodeString reason = KEPIXMLDOMDocumentBuilder::GetLastError();
    if (!reason.IsEmpty()) {
      capture.hasXmlError = true;
      capture.xmlError = reason.Std();
    }
  }
  return capture;
}

// The chain runs from the innermost point to the outermost, so the section is looked for at its
// back. The table entry is used without a null test: each section failure point must have one.
std::string SectionHint(const std::vector<int>& failureLines) {
  if (failureLines.empty() || !KEPMOColladaIsSectionFailurePoint(failureLines.back())) return std::string();
  return KEPMOColladaFindFailurePoint(failureLines.back())->meaning;
}

void PrintFailureChain(FILE* out, const ParseCapture& capture, const char* indent) {
  for (const std::string& line : capture.errors) {
    // The same function that collected the numbers decides here, one line at a time, which lines
    // are failure points, so a line is printed either as text or as part of the chain.
    if (!FailureLines({line}).empty()) continue;
    std::fprintf(out, "%s%s\n", indent, line.c_str());
  }
  if (!capture.failureLines.empty()) {
    std::fprintf(out, "%sfailure points, innermost first:", indent);
    for (size_t i = 0; i < capture.failureLines.size(); ++i)
      std::fprintf(out, "%s %d", i == 0 ? "" : ",", capture.failureLines[i]);
    std::fputc('\n', out);
    // What went wrong where the chain starts, in the table's words (the section a chain ends
    // at is already named on the document's own line).
    const int innermost = capture.failureLines.front();
    const KEPMOColladaFailurePointInfo* point = KEPMOColladaFindFailurePoint(innermost);
    if (point && !KEPMOColladaIsSectionFailurePoint(innermost))
      std::fprintf(out, "%s%d: %s\n", indent, innermost, point->meaning);
  }
}

}  // namespace kepmo_tool
