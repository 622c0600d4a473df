// kepmo-collada: the command line. Reads the arguments, then hands over to inspect, convert,
// dump, render or diff.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "KEPMOTool.h"

#ifndef KEPMO_VERSION
// Fallback for a build that does not define KEPMO_VERSION itself; --version then prints
// "kepmo-collada unknown". A build that does define it must give a string literal, since main
// hands it to printf for a %s.
#define KEPMO_VERSION "unknown"
#endif

namespace {

using namespace kepmo_tool;

// The short synopsis. UsageError prints it on standard error below its message, and main prints it
// on standard output below the long help, so an option added to one of the Main functions has to
// be entered both here and in kHelp.
const char kUsage[] =
    "usage: kepmo-collada inspect [--json] [--frames] [--mesh] [--weights] [--no-texcoords]\n"
    "                             [--dof] [--skinned] [--id ID] [--extended]\n"
    "                             [--max-memory SIZE] [--max-resample N] FILE...\n"
    "       kepmo-collada convert [--fps F] [--frames N] [--scene NAME] [--interchange]\n"
    "                             [--character] [--extended] [--clip ID] [--max-memory SIZE]\n"
    "                             [--max-resample N] IN OUT\n"
    "       kepmo-collada dump [--extended] FILE\n"
    "       kepmo-collada render [--frame K | --frames K1:K2] [--view front|side|top] [--mesh]\n"
    "                            [--deform] [--animate] [--names] [--extended] [--clip ID]\n"
    "                            [--max-memory SIZE] [--max-resample N] FILE -o OUT.svg\n"
    "       kepmo-collada diff [--tolerance T] [--json] [--no-skins] [--extended] [--clip ID]\n"
    "                          [--max-memory SIZE] [--max-resample N] A B\n"
    "       kepmo-collada --help | --version\n";

// One string made of adjacent literals, so a line of the help ends where its own "\n" stands. The
// defaults it quotes, such as 30M for --max-resample and 1e-6 for --tolerance, are typed text and
// not taken from the constants or option structs; they have to be changed by hand together with
// those.
const char kHelp[] =
    "kepmo-collada reads COLLADA documents with the KEPMO COLLADA module, as a host application\n"
    "would, and shows what the host received; it also writes motions back as COLLADA.\n"
    "\n"
    "Commands:\n"
    "  inspect [options] FILE...\n"
    "      Imports every FILE, in the order given, with one parser: a later document is read\n"
    "      against the skeleton of the first one that had a joint hierarchy. Each document is\n"
    "      imported under its own file identifier, the FILE as typed. Prints, per document, the\n"
    "      outcome (with the failure chain when it failed), whether the extended import read\n"
    "      it, its length unit, the frame rate, the motion, the animation clips (extended\n"
    "      import) and the skins, then the skeleton as a tree of joint names.\n"
    "        --json           print the full report as one JSON object instead\n"
    "        --frames         JSON: every frame's placement of every joint (4x4 matrices,\n"
    "                         relative to the parent joint), of the motion and of each clip\n"
    "        --mesh           JSON: the meshes' positions, normals, texture coordinates,\n"
    "                         triangles (vertex numbers from 1) and vertex mappings\n"
    "        --weights        JSON: the skin weights, per SetWeights call in call order\n"
    "        --no-texcoords   read no texture coordinates: one mesh vertex per position and no\n"
    "                         vertex mapping (SetGenerateTexCoords(0))\n"
    "        --dof            build the skeleton as a DOF skeleton description\n"
    "                         (SetCreateDOFSkeleton(1))\n"
    "        --skinned        also make a skinned skeleton of each document and report it\n"
    "        --id ID          import the single FILE under the file identifier ID\n"
    "        --extended       read the documents with the extended import (see below)\n"
    "        --max-memory SIZE\n"
    "                         the most memory one document's import may take (see below)\n"
    "        --max-resample N\n"
    "                         the most work the extended import's motion may take (see below)\n"
    "\n"
    "  convert [options] IN OUT\n"
    "      Imports IN and writes its motion to OUT with the COLLADA writer. Prints one line on\n"
    "      standard error with what was written. When IN does not import, prints why and\n"
    "      writes nothing.\n"
    "        --fps F          frame rate of the written keys (default: IN's frame rate, or 30\n"
    "                         when it records none)\n"
    "        --frames N       number of frames to write, from the first (default: all of them)\n"
    "        --scene NAME     the scene name handed to the writer (default: Scene)\n"
    "        --interchange    add created and modified times to the asset and a scene element,\n"
    "                         as schema validators and some readers require\n"
    "        --character      also write IN's skins: its meshes (positions, normals, texture\n"
    "                         coordinates, triangles), skin weights, bind poses and texture\n"
    "                         names, with a scene node for each; the line on standard error\n"
    "                         then says how many skins, triangles and weighted vertices went out\n"
    "        --extended       read IN with the extended import (see below)\n"
    "        --clip ID        write the motion of IN's animation clip ID (at its frame rate)\n"
    "                         instead of IN's whole motion (see Clips below)\n"
    "        --max-memory SIZE\n"
    "                         the most memory the import of IN may take (see below)\n"
    "        --max-resample N\n"
    "                         the most work the extended import's motion may take (see below)\n"
    "\n"
    "  dump [--extended] FILE\n"
    "      Prints the document tree of FILE, as the module's XML layer builds it, with the\n"
    "      parser's node-hierarchy dump. The tree is the same in either import mode;\n"
    "      --extended is taken so that the importing commands' mode can be given here too.\n"
    "\n"
    "  render [options] FILE -o OUT.svg\n"
    "      Imports FILE and draws its skeleton at a frame as an SVG picture: bones as lines\n"
    "      (nearer ones darker and wider), joints as dots, the root in a ring, and a caption with\n"
    "      the file, the frame and the view. The figure is fitted to the picture.\n"
    "        -o OUT, --output OUT\n"
    "                         where the picture goes (required); \"-o -\" writes it to standard\n"
    "                         output. A file is written whole or not at all.\n"
    "        --frame K        the frame to draw, from 0 (default 0); a frame the motion does not\n"
    "                         have is an error\n"
    "        --frames K1:K2   frames K1 to K2 side by side, on one scale, each panel labelled;\n"
    "                         at most 32 panels (a longer range is sampled evenly)\n"
    "        --view V         front (default), side or top, set by the document's up axis:\n"
    "                                 front            side             top\n"
    "                         Y_UP    right +X, up +Y  right +Z, up +Y  right +X, up -Z\n"
    "                         Z_UP    right +X, up +Z  right -Y, up +Z  right +X, up +Y\n"
    "                         X_UP    right -Y, up +X  right +Z, up +X  right -Y, up -Z\n"
    "                         (front uses COLLADA's right and up axes of the up axis; side\n"
    "                         looks at the figure's right side, top looks down; every view is\n"
    "                         a rotation, so the picture is never mirrored)\n"
    "        --mesh           also the skin meshes in wireframe, in their bind pose as read (they\n"
    "                         are not deformed by the motion)\n"
    "        --deform         the skin meshes in wireframe, each deformed by the motion at the\n"
    "                         drawn frame (linear blend skinning: every vertex moved by its\n"
    "                         joints' world placements times the inverse of their bind-pose\n"
    "                         placements, weighted by its skin weights); a mesh without a skin\n"
    "                         is drawn as read\n"
    "        --animate        one picture that plays the motion (all frames, or K1:K2 of\n"
    "                         --frames) in a browser, at the document's frame rate (30 when it\n"
    "                         gives none), looping, with the frame number shown; SVG animation,\n"
    "                         no script. At most 300 frames are drawn (a longer motion is\n"
    "                         sampled evenly and keeps its length); the caption says so\n"
    "        --names          the joint names beside the joints\n"
    "        --extended       read FILE with the extended import (see below)\n"
    "        --clip ID        draw the motion of FILE's animation clip ID (its frames and\n"
    "                         frame rate) instead of FILE's whole motion (see Clips below)\n"
    "        --max-memory SIZE\n"
    "                         the most memory the import of FILE may take (see below)\n"
    "        --max-resample N\n"
    "                         the most work the extended import's motion may take (see below)\n"
    "\n"
    "  diff [options] A B\n"
    "      Imports A and B, each with a parser of its own, and compares their skeletons and\n"
    "      motions: joint names and hierarchy (joints matched by name, or by index when names\n"
    "      are missing or repeated), frame counts and frame rates, and every joint's world\n"
    "      position and rotation in every frame that both have. When both documents have skins,\n"
    "      it compares those too: the same skin ids, triangle counts, textures and skinning, and\n"
    "      every triangle corner deformed by linear blend skinning (each document by its own\n"
    "      skeleton, weights and bind pose) in every compared frame (in the rest posture when\n"
    "      there is no motion; a mesh without a skin as read). Prints the largest differences by\n"
    "      joint and frame, and by skin and frame. Exit status 0 when everything agrees within\n"
    "      the tolerance, 1 when not (or a document did not import), 2 for a usage error. The\n"
    "      check to run after convert: kepmo-collada convert walk.dae out.dae &&\n"
    "      kepmo-collada diff walk.dae out.dae\n"
    "        --tolerance T    largest accepted difference (default 1e-6): of a world position,\n"
    "                         as a distance in document units, and of a world rotation, as an\n"
    "                         angle in radians; of a deformed corner, as a distance\n"
    "        --no-skins       leave the skins out of the comparison\n"
    "        --json           print the comparison as one JSON object (docs/json-report.md)\n"
    "        --extended       read both documents with the extended import (see below)\n"
    "        --clip ID        compare the animation clip ID of each document that has clips;\n"
    "                         a document without any is compared by its whole motion (so the\n"
    "                         output of convert --clip compares with its source's clip)\n"
    "        --max-memory SIZE\n"
    "                         the most memory the import of each document may take (see below)\n"
    "        --max-resample N\n"
    "                         the most work the extended import's motion may take (see below)\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version of the tool and the module\n"
    "\n"
    "Options may come before or among the files; \"--\" ends the options, so that a file whose\n"
    "name begins with \"-\" can be given. \"--fps=24\" is the same as \"--fps 24\".\n"
    "\n"
    "Extended import: by default the documents are read in the module's own strict subset of\n"
    "COLLADA (JOINT hierarchies at the top of the scene, matrix animations, triangles and\n"
    "polylists of triangles and quadrilaterals); a document beyond it fails with a failure\n"
    "chain, or loses what the subset leaves out. --extended switches the parser to its extended import (SetExtendedImport(1)),\n"
    "which reads what Blender, Maya, 3ds Max and Assimp write into the same host objects:\n"
    "joints at any depth and under NODE parents, every transformation element, nested\n"
    "animations on any member of a transform with any interpolation, polygons of any corner\n"
    "count in every polygon primitive, skins by sid or id and over morphs. inspect's report\n"
    "tells per document which import read it. README.md lists what it reads and leaves out.\n"
    "\n"
    "Clips: with --extended, each animation_clip of a document's library_animation_clips is a\n"
    "motion of its own (the animations it names, over its start to end; joints none of them\n"
    "drives keep their rest placement), listed by inspect (JSON \"clips\") by its id (a clip\n"
    "without one by its name). --clip ID on convert, render and diff uses that clip's motion\n"
    "and frame rate instead of the document's; a clip the document does not have is a usage\n"
    "error (status 2) whose message lists the clips it has.\n"
    "\n"
    "Memory: an import that would take more than the --max-memory SIZE (the module's storage\n"
    "and the objects it makes; SetMemoryLimit) fails, with a message that names the limit and\n"
    "what asked for how much, instead of exhausting the machine. SIZE is a whole number of bytes,\n"
    "or of K, M, G or T (1024, 1024^2, ... bytes): 512M, 2G; 0 sets no limit. The default is a\n"
    "quarter of the machine's physical memory.\n"
    "\n"
    "Resampling: the extended import's motion of a document may take at most --max-resample N\n"
    "placements and values (SetResampleLimit): its frames times, per frame, the joints that\n"
    "move, the plain nodes above them multiplied again, the key sets evaluated and the channels\n"
    "written. A motion past it fails before it is made, with a message that tells how much it\n"
    "asked for. N is a whole number, or of K, M or G (10^3, 10^6, 10^9); 0 sets no limit. The\n"
    "default, 30M, ends any document of under 1 MB within a few seconds and still reads nine\n"
    "hours of a joint at 30 frames per second.\n"
    "\n"
    "Exit status: 0 when every document imported (or the document or picture was written, or\n"
    "diff found the documents alike), 1 when one did not (or the writing failed, or render found\n"
    "no skeleton or no such frame, or diff found a difference), 2 for a usage error (an\n"
    "unknown --clip included).\n"
    "\n"
    "Examples:\n"
    "  kepmo-collada inspect examples/walk.dae\n"
    "  kepmo-collada inspect --json --frames examples/walk.dae\n"
    "  kepmo-collada inspect --json --mesh --weights --skinned examples/character.dae\n"
    "  kepmo-collada inspect examples/walk.dae examples/idle.dae    (two clips, one skeleton)\n"
    "  kepmo-collada inspect --extended model-from-blender.dae\n"
    "  kepmo-collada convert --fps 24 --interchange examples/walk.dae /tmp/walk-again.dae\n"
    "  kepmo-collada convert --character examples/character.dae /tmp/character-again.dae\n"
    "  kepmo-collada dump examples/walk.dae\n"
    "  kepmo-collada render --view side --frames 0:7 examples/walk.dae -o /tmp/walk.svg\n"
    "  kepmo-collada render --mesh --names examples/character.dae -o /tmp/character.svg\n"
    "  kepmo-collada render --deform --frame 2 examples/character.dae -o /tmp/bent.svg\n"
    "  kepmo-collada render --animate --view side examples/walk.dae -o /tmp/walk-playing.svg\n"
    "  kepmo-collada diff examples/walk.dae /tmp/walk-again.dae\n"
    "  kepmo-collada render --extended --view side model-from-blender.dae -o /tmp/model.svg\n"
    "  kepmo-collada convert --extended --clip walk rig-with-clips.dae /tmp/walk.dae\n";

// Prints the message and the synopsis, then returns the usage status, so that a command can refuse
// its arguments with a single "return UsageError(...)". It does not end the program:
// ReadImportOption, which has another return type, passes the number on through its `status`.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "kepmo-collada: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Walks the arguments of a command: options (with their values) and operands.
class Arguments {
 public:
  // `first` is the index of the first argument to hand out; the commands pass 1 because args[0] is
  // their own name. The vector is kept by reference and not copied, so it must outlive the walk
  // and must not be a temporary.
  Arguments(const std::vector<std::string>& args, size_t first) : m_args(args), m_next(first) {}

