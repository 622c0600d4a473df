// What a Parse prints, caught and read back: standard output sent to a temporary file, and the
// failure points picked out of the error stream. The tool and the tests both use this header,
// so the two read the module's output the same way; it needs the C library only.
#ifndef KEPMO_TOOL_CAPTURE_H
#define KEPMO_TOOL_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kepmo_tool {

// Everything written to f since it was opened ("" for no file).
inline std::string ReadBack(FILE* f) {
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
// the module's stdio or by anything else in the process, lands there. When no temporary file
// or descriptor can be had, nothing is captured (Capturing() says so) and Stop gives "".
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
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back (the first call) and gives what was printed.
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

// Splits a captured text into lines; a last line without a line feed counts as well.
inline std::vector<std::string> SplitLines(const std::string& text) {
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

// The <line> of every "ColladaParser.m/src/KEPMOColladaParser.cpp:<line>" line, in order (the
// module's failure chain, innermost first). A line with anything but digits after the colon
// is a message, not a failure point.
inline std::vector<int> FailureLines(const std::vector<std::string>& errors) {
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

}  // namespace kepmo_tool

#endif
