/*
 * Gives a test its own host, runs documents through a parser on it, and checks that the host got
 * everything back. ParseText writes its text to a temporary file and hands over to ParsePath,
 * which gathers the result, error text and console output in a ParseRun. The order at the end
 * matters: the parser lives in the host's allocator, so it is destroyed before ExpectNothingLeft
 * counts. Temporary files go on one process-wide list and are removed when the program ends.
 */
#include "TestSupport.h"

#include "HostInvariants.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kepmo_test {

namespace {
// A local static is built on first use, so RemoveAtExit also works from another file's static
// initialiser.
std::vector<std::string>& TempFiles() {
  static std::vector<std::string> files;
  return files;
}
// The list is made before the cleanup object, so that it is destroyed after it.
struct TempCleanup {
  TempCleanup() { TempFiles(); }
  ~TempCleanup() {
    for (const auto& f : TempFiles()) std::remove(f.c_str());
  }
} g_cleanup;

}  // namespace

CapturedStream::CapturedStream() : m_file(std::tmpfile()) {}
CapturedStream::~CapturedStream() {
  if (m_file) fclose(m_file);
}
std::string CapturedStream::text() { return kepmo_tool::ReadBack(m_file); }

std::vector<int> FailureLines(const std::string& errors) {
  return kepmo_tool::FailureLines(kepmo_tool::SplitLines(errors));
}

void RemoveAtExit(const std::string& path) { TempFiles().push_back(path); }

std::string WriteTempFile(const std::string& text, const std::string& suffix) {
  // The name is made unique with its suffix, so that no other test process running beside this
  // one can be given the same file.
  std::string path = "/tmp/kepmo_testXXXXXX" + suffix;
  // mkstemps needs the suffix length to find the six X's before it, and writes the name it chose
  // into path.
  int fd = mkstemps(&path[0], static_cast<int>(suffix.size()));
  if (fd < 0) return std::string();
  close(fd);
  // The unnamed stream is closed at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << text;
  RemoveAtExit(path);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just like an empty file.
  s << in.rdbuf();
  return s.str();
}

std::string DataPath(const std::string& name) { return std::string(KEPMO_TEST_DATA_DIR) + "/" + name; }

// The polyhedral counters belong to the whole process, so a host remembers where they stood and
// later compares with that, not with zero.
Host::Host()
    : m_polyLiveAtStart(KEPPolyRefCounted::GetLiveCount()),
      m_polyBadAtStart(KEPPolyRefCounted::GetBadReleases()) {}
Host::~Host() = default;

void Host::ExpectNothingLeft() const {
  EXPECT_EQ(allocator.GetLiveBlocks(), 0u) << "allocator blocks still live";
  EXPECT_EQ(allocator.GetLiveBytes(), 0u);
  EXPECT_EQ(allocator.GetBadFrees(), 0u);
  EXPECT_EQ(factory.GetLiveObjects(), 0) << "factory objects still live";
  EXPECT_EQ(factory.GetBadReleases(), 0);
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), m_polyLiveAtStart) << "polyhedral objects still live";
  EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), m_polyBadAtStart);
  // No starting count is kept for documents: one held since before this host was made fails the
  // check too.
  EXPECT_EQ(KEPIXMLDOMDocumentBuilder::GetLiveDocuments(), 0) << "XML documents still held";
}

ParserFixture::ParserFixture() { parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator); }
// host is a member and outlives this body, so the parser can still give its memory back to the
// allocator.
ParserFixture::~ParserFixture() { DestroyParser(); }

ParseRun ParserFixture::ParseText(const std::string& xml, const std::string& fileId) {
  return ParsePath(WriteTempFile(xml), fileId);
}

ParseRun ParserFixture::ParsePath(const std::string& path, const std::string& fileId) {
  ParseRun run;
  CapturedStream err;
  parser->SetErrorOutputStream(err.stream());
  {
    // Capture ends with this block, so what the test prints afterwards reaches the real standard
    // output.
    ConsoleCapture console;
    run.result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString(fileId.c_str()));
    run.console = console.text();
  }
  // err closes its file when this function returns, so the parser must let go of the stream first.
  parser->SetErrorOutputStream(nullptr);
  run.errors = err.text();
  run.lines = FailureLines(run.errors);
  return run;
}