  // The next argument; false at the end. `option` tells whether it is an option; its name
  // and any "=value" part are split.
  bool Next(bool& option, std::string& name, std::string& inlineValue, bool& hasInlineValue) {
    // The loop goes round again only for the "--" that ends the options, which is consumed without
    // being returned. With "--" as the last argument the loop then ends and the result is false,
    // the same as without it.
    while (m_next < m_args.size()) {
      const std::string& arg = m_args[m_next++];
      // Once the flag is set, a second "--" fails this test and comes back as an operand, so "--
      // --" names a file called "--".
      if (!m_operandsOnly && arg == "--") {
        m_operandsOnly = true;
        continue;
      }
      // The caller reuses the same variables for the whole walk, so both are cleared here;
      // otherwise the value of "--fps=24" would still be standing when the next option is looked
      // at.
      hasInlineValue = false;
      inlineValue.clear();
      // The size test leaves a lone "-" as an operand. Anything longer that begins with "-" counts
      // as an option until "--" has been passed, negative numbers included.
      option = !m_operandsOnly && arg.size() > 1 && arg[0] == '-';
      name = arg;
      if (option) {
        // The split is at the first "=", so "--scene=a=b" gives the name "--scene" and the value
        // "a=b". An option with a single dash is not split: "-o=x.svg" keeps its whole text as its
        // name and matches no option.
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
          name = arg.substr(0, eq);
          inlineValue = arg.substr(eq + 1);
          hasInlineValue = true;
        }
      }
      return true;
    }
    return false;
  }
  // The value of an option: the "=value" part, or the next argument.
  bool Value(const std::string& inlineValue, bool hasInlineValue, std::string& value) {
    // An inline value counts as given even when it is empty: "--fps=" returns true with "".
    // Refusing an empty value is left to the caller or to the parser it calls.
    if (hasInlineValue) {
      value = inlineValue;
      return true;
    }
    // The next argument is taken as it stands, without a look at its first character. That is what
    // lets "-o -" work, and it also means that an option name or "--" in this place is swallowed
    // as the value. Since this moves the walk forward, call it only after the name is known to be
    // an option that takes a value.
    if (m_next >= m_args.size()) return false;
    value = m_args[m_next++];
    return true;
  }

