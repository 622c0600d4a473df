// Documents that change while they are imported: an exporter or a sync tool may truncate,
// rewrite or grow a file that the host is reading. The import never crashes: it reads the file
// as it was at one moment and gives what an import of that file alone gives, or it fails with a
// reason that says that the file changed (or could not be read); it never mixes the bytes of two
// versions. Files of a megabyte and more are read into memory of the process's own, and the
// pages of their bulk texts are given back once read and brought back from the file when read
// again: the changes come at each of these steps.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KEPXMLLayer.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "bench/BenchDocument.h"


using namespace kepmo_test;

namespace {

// ---- Changing a file as another program would ------------------------------------------------

enum class Change {
  kNone,
  kTruncateToOneMB,  // 10^6 bytes kept
  kTruncateToHalf,
  kTruncateToEmpty,
  kRewrite,    // the same size, every digit one higher (9 becomes 0), written over the file
  kJoinLines,  // the same size, every line end a space, written over the file
  kGrow,       // a second document element and a megabyte of line ends appended
  kTouch,      // the same bytes, new times
  kReplace,    // a new file (rewritten as kRewrite) renamed over the path
  kRemove,
};

const char* Name(Change c) {
  switch (c) {
    case Change::kNone: return "none";
    case Change::kTruncateToOneMB: return "truncated to 1 MB";
    case Change::kTruncateToHalf: return "truncated to half";
    case Change::kTruncateToEmpty: return "truncated to nothing";
    case Change::kRewrite: return "rewritten";
    case Change::kJoinLines: return "lines joined";
    case Change::kGrow: return "grown";
    case Change::kTouch: return "touched";
    case Change::kReplace: return "replaced";
    case Change::kRemove: return "removed";
  }
  return "?";
}

std::string Rewritten(std::string bytes) {
  for (char& c : bytes)
    if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
  return bytes;
}

// What a file of `bytes` holds after `change` (for kRemove, nothing).
std::string Changed(const std::string& bytes, Change change) {
  switch (change) {
    case Change::kTruncateToOneMB: return bytes.substr(0, 1000000);
    case Change::kTruncateToHalf: return bytes.substr(0, bytes.size() / 2);
    case Change::kTruncateToEmpty: return "";
    case Change::kRewrite:
    case Change::kReplace: return Rewritten(bytes);
    case Change::kJoinLines: {
      std::string joined = bytes;
      for (char& c : joined)
        if (c == '\n') c = ' ';
      return joined;
    }
    case Change::kGrow: return bytes + "\n<more/>" + std::string(1 << 20, '\n');
    default: return bytes;
  }
}

// Writes `bytes` over the start of the open file, a quarter of a megabyte at a time.
void WriteOver(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + done, std::min<size_t>(256 << 10, bytes.size() - done),
                             static_cast<off_t>(done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Makes `change` to the file at `path`, which holds `bytes`: in place (the same file) but for
// kReplace and kRemove.
void Apply(const std::string& path, const std::string& bytes, Change change) {
  const std::string after = Changed(bytes, change);
  switch (change) {
    case Change::kNone: return;
    case Change::kTruncateToOneMB:
    case Change::kTruncateToHalf:
    case Change::kTruncateToEmpty:
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(after.size())), 0);
      return;
    case Change::kRewrite:
    case Change::kJoinLines:
    case Change::kGrow: {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      WriteOver(fd, after);
      close(fd);
      return;
    }
    case Change::kTouch:
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
      return;
    case Change::kReplace: {
      const std::string next = path + ".next";
      const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      WriteOver(fd, after);
      close(fd);
      ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
      return;
    }
    case Change::kRemove:
      ASSERT_EQ(unlink(path.c_str()), 0);
      return;
  }
}

// Writes `bytes` to `path` anew (as a fresh file).
void WriteFile(const std::string& path, const std::string& bytes) {
  std::remove(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  WriteOver(fd, bytes);
  close(fd);
}

// Runs `act` on a thread of its own once the file at `path` is first read, after `delay`:
// the moment is tied to the reader's progress, not to how fast the machine is.
class OnFirstRead {
 public:
  OnFirstRead(const std::string& path, std::chrono::microseconds delay, std::function<void()> act) {
    m_fd = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(m_fd, 0);
    EXPECT_GE(inotify_add_watch(m_fd, path.c_str(), IN_ACCESS), 0);
    m_thread = std::thread([this, delay, act] {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;  // never read: nothing to do
      std::this_thread::sleep_for(delay);
      act();
    });
  }
  ~OnFirstRead() {
    m_thread.join();
    close(m_fd);
  }

 private:
  int m_fd = -1;
  std::thread m_thread;
};

bool SaysChanged(const std::string& reason) {
  return reason.find("changed") != std::string::npos || reason.find("cannot read file") != std::string::npos ||
         reason.find("cannot open file") != std::string::npos;
}

// ---- The XML layer ----------------------------------------------------------------------------

struct Loaded {
  int status = -1;
  KEPIDOMDocument_var document;
  std::string error;
};

Loaded LoadPath(const std::string& path) {
  Loaded out;
  KEPIXMLSAX2Factory_var sax;
  KEPIXMLDOMDocumentBuilder_var builder;
  EXPECT_EQ(CreateKEPIXMLSAX2Factory(CLSID_XML4C_SAX, sax), 0);
  EXPECT_EQ(CreateKEPIXMLDOMDocumentBuilder(CLSID_XML4C_DOM, builder), 0);
  KEPIXMLInputSource_var source;
  EXPECT_EQ(sax->CreateInputSourceFromFile(KEPUnicodeString(path.c_str()), "", source), 0);
  KEPListValKEPUnicodeString names, values;
  out.status = builder->Parse(source, out.document, names, values, KEPIXMLEntityResolver_var(),
                              KEPIXMLErrorHandler_var());
  out.error = KEPIXMLDOMDocumentBuilder::GetLastError().Std();
  return out;
}

// A document with bulk texts a, b and c (numbers, a few megabytes each; a has a character
// reference three quarters in, from which parsing rewrote it), and their texts as parsed.
struct ThreeTexts {
  std::string bytes;
  std::string a, b, c;
};

ThreeTexts MakeThreeTexts(size_t each) {
  ThreeTexts t;
  std::string rawA;
  for (int i = 0; t.a.size() < each; ++i) {
    const bool reference = i == static_cast<int>(each / 8 * 3 / 4);
    rawA += std::to_string(i) + (reference ? "&#32;" : i % 10 == 9 ? "\n" : " ");
    t.a += std::to_string(i) + (reference ? " " : i % 10 == 9 ? "\n" : " ");
  }
  for (int i = 0; t.b.size() < each; ++i) t.b += std::to_string(i % 97) + ".25 ";
  for (int i = 0; t.c.size() < each; ++i) t.c += std::to_string(i * 7) + "\n";
  t.bytes = "<r>\n<a n=\"1\">" + rawA + "</a>\n<b>" + t.b + "</b>\n<c>" + t.c + "</c>\n</r>\n";
  return t;
}

// A text read through the XML layer: its characters, or "<failed: reason>".
class Reader {
 public:
  explicit Reader(const Loaded& loaded) {
    KEPIDOMNode_var doc = loaded.document;
    KEPIDOMNodeList_var top = doc->GetChildNodes();
    for (int i = 0; i < top->GetLength(); ++i)
      if (top->Item(i)->GetNodeType() == KEP_DOM_ELEMENT_NODE) m_root = top->Item(i);
  }
  std::string View(const char* name) {
    const char* text = nullptr;
    size_t length = 0;
    if (!m_xml.GetNodeTextView(Element(name), text, length)) return Failed();
    return std::string(text, length);
  }
  std::string Copy(const char* name) {
    KEPUnicodeString text;
    if (!m_xml.GetNodeText(Element(name), text)) return Failed();
    return text.Std();
  }
  // Through the text node itself, whose data has no way to fail: empty then.
  std::string Data(const char* name) { return KEPIDOMText_var(Element(name)->GetChildNodes()->Item(0))->GetData().Std(); }

 private:
  KEPIDOMNode_var Element(const char* name) { return m_xml.FindNode(m_root, name, 0, 0, nullptr); }
  static std::string Failed() { return "<failed: " + KEPIXMLDOMDocumentBuilder::GetLastError().Std() + ">"; }
  KEPMOXMLParserUtils m_xml;
  KEPIDOMNode_var m_root;
};

// Whether a text read is the expected one, told in a few words where it is not (the texts are
// megabytes long).
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " characters for " << want.size() << ", first difference at "
                                       << at << ": \"" << got.substr(at, 60) << "\" for \"" << want.substr(at, 60) << "\"";
}

bool IsChangeFailure(const std::string& read) {
  return read.rfind("<failed: ", 0) == 0 && SaysChanged(read);
}

// After the load, nothing was given back: whatever then happens to the file, every text reads
// as it was loaded, and nothing is given back from a file that changed. Once the next text has
// been asked for, the pages of the one before are given back; read again, they come from the
// file, which fails when the file no longer holds them (or is no longer as it was: a file only
// touched, replaced or removed may fail too, as its times moved).
TEST(FileChangeXml, TextsReadAgainAfterTheirPagesWereGivenBack) {
  const ThreeTexts t = MakeThreeTexts(3u << 20);
  enum Again { kReads, kFails, kReadsOrFails };  // a text given back, read again after the change
  struct Case {
    Change change;
    Again again;
  } cases[] = {
      {Change::kNone, kReads},          {Change::kRewrite, kFails},        {Change::kTruncateToOneMB, kFails},
      {Change::kTruncateToEmpty, kFails}, {Change::kGrow, kFails},         {Change::kTouch, kReadsOrFails},
      {Change::kReplace, kReadsOrFails}, {Change::kRemove, kReadsOrFails},
  };
  for (const Case& c : cases) {
    for (const bool afterGivingBack : {false, true}) {
      SCOPED_TRACE(std::string(Name(c.change)) + (afterGivingBack ? ", after pages were given back" : ", after the load"));
      const std::string path = WriteTempFile(t.bytes, ".xml");
      const Loaded loaded = LoadPath(path);
      ASSERT_EQ(loaded.status, 0) << loaded.error;
      Reader read(loaded);
      EXPECT_TRUE(Same(read.View("a"), t.a));
      if (!afterGivingBack) Apply(path, t.bytes, c.change);
      EXPECT_TRUE(Same(read.View("b"), t.b));
      if (afterGivingBack) Apply(path, t.bytes, c.change);
      const std::string again = read.View("a");
      if (!afterGivingBack || c.again == kReads || (c.again == kReadsOrFails && !IsChangeFailure(again))) {
        EXPECT_TRUE(Same(again, t.a));
        EXPECT_TRUE(Same(read.Copy("a"), t.a));
        EXPECT_TRUE(Same(read.Data("a"), t.a));
      } else {
        EXPECT_TRUE(IsChangeFailure(again)) << again.substr(0, 200);
        EXPECT_TRUE(IsChangeFailure(read.Copy("a")));
        EXPECT_EQ(read.Data("a"), "");
      }
      // The texts that were not given back before the change read as they were.
      EXPECT_TRUE(Same(read.View("c"), t.c));
      EXPECT_TRUE(Same(read.View("b"), t.b));
      EXPECT_TRUE(Same(read.Copy("c"), t.c));
    }
  }
}

// Keeps the view of text a past the view of text b, then reads it.
void ReadViewKeptPastTheNext(const std::string& path) {
  const Loaded loaded = LoadPath(path);
  KEPMOXMLParserUtils xml;
  KEPIDOMNode_var root = KEPIDOMNode_var(loaded.document)->GetChildNodes()->Item(0);
  const char* a = nullptr;
  const char* b = nullptr;
  size_t aLength = 0, bLength = 0;
  xml.GetNodeTextView(xml.FindNode(root, "a", 0, 0, nullptr), a, aLength);
  xml.GetNodeTextView(xml.FindNode(root, "b", 0, 0, nullptr), b, bLength);
  std::fprintf(stderr, "read %d\n", static_cast<const volatile char*>(a)[aLength / 4]);
}

// The pages given back are out of reach until they are asked for again: a view kept from before
// faults instead of reading zeros, so no reader can see what was never in the file.
TEST(FileChangeXmlDeathTest, ViewKeptPastTheNextIsNotReadable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = WriteTempFile(MakeThreeTexts(3u << 20).bytes, ".xml");
  EXPECT_DEATH(ReadViewKeptPastTheNext(path), "");
}

// The texts of one load, read in an order that gives pages back and brings them back.
std::vector<std::string> ReadAll(const Loaded& loaded) {
  Reader read(loaded);
  return {read.View("a"), read.View("b"), read.View("c"), read.View("a"), read.Copy("b"), read.View("b")};
}

// Changes at moments tied to the load's first read of the file, from another thread: while it
// is being read, after, while pages are given back or brought back.
TEST(FileChangeXml, ChangesWhileTheFileIsLoadedAndRead) {
  const ThreeTexts t = MakeThreeTexts(6u << 20);
  const std::vector<std::string> original = {t.a, t.b, t.c, t.a, t.b, t.b};
  const int delays[] = {0, 200, 1000, 3000, 10000, 30000};  // microseconds
  for (const Change change : {Change::kTruncateToOneMB, Change::kTruncateToHalf, Change::kRewrite, Change::kGrow}) {
    SCOPED_TRACE(Name(change));
    // The changed file, loaded as it is: a failure, or its own texts.
    const Loaded alone = LoadPath(WriteTempFile(Changed(t.bytes, change), ".xml"));
    const std::vector<std::string> aloneTexts = alone.status == 0 ? ReadAll(alone) : std::vector<std::string>();
    for (const int delay : delays) {
      SCOPED_TRACE("changed " + std::to_string(delay) + " us after the first read");
      const std::string path = WriteTempFile(t.bytes, ".xml");
      Loaded loaded;
      std::vector<std::string> texts;
      {
        OnFirstRead act(path, std::chrono::microseconds(delay), [&] { Apply(path, t.bytes, change); });
        loaded = LoadPath(path);
        if (loaded.status == 0) texts = ReadAll(loaded);
      }
      if (loaded.status != 0) {
        EXPECT_TRUE(SaysChanged(loaded.error) || (alone.status != 0 && loaded.error == alone.error)) << loaded.error;
        continue;
      }
      // One version throughout: each text as the first file or as the changed one has it, or a
      // failure that says the file changed.
      const std::vector<std::string>& version = texts[0] == t.a || aloneTexts.empty() ? original : aloneTexts;
      for (size_t i = 0; i < texts.size(); ++i) {
        if (!IsChangeFailure(texts[i])) {
          EXPECT_TRUE(Same(texts[i], version[i])) << "read " << i;
        }
      }
    }
  }
}

// A document that fails to parse far into it: the failure is placed in the bytes that were
// parsed, read again, or the reason says that the file changed. Lines joined move the place.
TEST(FileChangeXml, FailurePlacedInTheFileAsItWasRead) {
  for (const size_t filler : {size_t{600} << 10, size_t{6} << 20}) {
    std::string bytes = "<r>";
    while (bytes.size() < filler) bytes += "1 2 3\n";
    bytes += "<a>x</r>\n";
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    const Loaded first = LoadPath(WriteTempFile(bytes, ".xml"));
    ASSERT_NE(first.status, 0);
    const Loaded joined = LoadPath(WriteTempFile(Changed(bytes, Change::kJoinLines), ".xml"));
    ASSERT_NE(joined.error, first.error);
    for (const int delay : {0, 100, 1000, 5000}) {
      const std::string path = WriteTempFile(bytes, ".xml");
      Loaded loaded;
      {
        OnFirstRead act(path, std::chrono::microseconds(delay), [&] { Apply(path, bytes, Change::kJoinLines); });
        loaded = LoadPath(path);
      }
      EXPECT_NE(loaded.status, 0);
      EXPECT_TRUE(loaded.error == first.error || loaded.error == joined.error || SaysChanged(loaded.error))
          << delay << " us: " << loaded.error;
    }
  }
}

// ---- The tool, in a process of its own ----------------------------------------------------------

// The import of a whole document (skeleton, motion, a mesh and a skin, two of its arrays over a
// megabyte) by the tool, whose report holds every number the host received, while the file is
// truncated (as in a host that imports what an exporter is still writing), rewritten or grown
// a while after the tool started. The tool ends normally with the report of the first file or
// of the changed one, or fails saying why.
TEST(FileChangeTool, InspectWhileTheFileChanges) {
  kepmo_bench::DocumentOptions options;
  options.joints = 20;
  options.keys = 100;
  options.triangles = 40000;
  std::string bytes;
  kepmo_bench::WriteDocument(options, bytes);
  ASSERT_GT(bytes.size(), size_t{4} << 20);
  const std::string path = TempPath("kepmo_change", ".dae");
  const std::vector<std::string> args = {"inspect", "--json", "--frames", "--mesh", "--weights", "--skinned", path};
  WriteFile(path, bytes);
  const ToolRun first = RunToolWhile(args, [] {});
  ASSERT_EQ(first.exit, 0) << first.out.substr(0, 500);
  const int delays[] = {0, 10, 40};  // milliseconds
  for (const Change change : {Change::kTruncateToOneMB, Change::kTruncateToHalf, Change::kRewrite, Change::kGrow}) {
    SCOPED_TRACE(Name(change));
    WriteFile(path, Changed(bytes, change));
    const ToolRun alone = RunToolWhile(args, [] {});
    for (const int delay : delays) {
      SCOPED_TRACE("changed " + std::to_string(delay) + " ms after the start");
      WriteFile(path, bytes);
      const ToolRun run = RunToolWhile(args, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Apply(path, bytes, change);
      });
      ASSERT_TRUE(run.exit == 0 || run.exit == 1) << "exit status " << run.exit;
      const bool same = run.out == first.out || run.out == alone.out;
      EXPECT_TRUE(same || (run.exit == 1 && SaysChanged(run.out))) << run.out.substr(0, 500);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
