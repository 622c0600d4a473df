// Shared test support: a host (allocator, factory) per test, running documents through a parser
// with the error stream and console captured, and the end-of-test leak checks.
#ifndef KEPMO_TEST_SUPPORT_H
#define KEPMO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOColladaWriter.h"
#include "tools/KEPMOToolCapture.h"

namespace kepmo_test {

// Whether this build runs under AddressSanitizer (GCC says so with a macro, Clang through
// __has_feature): memory and time figures of a test are then the sanitizer's, not the import's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A captured FILE*: write to stream(), read back with text().
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  FILE* stream() const { return m_file; }
  std::string text();

 private:
  FILE* m_file;
};

// Captures standard output (fd 1) between construction and text() / destruction, as the tool
// does.
class ConsoleCapture : public kepmo_tool::StdoutCapture {
 public:
  // Stops capturing (once) and gives what was printed.
  std::string text() { return Stop(); }
};

// The "<line>" of every failure point line of an error text, in order, read as the tool reads
// them.
std::vector<int> FailureLines(const std::string& errors);

// Writes text to a fresh temporary file and gives its path (removed at process exit).
std::string WriteTempFile(const std::string& text, const std::string& suffix = ".dae");
// Removes the file when the test program ends.
void RemoveAtExit(const std::string& path);
std::string ReadFile(const std::string& path);
std::string DataPath(const std::string& name);  // tests/data/<name>

struct ParseRun {
  long result = -1;
  std::string errors;
  std::string console;
  std::vector<int> lines;  // failure lines, innermost first
};

// A host for one test: allocator and factory. The destructor-time checks are in
// ExpectNothingLeft, which a test calls after it has destroyed what it made.
class Host {
 public:
  Host();
  ~Host();
  KEPMemAllocator allocator;
  KEPMOFactory factory{allocator};
  // Fails the test when any allocator block, factory object or polyhedral object made since
  // this host was created is still alive, or anything was released twice.
  void ExpectNothingLeft() const;

 private:
  long m_polyLiveAtStart;
  long m_polyBadAtStart;
};

// A factory that makes no skeletons, for the failures that follow when a host cannot make one.
class NoSkeletonFactory : public KEPMOFactory {
 public:
  using KEPMOFactory::KEPMOFactory;
  KEPMOSkeleton* CreateSkeleton(const KEPMOSkeletonDescription*, void*) override { return nullptr; }
};

// A parser with its own host. The parser is destroyed by DestroyParser (or the destructor),
// after which ExpectNothingLeft can be used.
class ParserFixture : public ::testing::Test {
 protected:
  ParserFixture();
  ~ParserFixture() override;
  // Parses a document text under fileId (written to a temporary file).
  ParseRun ParseText(const std::string& xml, const std::string& fileId = "doc");
  ParseRun ParsePath(const std::string& path, const std::string& fileId = "doc");
  void DestroyParser();
  // Destroys the parser, then checks that nothing is left.
  void ExpectCleanTeardown();

  Host host;
  KEPMOColladaParser* parser = nullptr;
};

// The DOM of an XML file through the host XML layer, loaded as the import loads documents
// (without validation); an empty handle when the file cannot be read or is not well-formed
// (KEPIXMLDOMDocumentBuilder::GetLastError then says why).
KEPIDOMDocument_var LoadDocument(const std::string& path);

// The document element of an XML text, built through the host XML layer (an empty handle when
// the text does not load). The handle keeps its document alive.
KEPIDOMNode_var LoadRoot(const std::string& xml);

// A minimal COLLADA document around the given sections.
std::string Collada(const std::string& body);

// One Parse of the file under "doc" on a fresh host with the given memory limit (0: none) and
// options; the parser is destroyed and the host checked for leaks (ExpectNothingLeft).
struct LimitedRun {
  long result = -1;
  std::string errors;
  std::vector<int> lines;
  size_t peak = 0;           // GetMemoryPeak
  size_t allocatorPeak = 0;  // the allocator's own peak over the run
  std::vector<std::string> problems;  // broken host invariants (CheckHostInvariants)
};
LimitedRun ParseLimited(const std::string& path, size_t limit, unsigned char texCoords = 1,
                        unsigned char extended = 0);

// Every .dae file of a directory, as dir/name, sorted (none when the directory is not there).
std::vector<std::string> DocumentsIn(const std::string& dir);

// A description's joints in index order: "name" for the root, "name<parent" for the others.
std::vector<std::string> JointList(KEPMOSkeletonDescription* d);

// The index of the joint named `name`; -1 when no joint has that name (or there is no
// description).
int JointIndex(KEPMOSkeletonDescription* d, const std::string& name);

}  // namespace kepmo_test

#endif