 private:
  // A reference to the caller's list, which here is the vector that main builds and keeps until
  // the command has returned.
  const std::vector<std::string>& m_args;
  // Index of the next argument not yet handed out. Next and Value both advance it, which is how a
  // value taken by Value is kept from coming back as an operand.
  size_t m_next;
  bool m_operandsOnly = false;
};

// Reads a whole text as a float above 0 for --fps. `value` is written only on success, so a
// refused text leaves the option's former value in place.
bool ParsePositiveFloat(const std::string& text, float& value) {
  if (text.empty()) return false;
  // strtod reports a number out of range through errno but does not reset it on success, so a
  // leftover from an earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // `end` must have reached the end of the text, which refuses "24fps", where strtod stops after
  // 24. The finite test is needed because strtod also reads "inf" and "nan".
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(d) || d <= 0.0) return false;
  const float f = static_cast<float>(d);
  // The range is checked again after narrowing, because a good double may not fit a float: 1e-60
  // is above 0 as a double but becomes 0 as a float, and 1e39 lies beyond the largest float, about
  // 3.4e38.
  if (!std::isfinite(f) || f <= 0.0f) return false;
  value = f;
  return true;
}

// A size as --max-memory takes it: digits, then at most one of K, M, G, T (either case) for
// 1024 to the first to fourth power.
bool ParseMemorySize(const std::string& text, size_t& bytes) {
  // Counting the digits by hand, before strtoull sees the text, keeps out what strtoull would
  // accept by itself: leading blanks and a sign. For "-1" the count is 0 and the text is refused,
  // where strtoull would wrap it to a huge number.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At least one digit and at most one character after the digits: "512" and "512M" pass, "M", ""
  // and "512MB" do not.
  if (digits == 0 || text.size() > digits + 1) return false;
  int shift = 0;
  if (text.size() == digits + 1) {
    const char* units = "KMGT";
    // strchr also finds the terminating null of `units`, so a null character would yield a pointer
    // to the end of the string and not a null pointer; the next line tests for both.
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(text[digits])));
    if (!unit || *unit == '\0') return false;
    // The place of the letter in "KMGT" gives the power of 1024. For "512M" the letter is at index
    // 1, the shift is 20, and the result is 512 * 2^20 = 536870912 bytes.
    shift = 10 * static_cast<int>(unit - units + 1);
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  // The value is compared with the limit shifted down, before it is shifted up, because the shift
  // itself would drop high bits silently. With a 64-bit size_t and T the bound is 2^24 - 1:
  // 16777215T is taken and 16777216T, which would be 2^64, is refused. errno covers digits too
  // long for strtoull itself.
  if (errno != 0 || value > (static_cast<unsigned long long>(SIZE_MAX) >> shift)) return false;
  bytes = static_cast<size_t>(value << shift);
  return true;
}

