// The host of one run, and one Parse with the module's output captured.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KEPMOColladaFailurePoints.h"
#include "KEPMOTool.h"

namespace kepmo_tool {

// ---- ToolHost -------------------------------------------------------------------------------

ToolHost::ToolHost()
    : m_polyLiveAtStart(KEPPolyRefCounted::GetLiveCount()),
      m_polyBadAtStart(KEPPolyRefCounted::GetBadReleases()) {
  m_parser = new (allocator) KEPMOColladaParser(factory, allocator);
}

ToolHost::~ToolHost() {
  KEPMOColladaParser::RemoveInstance(allocator, m_parser);
  m_parser = nullptr;

  std::string left;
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
  note("polyhedral objects", KEPPolyRefCounted::GetLiveCount() - m_polyLiveAtStart);
  note("bad releases of polyhedral objects", KEPPolyRefCounted::GetBadReleases() - m_polyBadAtStart);
  if (!left.empty()) std::fprintf(stderr, "kepmo-collada: warning: left behind: %s\n", left.c_str());
}

// ---- Captured Parse -------------------------------------------------------------------------

namespace {

std::string ReadBack(FILE* f) {
  std::string text;
  if (!f) return text;
  std::fflush(f);
  std::rewind(f);
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Sends file descriptor 1 to a temporary file until Stop; everything printed meanwhile, by
// the module's stdio or by anything else in the process, lands there.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    m_file = std::tmpfile();
    if (!m_file) return;
    m_saved = dup(STDOUT_FILENO);
    if (m_saved < 0 || dup2(fileno(m_file), STDOUT_FILENO) < 0) {
      if (m_saved >= 0) close(m_saved);
      m_saved = -1;
    }
  }
  ~StdoutCapture() { Stop(); }
  std::string Stop() {
    if (m_file) {
      std::fflush(stdout);
      if (m_saved >= 0) {
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_text = ReadBack(m_file);
      }
      std::fclose(m_file);
      m_file = nullptr;
      m_saved = -1;
    }
    return m_text;
  }
  bool Capturing() const { return m_file && m_saved >= 0; }

 private:
  FILE* m_file = nullptr;
  int m_saved = -1;
  std::string m_text;
};

}  // namespace

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<int> FailureLines(const std::vector<std::string>& errors) {
  static const char kPrefix[] = "ColladaParser.m/src/KEPMOColladaParser.cpp:";
  const size_t prefixLength = sizeof kPrefix - 1;
  std::vector<int> lines;
  for (const std::string& line : errors) {
    if (line.size() <= prefixLength || line.compare(0, prefixLength, kPrefix) != 0) continue;
    const std::string number = line.substr(prefixLength);
    if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) continue;
    lines.push_back(std::atoi(number.c_str()));
  }
  return lines;
}

ParseCapture ParseCaptured(KEPMOColladaParser& parser, const std::string& path,
                           const std::string& fileId) {
  ParseCapture capture;
  FILE* errors = std::tmpfile();
  if (!errors) std::fprintf(stderr, "kepmo-collada: warning: cannot capture the error stream: %s\n", std::strerror(errno));
  parser.SetErrorOutputStream(errors);
  std::string console;
  {
    StdoutCapture out;
    if (!out.Capturing())
      std::fprintf(stderr, "kepmo-collada: warning: cannot capture standard output\n");
    capture.result = parser.Parse(KEPUnicodeString(path.data(), path.size()),
                                  KEPUnicodeString(fileId.data(), fileId.size()));
    console = out.Stop();
  }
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

std::string SectionHint(const std::vector<int>& failureLines) {
  if (failureLines.empty() || !KEPMOColladaIsSectionFailurePoint(failureLines.back())) return std::string();
  return KEPMOColladaFindFailurePoint(failureLines.back())->meaning;
}

void PrintFailureChain(FILE* out, const ParseCapture& capture, const char* indent) {
  for (const std::string& line : capture.errors) {
    if (!FailureLines({line}).empty()) continue;
    std::fprintf(out, "%s%s\n", indent, line.c_str());
  }
  if (!capture.failureLines.empty()) {
    std::fprintf(out, "%sfailure points, innermost first:", indent);
    for (size_t i = 0; i < capture.failureLines.size(); ++i)
      std::fprintf(out, "%s %d", i == 0 ? "" : ",", capture.failureLines[i]);
    std::fputc('\n', out);
  }
}

}  // namespace kepmo_tool
