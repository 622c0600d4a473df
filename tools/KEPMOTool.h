// kepmo-collada: what the tool's parts share. The tool drives the exported classes exactly as a
// host would, through the project's own host layer, and prints what the host received.
#ifndef KEPMO_TOOL_H
#define KEPMO_TOOL_H

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOColladaWriter.h"

namespace kepmo_tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A placement as a 4x4 matrix, row-major: rotation in rows and columns 0-2, translation in
// column 3, last row 0 0 0 1.
typedef std::array<double, 16> Matrix;
Matrix Compose(const KEPCDSTransformation& t);

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string& text, size_t i);

// ---- Command lines ------------------------------------------------------------------------

// The import's memory limit when --max-memory is not given: a quarter of the machine's physical
// memory (0, no limit, when that cannot be told).
size_t DefaultMemoryLimit();

// The extended import's resample limit when --max-resample is not given (SetResampleLimit):
// about two seconds of work for the motion of any document under 1 MB, and room for nine hours
// of a joint with a few channels at 30 frames per second (972,000 frames x a dozen).
constexpr unsigned long long kDefaultResampleLimit = 30000000ULL;

// How the documents are imported: the parser's options, read by one option parser for every
// command (each command takes the ones that matter to it) and set by ApplyImportOptions before
// any Parse.
struct ImportOptions {
  size_t maxMemory = 0;      // --max-memory: SetMemoryLimit (0: none)
  unsigned long long maxResample = 0;  // --max-resample: SetResampleLimit (0: none)
  bool extended = false;     // --extended: SetExtendedImport(1)
  bool noTexCoords = false;  // --no-texcoords: SetGenerateTexCoords(0)
  bool dof = false;          // --dof: SetCreateDOFSkeleton(1)
  bool hasClip = false;      // --clip ID (convert, render, diff): that animation clip's motion
  std::string clip;          // instead of the document's
};
void ApplyImportOptions(const ImportOptions& options, KEPMOColladaParser& parser);

// The motion a command works on in a parsed document and the rate its frames stand at: the
// document's own (GetMotionFromFileId, GetFrameRate), or with --clip that clip's
// (GetClipMotion, GetClipFrameRate).
struct MotionChoice {
  KEPMOBasicMotion* motion = nullptr;
  float frameRate = -1.0f;
  bool clip = false;  // the motion is a clip's
};
// False when --clip names no clip of the document: `problem` then says so for a person, with
// the clips the document has (or why it has none).
bool ChooseMotion(KEPMOColladaParser& parser, const std::string& fileId, const std::string& file,
                  const ImportOptions& options, MotionChoice& choice, std::string& problem);

struct InspectOptions {
  bool json = false;
  bool frames = false;
  bool mesh = false;
  bool weights = false;
  bool skinned = false;
  bool hasId = false;
  std::string id;
  std::vector<std::string> files;
  ImportOptions import;
};

struct ConvertOptions {
  bool hasFps = false;
  float fps = 0.0f;
  bool hasFrames = false;
  int frames = 0;
  std::string scene = "Scene";
  bool interchange = false;
  bool character = false;  // also write IN's skins (KEPMOColladaWriter::SetSkins)
  std::string in;
  std::string out;
  ImportOptions import;
};

struct DumpOptions {
  std::string file;
  ImportOptions import;
};

// render: the page axes of a view are told in KEPMOToolRender.cpp.
enum class RenderView { kFront, kSide, kTop };

struct RenderOptions {
  std::string file;
  std::string out;               // "-" for standard output
  bool hasFrame = false;         // --frame K
  int frame = 0;
  bool hasRange = false;         // --frames K1:K2
  int first = 0;
  int last = 0;
  RenderView view = RenderView::kFront;
  bool mesh = false;
  bool names = false;
  bool deform = false;           // --deform: the skins' meshes deformed by the motion
  bool animate = false;          // --animate: one picture that plays the motion
  ImportOptions import;
};

struct DiffOptions {
  std::string a;
  std::string b;
  double tolerance = 1e-6;       // --tolerance T
  bool json = false;
  bool skins = true;             // false with --no-skins
  ImportOptions import;          // both documents are read with these
};

int RunInspect(const InspectOptions& options);
int RunConvert(const ConvertOptions& options);
int RunDump(const DumpOptions& options);
int RunRender(const RenderOptions& options);
int RunDiff(const DiffOptions& options);

// ---- The host of one run --------------------------------------------------------------------

// The allocator, the factory and the one parser of a run. The destructor destroys the parser
// and reports on standard error anything that was left behind, so that a leak or a double
// release shows in every run.
class ToolHost {
 public:
  ToolHost();
  ~ToolHost();
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;

  KEPMOColladaParser& Parser() { return *m_parser; }
  KEPMemAllocator allocator;
  KEPMOFactory factory{allocator};

 private:
  KEPMOColladaParser* m_parser = nullptr;
  long m_polyLiveAtStart;
  long m_polyBadAtStart;
};

// ---- One captured Parse ---------------------------------------------------------------------

struct ParseCapture {
  long result = 1;
  std::vector<std::string> errors;      // every line of the error stream, in order
  std::vector<int> failureLines;        // the <line> of every failure point line, in order
  std::vector<std::string> console;     // what the module printed on standard output
  bool hasXmlError = false;             // the file is missing, unreadable or not well-formed
  std::string xmlError;
};

// Parses `path` under `fileId` with the error stream captured, and standard output too unless
// captureConsole is false (the module's console lines then go to standard output, and
// `console` stays empty: a process with several threads cannot tell whose lines they are).
ParseCapture ParseCaptured(KEPMOColladaParser& parser, const std::string& path,
                           const std::string& fileId, bool captureConsole = true);
// What the import was reading, told from the outermost failure point ("" when unknown).
std::string SectionHint(const std::vector<int>& failureLines);
// The failure chain for a person: message lines, then the failure points, indented. (Why a
// file could not be loaded is the caller's to say.)
void PrintFailureChain(FILE* out, const ParseCapture& capture, const char* indent);

// ---- JSON -------------------------------------------------------------------------------

// Writes JSON that is always valid: numbers with 17 significant digits (non-finite ones as
// null), strings with every control character as \u00XX and bytes that are not UTF-8 replaced
// by U+FFFD. Objects and arrays are laid out one member per line unless opened compact, in
// which case they and everything in them stay on one line.
class JsonWriter {
 public:
  explicit JsonWriter(FILE* out) : m_out(out) {}
  void BeginObject(bool compact = false) { Open('{', true, compact); }
  void EndObject() { Close('}'); }
  void BeginArray(bool compact = false) { Open('[', false, compact); }
  void EndArray() { Close(']'); }
  void Key(const char* key);
  void String(const std::string& text);
  void Number(double value);
  void Integer(long long value);
  void Bool(bool value);
  void Null();
  void Matrix16(const Matrix& m);
  // Ends the document with a line feed.
  void Finish();

  static std::string Escape(const std::string& text);

 private:
  struct Level {
    bool object;
    bool compact;
    bool empty;
  };
  void Open(char c, bool object, bool compact);
  void Close(char c);
  void BeforeValue();
  void Raw(const char* text) { std::fputs(text, m_out); }
  void Indent(size_t depth);

  FILE* m_out;
  std::vector<Level> m_stack;
  bool m_afterKey = false;
};

}  // namespace kepmo_tool

#endif