// ---- Import options -------------------------------------------------------------------------

// The import options a command takes (ImportOptions): --max-memory and --extended on every
// command that imports, --no-texcoords and --dof on inspect only.
enum ImportOptionSet : unsigned {
  // One bit per option, so that a command can join those it takes with | into the `accepted`
  // argument of ReadImportOption. A new option needs a bit of its own here and a test of that bit
  // there.
  kMaxMemoryOption = 1u << 0,
  kExtendedOption = 1u << 1,
  kTexCoordsOption = 1u << 2,
  kDofOption = 1u << 3,
  kMaxResampleOption = 1u << 4,
  // Kept out of kImportingCommand because inspect reports the clips and does not choose one;
  // convert, render and diff add this bit themselves.
  kClipOption = 1u << 5,
};
// What inspect, convert, render and diff have in common. An option added to this mask is accepted
// by these four at once, while dump passes kExtendedOption alone.
constexpr unsigned kImportingCommand = kMaxMemoryOption | kExtendedOption | kMaxResampleOption;

// A count as --max-resample takes it: digits, then at most one of K, M, G (either case) for
// 10^3, 10^6, 10^9.
bool ParseWorkCount(const std::string& text, unsigned long long& count) {
  // The same scan as in ParseMemorySize, but the units here are powers of ten and there is no T:
  // "30M" gives 30 * 1000000 = 30000000, where a size of 30M would be 31457280.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text.size() > digits + 1) return false;
  unsigned long long scale = 1;
  if (text.size() == digits + 1) {
    const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[digits])));
    if (unit == 'K') scale = 1000ULL;
    else if (unit == 'M') scale = 1000000ULL;
    else if (unit == 'G') scale = 1000000000ULL;
    else return false;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  // Dividing the largest value by the scale tests the product without computing it, since an
  // unsigned product would wrap round unnoticed. With G the bound is 18446744073: that count
  // passes and 18446744074 is refused.
  if (errno != 0 || value > ULLONG_MAX / scale) return false;
  count = value * scale;
  return true;
}