void ParserFixture::DestroyParser() {
  if (parser) {
    KEPMOColladaParser::RemoveInstance(host.allocator, parser);
    // Makes a second call do nothing: the fixture's destructor calls this again after
    // ExpectCleanTeardown.
    parser = nullptr;
  }
}

void ParserFixture::ExpectCleanTeardown() {
  DestroyParser();
  host.ExpectNothingLeft();
}

KEPIDOMDocument_var LoadDocument(const std::string& path) {
  KEPIXMLSAX2Factory_var sax;
  KEPIXMLInputSource_var source;
  KEPIXMLDOMDocumentBuilder_var builder;
  KEPListValKEPUnicodeString names, values;
  names.Append(KEPUnicodeString("KEPDoValidation"));
  values.Append(KEPUnicodeString("false"));
  KEPIDOMDocument_var document;
  // The steps run in this order, and the first that returns other than 0 stops the chain and gives
  // an empty handle.
  if (CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax) != 0 ||
      sax->CreateInputSourceFromFile(KEPUnicodeString(path.c_str()), KEPUnicodeString(""), source) != 0 ||
      CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder) != 0 ||
      builder->Parse(source, document, names, values, KEPIXMLEntityResolver_var(), KEPIXMLErrorHandler_var()) != 0)
    return KEPIDOMDocument_var();
  return document;
}

KEPIDOMNode_var LoadRoot(const std::string& xml) {
  KEPIDOMDocument_var document = LoadDocument(WriteTempFile(xml, ".xml"));
  if (document.IsNull()) return KEPIDOMNode_var();
  KEPIDOMNode_var node = document;
  KEPIDOMNodeList_var children = node->GetChildNodes();
  for (int i = 0; !children.IsNull() && i < children->GetLength(); ++i) {
    // Comments or processing instructions ahead of the root element are children of the document
    // too, and are passed over.
    if (children->Item(i)->GetNodeType() == KEP_DOM_ELEMENT_NODE) return children->Item(i);
  }
  return KEPIDOMNode_var();
}

std::string Collada(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n" +
         body + "\n</COLLADA>\n";
}

std::vector<std::string> DocumentsIn(const std::string& dir) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dae") == 0) paths.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> JointList(KEPMOSkeletonDescription* d) {
  std::vector<std::string> out;
  for (int i = 0; d && i < d->GetNbJoints(); ++i) {
    KEPMOSkeletonJointDescription* j = d->GetJoint(i);
    std::string s = j->GetName() ? j->GetName()->Std() : "(unnamed)";
    // A joint knee under an unnamed parent becomes "knee<?".
    if (j->GetParent()) s += "<" + (j->GetParent()->GetName() ? j->GetParent()->GetName()->Std() : "?");
    out.push_back(s);
  }
  return out;
}

int JointIndex(KEPMOSkeletonDescription* d, const std::string& name) {
  // With duplicate names the lowest index wins.
  for (int i = 0; d && i < d->GetNbJoints(); ++i)
    if (d->GetJoint(i)->GetName() && d->GetJoint(i)->GetName()->Std() == name) return i;
  return -1;
}

LimitedRun ParseLimited(const std::string& path, size_t limit, unsigned char texCoords, unsigned char extended) {
  LimitedRun run;
  Host host;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  parser->SetMemoryLimit(limit);
  parser->SetGenerateTexCoords(texCoords);
  parser->SetExtendedImport(extended);
  CapturedStream err;
  parser->SetErrorOutputStream(err.stream());
  {
    ConsoleCapture console;
    run.result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
  }
  parser->SetErrorOutputStream(nullptr);
  run.errors = err.text();
  run.lines = FailureLines(run.errors);
  // Peak and invariants are read while the parser still exists; the allocator's own peak is taken
  // after its removal, and so covers the teardown as well.
  run.peak = parser->GetMemoryPeak();
  run.problems = CheckHostInvariants(*parser, {"doc"});
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  run.allocatorPeak = host.allocator.GetPeakBytes();
  host.ExpectNothingLeft();
  return run;
}

}  // namespace kepmo_test