// What a command's loop does next: on kNotOne nothing was consumed and it tries its own options;
// on kRead it goes on to the next argument; on kUsageError the message is already printed and it
// returns `status` at once.
enum class ImportOption { kNotOne, kRead, kUsageError };

// The one parser of the import options, shared by the commands: reads the option `name` (and
// its value) into `import` when it is one of the `accepted` import options. On a usage error
// `status` holds the exit status.
ImportOption ReadImportOption(Arguments& walk, const std::string& name, const std::string& inlineValue,
                              bool hasInline, unsigned accepted, ImportOptions& import, int& status) {
  // The options without a value share one path: the chain below picks the field to set, and a null
  // pointer means that the name was none of them. An option whose bit is not in `accepted` is
  // passed over, so it ends as kNotOne and the command reports it as unknown under its own name.
  bool* flag = nullptr;
  if (name == "--extended" && (accepted & kExtendedOption)) flag = &import.extended;
  else if (name == "--no-texcoords" && (accepted & kTexCoordsOption)) flag = &import.noTexCoords;
  else if (name == "--dof" && (accepted & kDofOption)) flag = &import.dof;
  if (flag) {
    // "--extended=0" is refused here and not read as switching the option off; there is no way to
    // unset a flag once it was given.
    if (hasInline) {
      status = UsageError("option " + name + " takes no value");
      return ImportOption::kUsageError;
    }
    *flag = true;
    return ImportOption::kRead;
  }
  // The name is tested before Value is called, because Value takes an argument off the walk.
  // Taking it for an option that is not ours would lose it for the command's own options.
  if (name == "--max-resample" && (accepted & kMaxResampleOption)) {
    std::string value;
    if (!walk.Value(inlineValue, hasInline, value)) {
      status = UsageError("option --max-resample needs a value");
      return ImportOption::kUsageError;
    }
    // Written straight into the import options, over the default that DefaultImportOptions put
    // there. An option given twice leaves the later value, and "--max-resample=" is refused
    // because an empty text has no digits.
    if (!ParseWorkCount(value, import.maxResample)) {
      status = UsageError("option --max-resample needs a count such as 30M (0 for no limit), not \"" + value + "\"");
      return ImportOption::kUsageError;
    }
    return ImportOption::kRead;
  }
  std::string value;
  if (name == "--clip" && (accepted & kClipOption)) {
    // An empty id is refused here, since no parser follows that would do it. With `hasClip` set,
    // `clip` is therefore not empty. Whether the document has such a clip is not known at this
    // point, as nothing has been read.
    if (!walk.Value(inlineValue, hasInline, value) || value.empty()) {
      status = UsageError("option --clip needs the id of an animation clip");
      return ImportOption::kUsageError;
    }
    import.hasClip = true;
    import.clip = value;
    return ImportOption::kRead;
  }
  // The last candidate, so a name that does not match, or that the command does not accept, leaves
  // here as kNotOne with the walk where it was.
  if (name != "--max-memory" || !(accepted & kMaxMemoryOption)) return ImportOption::kNotOne;
  if (!walk.Value(inlineValue, hasInline, value)) {
    status = UsageError("option --max-memory needs a value");
    return ImportOption::kUsageError;
  }
  if (!ParseMemorySize(value, import.maxMemory)) {
    status = UsageError("option --max-memory needs a size such as 512M or 2G (0 for no limit), not \"" + value + "\"");
    return ImportOption::kUsageError;
  }
  return ImportOption::kRead;
}

// The import options before the command line is read.
ImportOptions DefaultImportOptions() {
  // Both limits are filled in before the walk, so that an option on the command line simply
  // overwrites them and an explicit 0, meaning no limit, stays distinct from an option not given.
  // dump does not call this, as it accepts neither limit.
  ImportOptions import;
  import.maxMemory = DefaultMemoryLimit();
  import.maxResample = kDefaultResampleLimit;
  return import;
}

// Reads a whole number from 1 to INT_MAX, for convert's --frames. It differs from ParseFrame in
// refusing 0, since a count of no frames makes no sense while frame 0 is the first one.
bool ParsePositiveInt(const std::string& text, int& value) {
  // Digits and nothing else: strtoll alone would also take leading blanks, a sign and trailing
  // text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // The range is tested while the number is still a long long; after the cast to int a value such
  // as 4294967297 could pass for 1.
  if (errno != 0 || v < 1 || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Fills InspectOptions from the arguments and hands over to RunInspect. Checks that involve more
// than one argument wait until the loop is done, because options and files may come in either
// order.
int MainInspect(const std::vector<std::string>& args) {
  InspectOptions options;
  options.import = DefaultImportOptions();
  Arguments walk(args, 1);
  bool option = false, hasInline = false;
  std::string name, inlineValue;
  while (walk.Next(option, name, inlineValue, hasInline)) {
    if (!option) {
      // The order of the files is kept as typed. It matters to the result, since a later document
      // is read against the skeleton of an earlier one.
      options.files.push_back(name);
      continue;
    }
    int status = 0;
    // The shared options are tried first and the command's own after them. inspect is the one
    // command that adds --no-texcoords and --dof to the mask; elsewhere those two come out as
    // unknown options.
    const ImportOption import = ReadImportOption(walk, name, inlineValue, hasInline,
                                                 kImportingCommand | kTexCoordsOption | kDofOption, options.import, status);
    if (import == ImportOption::kUsageError) return status;
    if (import == ImportOption::kRead) continue;
    bool* flag = nullptr;
    // --frames is a plain flag here, unlike in convert, where it takes a count, and in render,
    // where it takes a range K1:K2.
    if (name == "--json") flag = &options.json;
    else if (name == "--frames") flag = &options.frames;
    else if (name == "--mesh") flag = &options.mesh;
    else if (name == "--weights") flag = &options.weights;
    else if (name == "--skinned") flag = &options.skinned;
    if (flag) {
      if (hasInline) return UsageError("option " + name + " takes no value");
      *flag = true;
    } else if (name == "--id") {
      // The value goes directly into the options, and `hasId` records that one was given. Testing
      // the text for emptiness would not do, because "--id=" is accepted with an empty value.
      if (!walk.Value(inlineValue, hasInline, options.id)) return UsageError("option --id needs a value");
      options.hasId = true;
    } else {
      return UsageError("inspect: unknown option " + name);
    }
  }
  if (options.files.empty()) return UsageError("inspect: no FILE given");
  // One identifier cannot serve several documents. The test has to stand after the loop: in "--id
  // a x.dae y.dae" the number of files is not yet known when --id is read.
  if (options.hasId && options.files.size() != 1)
    return UsageError("inspect: --id needs exactly one FILE (each of several files is imported under its own name)");
  return RunInspect(options);
}

// Fills ConvertOptions and hands over to RunConvert. The files are gathered in a list and not
// assigned as they come, so that too few and too many can be told from the count at the end.
int MainConvert(const std::vector<std::string>& args) {
  ConvertOptions options;
  options.import = DefaultImportOptions();
  std::vector<std::string> operands;
  Arguments walk(args, 1);
  bool option = false, hasInline = false;
  std::string name, inlineValue, value;
  while (walk.Next(option, name, inlineValue, hasInline)) {
    if (!option) {
      operands.push_back(name);
      continue;
    }
    int status = 0;
    const ImportOption import =
        ReadImportOption(walk, name, inlineValue, hasInline, kImportingCommand | kClipOption, options.import, status);
    if (import == ImportOption::kUsageError) return status;
    if (import == ImportOption::kRead) continue;
    if (name == "--interchange") {
      if (hasInline) return UsageError("option --interchange takes no value");
      options.interchange = true;
    } else if (name == "--character") {
      if (hasInline) return UsageError("option --character takes no value");
      options.character = true;
    } else if (name == "--fps" || name == "--frames" || name == "--scene") {
      if (!walk.Value(inlineValue, hasInline, value)) return UsageError("option " + name + " needs a value");
      if (name == "--fps") {
        // The number is stored by the parser and `hasFps` set only after it succeeded; the flag
        // tells a rate asked for from the default, which comes from IN and is not known yet.
        if (!ParsePositiveFloat(value, options.fps))
          return UsageError("option --fps needs a positive number, not \"" + value + "\"");
        options.hasFps = true;
      } else if (name == "--frames") {
        if (!ParsePositiveInt(value, options.frames))
          return UsageError("option --frames needs a whole number of at least 1, not \"" + value + "\"");
        // Marks that a count was asked for; without it all frames are written, and that number is
        // not known before IN is imported.
        options.hasFrames = true;
      } else {
        // The remaining name of the three tested above, --scene. Its text is taken as given, an
        // empty one included.
        options.scene = value;
      }
    } else {
      return UsageError("convert: unknown option " + name);
    }
  }
  // The message counts what was given, with the plural to match: "(1 file given)", but "(0 files
  // given)" and "(3 files given)".
  if (operands.size() != 2)
    return UsageError("convert needs IN and OUT (" + std::to_string(operands.size()) + " file" +
                      (operands.size() == 1 ? "" : "s") + " given)");
  // Position decides the part a file plays: the first operand is read and the second is written,
  // wherever the options stand between them.
  options.in = operands[0];
  options.out = operands[1];
  return RunConvert(options);
}

int MainDump(const std::vector<std::string>& args) {
  DumpOptions options;
  std::vector<std::string> operands;
  Arguments walk(args, 1);
  bool option = false, hasInline = false;
  std::string name, inlineValue;
  while (walk.Next(option, name, inlineValue, hasInline)) {
    if (!option) {
      operands.push_back(name);
      continue;
    }
    // dump imports nothing, so it has no memory limit to set.
    int status = 0;
    // --extended alone is accepted. For --max-memory, --max-resample or --clip the result is
    // kNotOne, and the line below reports it as an unknown option of dump.
    const ImportOption import =
        ReadImportOption(walk, name, inlineValue, hasInline, kExtendedOption, options.import, status);
    if (import == ImportOption::kUsageError) return status;
    // dump has no options of its own to try, so kNotOne is already the end of the search here,
    // where the other commands go on.
    if (import != ImportOption::kRead) return UsageError("dump: unknown option " + name);
  }
  if (operands.size() != 1)
    return UsageError("dump needs exactly one FILE (" + std::to_string(operands.size()) + " given)");
  options.file = operands[0];
  return RunDump(options);
}

// A frame number: a whole number from 0.
bool ParseFrame(const std::string& text, int& value) {
  // An empty text is refused as well, which MainRender relies on for the two halves of K1:K2.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // No lower bound is needed: a sign does not get past the digit test, so the number cannot be
  // negative.
  if (errno != 0 || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Fills RenderOptions and hands over to RunRender. Whether the frames asked for exist cannot be
// told here, since the motion is not read yet; the checks below concern the arguments among
// themselves.
int MainRender(const std::vector<std::string>& args) {
  RenderOptions options;
  options.import = DefaultImportOptions();
  std::vector<std::string> operands;
  // Tells that -o was given, as render has no default place for its picture. It is local because
  // RunRender is not reached without it.
  bool hasOut = false;
  Arguments walk(args, 1);
  bool option = false, hasInline = false;
  std::string name, inlineValue, value;
  while (walk.Next(option, name, inlineValue, hasInline)) {
    if (!option) {
      operands.push_back(name);
      continue;
    }
    int status = 0;
    const ImportOption import =
        ReadImportOption(walk, name, inlineValue, hasInline, kImportingCommand | kClipOption, options.import, status);
    if (import == ImportOption::kUsageError) return status;
    if (import == ImportOption::kRead) continue;
    // The flags are looked up first and leave the loop's turn early, so that what remains below
    // are options that need a value.
    bool* flag = name == "--mesh"      ? &options.mesh
                 : name == "--names"   ? &options.names
                 : name == "--deform"  ? &options.deform
                 : name == "--animate" ? &options.animate
                                       : nullptr;
    if (flag) {
      if (hasInline) return UsageError("option " + name + " takes no value");
      *flag = true;
      continue;
    }
    // Unknown names are turned away before Value is called. Otherwise a mistyped option at the end
    // of the line would be reported as lacking a value, not as unknown.
    if (name != "-o" && name != "--output" && name != "--frame" && name != "--frames" && name != "--view")
      return UsageError("render: unknown option " + name);
    if (!walk.Value(inlineValue, hasInline, value)) return UsageError("option " + name + " needs a value");
    if (name == "-o" || name == "--output") {
      // Value lets "--output=" through with an empty text, so it is refused here. A lone "-" is
      // accepted and passed on unchanged, as the sign for standard output.
      if (value.empty()) return UsageError("option " + name + " needs a file name (or - for standard output)");
      options.out = value;
      hasOut = true;
    } else if (name == "--frame") {
      if (!ParseFrame(value, options.frame))
        return UsageError("option --frame needs a frame number from 0, not \"" + value + "\"");
      // Needed beside the number, because 0 is a frame that can be asked for; the conflict checks
      // after the loop look at this flag and not at `frame`.
      options.hasFrame = true;
    } else if (name == "--frames") {
      // The value is split at the first colon: "0:7" gives 0 and 7. ":7" and "3:" fail because a
      // half is empty, and "1:2:3" fails because its second half, "2:3", is not made of digits
      // alone.
      const size_t colon = value.find(':');
      // The order of the conditions matters: the colon is tested first because the substrings
      // depend on it, and the two numbers are compared only after both have been read. K1 equal to
      // K2 passes and stands for one frame.
      if (colon == std::string::npos || !ParseFrame(value.substr(0, colon), options.first) ||
          !ParseFrame(value.substr(colon + 1), options.last) || options.first > options.last)
        return UsageError("option --frames needs K1:K2, frame numbers from 0 with K1 <= K2, not \"" + value + "\"");
      options.hasRange = true;
    } else if (value == "front" || value == "side" || value == "top") {
      // --view is the one name left at this point, so the branch tests its value and not its name.
      // The spelling must match exactly, in lower case.
      options.view = value == "front" ? RenderView::kFront : value == "side" ? RenderView::kSide : RenderView::kTop;
    } else {
      return UsageError("option --view needs front, side or top, not \"" + value + "\"");
    }
  }
  // The checks of one option against another stand after the loop so that the order in which the
  // two were typed makes no difference.
  if (options.hasFrame && options.hasRange) return UsageError("render: give --frame or --frames, not both");
  // A range goes well with --animate, and so does giving neither; a single frame is refused even
  // when --animate comes after it.
  if (options.animate && options.hasFrame)
    return UsageError("render: --animate plays frames; give --frames K1:K2 (or nothing for all), not --frame");
  // Tested before the number of files, so with both missing the message is about -o.
  if (!hasOut) return UsageError("render needs -o OUT.svg (or -o - for standard output)");
  if (operands.size() != 1)
    return UsageError("render needs exactly one FILE (" + std::to_string(operands.size()) + " given)");
  options.file = operands[0];
  return RunRender(options);
}

// A tolerance: a finite number from 0.
bool ParseTolerance(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Unlike ParsePositiveFloat this keeps the double, since a tolerance may be far smaller than a
  // frame rate and is stored as a double.
  const double d = std::strtod(text.c_str(), &end);
  // 0 is let through and asks for exact agreement. The finite test refuses "nan", which the
  // comparison with 0 would let pass, and "inf", under which no finite difference would count.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(d) || d < 0.0) return false;
  value = d;
  return true;
}

// Fills DiffOptions and hands over to RunDiff. There is one set of import options for both
// documents, so --extended, --clip and the two limits cannot be given for A and B separately.
int MainDiff(const std::vector<std::string>& args) {
  DiffOptions options;
  options.import = DefaultImportOptions();
  std::vector<std::string> operands;
  Arguments walk(args, 1);
  bool option = false, hasInline = false;
  std::string name, inlineValue, value;
  while (walk.Next(option, name, inlineValue, hasInline)) {
    if (!option) {
      operands.push_back(name);
      continue;
    }
    int status = 0;
    const ImportOption import =
        ReadImportOption(walk, name, inlineValue, hasInline, kImportingCommand | kClipOption, options.import, status);
    if (import == ImportOption::kUsageError) return status;
    if (import == ImportOption::kRead) continue;
    if (name == "--json") {
      if (hasInline) return UsageError("option --json takes no value");
      options.json = true;
    } else if (name == "--no-skins") {
      if (hasInline) return UsageError("option --no-skins takes no value");
      // The one option here that switches something off, so it clears the field where the flags of
      // the other commands set theirs.
      options.skins = false;
    } else if (name == "--tolerance") {
      if (!walk.Value(inlineValue, hasInline, value)) return UsageError("option --tolerance needs a value");
      // On a refused text `tolerance` keeps its default, but the command ends with the usage
      // status and does not go on to compare.
      if (!ParseTolerance(value, options.tolerance))
        return UsageError("option --tolerance needs a number from 0, not \"" + value + "\"");
    } else {
      return UsageError("diff: unknown option " + name);
    }
  }
  if (operands.size() != 2)
    return UsageError("diff needs two documents A and B (" + std::to_string(operands.size()) + " given)");
  // The first operand becomes A and the second B, the names under which the help describes the
  // comparison.
  options.a = operands[0];
  options.b = operands[1];
  return RunDiff(options);
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own name is left out, so args[0] is the command. The commands walk this vector
  // by reference, and it stays alive until main returns.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is looked for along the whole line before the command is examined, so "kepmo-collada
  // render --help" prints it without a complaint about the missing -o or FILE.
  for (const std::string& arg : args) {
    // Behind "--" the arguments are file names, and a file called "--help" must not bring up the
    // help.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      // Help that was asked for goes to standard output and ends with success, unlike the synopsis
      // after a mistake, which goes to standard error with the usage status. fputs prints the text
      // as it stands, so a percent sign in it would need no doubling.
      std::fputs(kHelp, stdout);
      std::fputs("\n", stdout);
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  // This must come before args[0] is read, which does not exist in an empty list.
  if (args.empty()) return UsageError("no command given");
  const std::string& command = args[0];
  // Recognised only in the place of the command, unlike --help; after a command it reaches that
  // command's loop and is reported there as an unknown option.
  if (command == "--version") {
    if (args.size() != 1) return UsageError("--version takes no arguments");
    std::printf("kepmo-collada %s\n", KEPMO_VERSION);
    return kExitOk;
  }
  // The whole list is passed on with the command still at index 0, which is why the walks start at
  // 1. What the command returns becomes the exit status.
  if (command == "inspect") return MainInspect(args);
  if (command == "convert") return MainConvert(args);
  if (command == "dump") return MainDump(args);
  if (command == "render") return MainRender(args);
  if (command == "diff") return MainDiff(args);
  // Options belong after the command, so "--json inspect walk.dae" ends here with "unknown option
  // --json". An empty first argument skips this line and is shown as an unknown command in quotes,
  // where the emptiness can be seen.
  if (!command.empty() && command[0] == '-') return UsageError("unknown option " + command);
  return UsageError("unknown command \"" + command + "\"");
}
