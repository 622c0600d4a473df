// Host XML layer over pugixml: document loading, node handles, node lists, and the
// KEPMOXMLParserUtils helper (look-ups, text conversions, failure output).
//
// pugixml stays inside this file: the module and the other host components only see the
// handles of KEPXMLLayer.h.
#include "KEPXMLLayer.h"

#include "KEPFileSnapshot.h"
#include "KEPHostMemory.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <unordered_map>

const KEPCLSID CLSID_XML4C_SAX = {0x58534158};  // "XSAX"
const KEPCLSID CLSID_XML4C_DOM = {0x58444F4D};  // "XDOM"

// The storage of one parsed document, shared by its document handle, node handles and node
// lists. The count is plain: handles of one document are used on one thread.
class KEPIXMLDocumentState {
 public:
  KEPIXMLDocumentState() { ++s_live; }
  ~KEPIXMLDocumentState() {
    // The nodes point into the file's snapshot: they go first.
    document.reset();
    file.reset();
    --s_live;
  }
  KEPIXMLDocumentState(const KEPIXMLDocumentState&) = delete;
  KEPIXMLDocumentState& operator=(const KEPIXMLDocumentState&) = delete;

  pugi::xml_document document;
  int refs = 1;
  // A large file is parsed in place in a snapshot of it, which lives as long as the document:
  // the text of its nodes is the snapshot's bytes, and the pages of bulk texts already read
  // can be given back and brought back from the file (GetNodeTextView, TextResident).
  std::unique_ptr<kep_host::FileSnapshot> file;
  // The last bulk text of the snapshot handed out as a view (GetNodeTextView).
  const char* viewText = nullptr;
  size_t viewLength = 0;

  // Cursors of FindNode look-ups on wide parents, so that a scan of a parent's children (the
  // index-th child for index 0, 1, 2, ..., or from position p + 1 after a match at p)
  // continues where the last look-up ended, whatever other look-ups come between. Kept per
  // document, for parents whose look-ups went past a few children: a narrow parent is walked
  // from its start, which costs no more than the look-up in this table.
  struct FindCursor {
    void* child = nullptr;  // the match (an element named as searched); null: unused
    int pos = -1;           // its child position
    int index = -1;         // its rank among the matches counted from `start`
    int start = -1;
    unsigned stamp = 0;  // recency, for replacement
  };
  enum { kFindWays = 4, kFindWideFrom = 16 };
  struct ParentCursors {
    FindCursor way[kFindWays];
  };
  std::unordered_map<void*, ParentCursors> findCursors;
  unsigned findClock = 0;

  static std::atomic<int> s_live;
};

std::atomic<int> KEPIXMLDocumentState::s_live{0};

namespace {

void Retain(KEPIXMLDocumentState* state) {
  if (state) ++state->refs;
}

void Drop(KEPIXMLDocumentState* state) {
  if (state && --state->refs == 0) delete state;
}

pugi::xml_node Node(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }
void* Impl(const pugi::xml_node& n) { return n.internal_object(); }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The white space that C's strtol skips before a number (C locale).
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsText(pugi::xml_node_type t) { return t == pugi::node_pcdata || t == pugi::node_cdata; }
bool HasChildren(pugi::xml_node_type t) {
  return t == pugi::node_element || t == pugi::node_document;
}

bool IsElementNamed(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// Comments, processing instructions, the XML declaration and the DOCTYPE are not kept; the
// DOCTYPE's internal subset is skipped, so no entity it declares is ever expanded (and pugixml
// has no way to read external entities at all). White-space text is kept, as a DOM builder
// does, so that child positions match the document.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;

// The reason of the calling thread's last failed Parse: imports on other threads, each with a
// builder of its own, neither see nor overwrite it.
std::string& LastError() {
  thread_local std::string text;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Positions of parse failures. pugixml reports an offset in the (possibly converted to UTF-8)
// buffer it parsed; the original bytes are decoded again, the way pugixml converted them, up to
// that offset, counting lines and characters.
// ---------------------------------------------------------------------------------------------

size_t Utf8Length(unsigned long cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

struct TextPosition {
  long long line = 1;
  long long column = 1;
};

class PositionCounter {
 public:
  void Add(unsigned long cp) {
    if (m_first) {
      m_first = false;
      if (cp == 0xFEFF) return;  // a byte order mark is no column
    }
    if (cp == '\n') {
      if (!m_afterCr) NewLine();
      m_afterCr = false;
      return;
    }
    m_afterCr = cp == '\r';
    if (m_afterCr) {
      NewLine();
      return;
    }
    ++m_pos.column;
  }
  TextPosition Get() const { return m_pos; }

 private:
  void NewLine() {
    ++m_pos.line;
    m_pos.column = 1;
  }
  TextPosition m_pos;
  bool m_first = true;
  bool m_afterCr = false;
};

// Decodes `data` as pugixml does for `encoding` until `offset` UTF-8 units have been produced.
TextPosition PositionOfOffset(const unsigned char* data, size_t size, pugi::xml_encoding encoding,
                              size_t offset) {
  PositionCounter counter;
  size_t produced = 0;
  size_t i = 0;
  auto feed = [&](unsigned long cp) {
    counter.Add(cp);
    produced += Utf8Length(cp);
  };
  switch (encoding) {
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be: {
      const bool le = encoding == pugi::encoding_utf16_le;
      auto unit = [&](size_t at) -> unsigned long {
        return le ? data[at] | (data[at + 1] << 8) : (data[at] << 8) | data[at + 1];
      };
      while (produced < offset && i + 1 < size) {
        const unsigned long lead = unit(i);
        if (lead < 0xD800 || lead >= 0xE000) {
          feed(lead);
          i += 2;
        } else if (lead < 0xDC00 && i + 3 < size && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
          feed(0x10000 + ((lead & 0x3FF) << 10) + (unit(i + 2) & 0x3FF));
          i += 4;
        } else {
          i += 2;  // an unpaired surrogate is dropped by the conversion
        }
      }
      break;
    }
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be: {
      const bool le = encoding == pugi::encoding_utf32_le;
      while (produced < offset && i + 3 < size) {
        const unsigned long cp = le ? data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                                          (static_cast<unsigned long>(data[i + 3]) << 24)
                                    : (static_cast<unsigned long>(data[i]) << 24) |
                                          (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3];
        feed(cp);
        i += 4;
      }
      break;
    }
    case pugi::encoding_latin1:
      while (produced < offset && i < size) feed(data[i++]);
      break;
    default:
      // UTF-8 is parsed as it is: the offset is a byte offset. A character starts at every
      // byte that is not a continuation byte.
      if (offset >= 3 && size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        i = 3;  // the byte order mark
      }
      for (; i < offset && i < size; ++i) {
        if ((data[i] & 0xC0) != 0x80) counter.Add(data[i] < 0x80 ? data[i] : 0x80);
      }
      break;
  }
  return counter.Get();
}

std::string Describe(const TextPosition& p, const char* reason) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": " + reason;
}

std::string SystemReason(int error) {
  const char* text = std::strerror(error);
  return text ? text : "unknown error";
}

// Reads what is not a regular file with content (a pipe, a file that tells no size) into
// storage from pugixml's allocator, to the end. Such a stream cannot be read twice: its bytes
// are kept to place a failure. Gives false and sets LastError on failure.
bool ReadWholeStream(const char* path, void*& buffer, size_t& size) {
  buffer = nullptr;
  size = 0;
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    LastError() = "cannot open file: " + SystemReason(errno);
    return false;
  }
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    LastError() = "cannot open file: " + SystemReason(errno);
    std::fclose(file);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    LastError() = "cannot open file: " + SystemReason(EISDIR);
    std::fclose(file);
    return false;
  }
  pugi::allocation_function allocate = pugi::get_memory_allocation_function();
  pugi::deallocation_function deallocate = pugi::get_memory_deallocation_function();
  // A regular file is read in one go; pipes and other streams have no size and grow by
  // doubling. A full buffer is followed up with one more character in case the file grew.
  size_t capacity = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size)
                                                              : static_cast<size_t>(64 * 1024);
  char* data = static_cast<char*>(allocate(capacity));
  while (data) {
    size += std::fread(data + size, 1, capacity - size, file);
    if (size < capacity) break;  // the end, or an error (told by ferror below)
    const int next = std::fgetc(file);
    if (next == EOF) break;
    char* bigger = capacity <= SIZE_MAX / 2 ? static_cast<char*>(allocate(capacity * 2)) : nullptr;
    if (bigger) {
      std::memcpy(bigger, data, size);
      bigger[size++] = static_cast<char>(next);
      capacity *= 2;
    }
    deallocate(data);
    data = bigger;
  }
  if (!data) {
    LastError() = "cannot read file: out of memory";
    std::fclose(file);
    return false;
  }
  if (std::ferror(file)) {
    LastError() = "cannot read file: " + SystemReason(errno);
    deallocate(data);
    std::fclose(file);
    return false;
  }
  std::fclose(file);
  buffer = data;
  return true;
}

// Files from this size on are read into a snapshot of their own (kep_host::FileSnapshot),
// whose pages of bulk texts can be given back once read; smaller ones into pugixml's storage.
// This and the thresholds below can be lowered at compile time, as the fuzz build does, so that
// small inputs take the paths of large documents.
#ifndef KEPMO_MAP_FROM
#define KEPMO_MAP_FROM (static_cast<size_t>(1) << 20)
#endif
constexpr size_t kMapFrom = KEPMO_MAP_FROM;

// Texts from this length on are bulk arrays, whose pages are given back once read (below).
#ifndef KEPMO_RELEASE_FROM
#define KEPMO_RELEASE_FROM (static_cast<size_t>(1) << 20)
#endif
constexpr size_t kReleaseFrom = KEPMO_RELEASE_FROM;

// The failure text for a parse error at `offset` of the parsed buffer, from the original bytes.
std::string DescribeParseFailure(const void* original, size_t size, pugi::xml_encoding encoding,
                                 size_t offset, const char* reason) {
  return Describe(
      PositionOfOffset(static_cast<const unsigned char*>(original), size, encoding, offset),
      reason);
}

// The same for a file: the parsed buffer has been changed in place, so the bytes are read
// again (only as far as the offset can reach), from the file as it was read. Should the file
// have changed since, the position cannot be told.
std::string DescribeParseFailure(const kep_host::FileSnapshot& file, pugi::xml_encoding encoding, size_t offset,
                                 const char* reason) {
  // No encoding takes more than 4 bytes for one UTF-8 unit (UTF-32), plus a BOM.
  const size_t wanted = std::min(file.Size(), offset <= (SIZE_MAX - 8) / 4 ? offset * 4 + 8 : SIZE_MAX);
  std::string bytes(wanted, '\0');
  if (!file.ReadAgain(0, wanted, &bytes[0]))
    return std::string(reason) + " (at a position unknown: the file changed after it was read)";
  return DescribeParseFailure(bytes.data(), bytes.size(), encoding, offset, reason);
}

// Storage from pugixml's allocator, given back at the end of the scope.
struct PugiBuffer {
  void* data = nullptr;
  ~PugiBuffer() {
    if (data) pugi::get_memory_deallocation_function()(data);
  }
};

// Whether `text`, the data of a text node of `doc`, can be read: false when its pages were
// given back and cannot be brought back as they were (the file changed), which the layer's
// error then says. Every read of a text node's data goes through here first.
bool TextResident(KEPIXMLDocumentState* doc, const char* text) {
  if (!doc || !doc->file || doc->file->Resident(text)) return true;
  LastError() = "cannot read file again: it changed after it was read";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Bulk number conversion. Plain decimal tokens, which make up nearly all of a document's
// arrays, are converted in one pass by an exact fast path; every other token goes through the
// full xs:double rules of ConvertDouble, so both give the same value and the same verdict.
// ---------------------------------------------------------------------------------------------

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digit runs are read eight characters at a time where eight remain (on little-endian
// machines): one load, a mask of the bytes that are not digits, and a multiply-and-shift
// conversion of the leading digits.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KEP_SWAR_DIGITS 1
#endif

constexpr double kSigns[2] = {1.0, -1.0};

constexpr uint64_t kPowersOfTenInt[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000};

#if defined(KEP_SWAR_DIGITS)
inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of the eight characters of `v`, from the first, are ASCII digits.
inline int LeadingDigits(uint64_t v) {
  const uint64_t high = 0x8080808080808080ULL;
  const uint64_t low7 = v & ~high;
  const uint64_t above = (low7 + 0x4646464646464646ULL) & high;   // byte >= ':'
  const uint64_t below = ~(low7 + 0x5050505050505050ULL) & high;  // byte < '0'
  const uint64_t notDigit = (v & high) | above | below;
  return notDigit ? __builtin_ctzll(notDigit) >> 3 : 8;
}

// The value of the first n (1 to 8) characters of `v`, which are digits.
inline uint64_t DigitsValue(uint64_t v, int n) {
  // The digits moved to the top, with zero bytes (leading zeros) below them.
  v = (v << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0FULL;
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}
#endif

// Takes the run of digits at `q` into `mantissa`, counting them in `digits`. False when the
// run would make more than 19 digits, which a 64-bit mantissa may not hold.
inline bool TakeDigits(const char*& q, const char* end, uint64_t& mantissa, int& digits) {
  for (;;) {
    int n = 0;
    uint64_t part = 0;
#if defined(KEP_SWAR_DIGITS)
    if (end - q >= 8) {
      const uint64_t v = Load8(q);
      n = LeadingDigits(v);
      if (n > 0) part = DigitsValue(v, n);
    } else
#endif
    {
      while (n < 8 && q + n < end && static_cast<unsigned char>(q[n] - '0') < 10) {
        part = part * 10 + static_cast<unsigned>(q[n] - '0');
        ++n;
      }
    }
    if (n == 0) return true;
    if (digits + n > 19) return false;
    mantissa = mantissa * kPowersOfTenInt[n] + part;
    digits += n;
    q += n;
    if (n < 8) return true;
  }
}

// A plain decimal token at `p`: an optional '-', digits, an optional fraction, no exponent,
// ended by the end of the text or XML white space. When its digits form an integer m of at
// most 2^53 and it has at most 22 fraction digits, m and 10^k are both exact doubles, so the
// one division m / 10^k is correctly rounded: the very value std::from_chars gives. Then
// `value` is set, `p` moves past the token and the result is true. Otherwise (another form,
// a longer mantissa, a token that does not end at white space) nothing is changed and the
// caller takes the full path.
inline bool FastDecimal(const char*& p, const char* end, double& value) {
  const char* q = p;
  // The sign is taken without a branch: in the arrays of a document it is as good as random.
  const unsigned negative = q < end && *q == '-';
  q += negative;
  uint64_t mantissa = 0;
  int digits = 0;  // digits taken into the mantissa, leading zeros included
  const char* start = q;
  if (!TakeDigits(q, end, mantissa, digits)) return false;
  bool any = q > start;  // a digit was seen
  int fraction = 0;
  if (q < end && *q == '.') {
    ++q;
    const char* fractionStart = q;
    if (!TakeDigits(q, end, mantissa, digits)) return false;
    fraction = static_cast<int>(q - fractionStart);
    any = any || fraction > 0;
  }
  if (!any || mantissa > (uint64_t{1} << 53) || fraction > 22) return false;
  if (q < end && !IsXmlSpace(*q)) return false;
  // Dividing by 10^0 = 1 changes nothing, so the division needs no branch either; nor does
  // the sign: a product with -1 is exact, and gives a zero mantissa the token's sign, as
  // from_chars does.
  const double v = static_cast<double>(mantissa) / kExactPowersOfTen[fraction];
  value = v * kSigns[negative];
  p = q;
  return true;
}

// Bit i set where byte i of the 64 at `p` is XML white space.
inline uint64_t BlankMask64(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, space), _mm_cmpeq_epi8(c, tab)),
                                       _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(c, cr)));
    mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(blank))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(IsXmlSpace(static_cast<char>(p[i]))) << i;
  return mask;
#endif
}

// The white-space mask of the 64 characters from `base` (those past `end` count as white
// space, so that a token running to the end of the text ends there).
inline uint64_t BlankMaskAt(const char* base, const char* end) {
  const size_t left = static_cast<size_t>(end - base);
  if (left >= 64) return BlankMask64(reinterpret_cast<const unsigned char*>(base));
  unsigned char padded[64];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, base, left);
  return BlankMask64(padded);
}

#if defined(__SSE2__) && defined(KEP_SWAR_DIGITS)
// FastDecimal for a token with sixteen characters to read from its digits on: the digits, the
// point and the white space of those sixteen characters are classified at once, so that the
// token's end (where the next token's search begins) follows from two bit scans, and the
// digits are converted aside from that.
inline bool FastDecimal16(const char*& p, const char* end, double& value) {
  const unsigned negative = *p == '-';
  const char* s = p + negative;
  if (end - s < 16) return FastDecimal(p, end, value);
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const unsigned digit =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
  const unsigned dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.'))));
  const __m128i blank =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\t'))),
                   _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\r'))));
  const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(blank)) | 0x10000u;
  const unsigned notDigit = ~digit | 0x10000u;
  const int whole = __builtin_ctz(notDigit);  // digits before the point
  int tokenEnd = whole;
  int fraction = 0;
  if ((dots >> whole) & 1u) {
    fraction = __builtin_ctz(notDigit >> (whole + 1));
    tokenEnd = whole + 1 + fraction;
  }
  // Another form, or more digits than the two loads below take: the general fast path.
  if (tokenEnd >= 16 || !((blanks >> tokenEnd) & 1u) || whole > 7 || fraction > 8 || whole + fraction == 0)
    return FastDecimal(p, end, value);
  uint64_t mantissa = whole > 0 ? DigitsValue(Load8(s), whole) : 0;
  if (fraction > 0) mantissa = mantissa * kPowersOfTenInt[fraction] + DigitsValue(Load8(s + whole + 1), fraction);
  // At most 15 digits: an exact double, one correctly rounded division, an exact sign.
  value = static_cast<double>(mantissa) / kExactPowersOfTen[fraction] * kSigns[negative];
  p = s + tokenEnd;
  return true;
}
#else
inline bool FastDecimal16(const char*& p, const char* end, double& value) { return FastDecimal(p, end, value); }
#endif

// Scans [p, end) for the next token; gives false when only white space (or separators) remain.
inline bool NextToken(const char*& p, const char* end, char separator, const char*& tokenBegin) {
  while (p < end && (IsXmlSpace(*p) || *p == separator)) ++p;
  if (p == end) return false;
  tokenBegin = p;
  while (p < end && !IsXmlSpace(*p) && *p != separator) ++p;
  return true;
}

// The number of the token at `p` (not white space), by the fast path or by the full rules;
// `p` moves past the token. False when the token is not a number.
inline bool NextNumber(const char*& p, const char* end, double& value) {
  if (FastDecimal16(p, end, value)) return true;
  const char* token = p;
  while (p < end && !IsXmlSpace(*p)) ++p;
  return KEPMOXMLParserUtils::ConvertDouble(token, p, value) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------------------------

KEPUnicodeString KEPIDOMNode::GetNodeName() const {
  if (!m_node) return KEPUnicodeString();
  pugi::xml_node n = Node(m_node);
  switch (n.type()) {
    case pugi::node_element:
      return KEPUnicodeString(n.name());
    case pugi::node_document:
      return KEPUnicodeString("#document");
    case pugi::node_pcdata:
      return KEPUnicodeString("#text");
    case pugi::node_cdata:
      return KEPUnicodeString("#cdata-section");
    default:
      return KEPUnicodeString();
  }
}

int KEPIDOMNode::GetNodeType() const {
  if (!m_node) return 0;
  switch (Node(m_node).type()) {
    case pugi::node_element:
      return KEP_DOM_ELEMENT_NODE;
    case pugi::node_document:
      return KEP_DOM_DOCUMENT_NODE;
    case pugi::node_pcdata:
      return KEP_DOM_TEXT_NODE;
    case pugi::node_cdata:
      return KEP_DOM_CDATA_SECTION_NODE;
    default:
      return 0;
  }
}

KEPIDOMNodeList_var KEPIDOMNode::GetChildNodes() const {
  KEPIDOMNodeList_var list;
  list.Adopt(new KEPIDOMNodeList(m_doc));
  if (m_node) {
    pugi::xml_node parent = Node(m_node);
    size_t count = 0;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) ++count;
    list->m_items.reserve(count);
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
      list->m_items.push_back(Impl(c));
    }
  }
  return list;
}

KEPIDOMNode_var::KEPIDOMNode_var(KEPIXMLDocumentState* doc, void* node) {
  // An empty handle holds no document, so that it keeps nothing alive.
  if (doc && node) {
    m_value.m_doc = doc;
    m_value.m_node = node;
    Retain(doc);
  }
}

KEPIDOMNode_var::KEPIDOMNode_var(const KEPIDOMNode_var& o) : m_value(o.m_value) {
  Retain(m_value.m_doc);
}

KEPIDOMNode_var& KEPIDOMNode_var::operator=(const KEPIDOMNode_var& o) {
  Retain(o.m_value.m_doc);
  Drop(m_value.m_doc);
  m_value = o.m_value;
  return *this;
}

KEPIDOMNode_var::~KEPIDOMNode_var() { Drop(m_value.m_doc); }

KEPIDOMNodeList::KEPIDOMNodeList(KEPIXMLDocumentState* doc) : m_doc(doc) { Retain(m_doc); }

KEPIDOMNodeList::~KEPIDOMNodeList() { Drop(m_doc); }

KEPIDOMNode_var KEPIDOMNodeList::Item(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return KEPIDOMNode_var();
  return KEPIDOMNode_var(m_doc, m_items[static_cast<size_t>(index)]);
}

KEPIDOMText_var::KEPIDOMText_var(const KEPIDOMNode_var& node) {
  const int type = node->GetNodeType();
  if (type == KEP_DOM_TEXT_NODE || type == KEP_DOM_CDATA_SECTION_NODE) m_node = node;
}

KEPUnicodeString KEPIDOMText_var::GetData() const {
  if (m_node.IsNull()) return KEPUnicodeString();
  const char* data = Node(m_node->GetImpl()).value();
  if (!TextResident(m_node->GetDocumentState(), data)) return KEPUnicodeString();
  return KEPUnicodeString(data);
}

KEPIDOMDocument::KEPIDOMDocument(KEPIXMLDocumentState* state) : m_state(state) {}

KEPIDOMDocument::~KEPIDOMDocument() { Drop(m_state); }

KEPIDOMNode_var KEPIDOMDocument::GetDocumentNode() const {
  if (!m_state) return KEPIDOMNode_var();
  return KEPIDOMNode_var(m_state, m_state->document.internal_object());
}

// ---------------------------------------------------------------------------------------------
// Factories and the builder
// ---------------------------------------------------------------------------------------------

int CreateKEPIXMLSAX2Factory(const KEPCLSID& clsid, KEPIXMLSAX2Factory_var& factory) {
  if (clsid.value != CLSID_XML4C_SAX.value) {
    factory.Adopt(nullptr);
    return 1;
  }
  factory.Adopt(new KEPIXMLSAX2Factory());
  return 0;
}

int CreateKEPIXMLDOMDocumentBuilder(const KEPCLSID& clsid, KEPIXMLDOMDocumentBuilder_var& builder) {
  if (clsid.value != CLSID_XML4C_DOM.value) {
    builder.Adopt(nullptr);
    return 1;
  }
  builder.Adopt(new KEPIXMLDOMDocumentBuilder());
  return 0;
}

int KEPIXMLSAX2Factory::CreateInputSourceFromFile(const KEPUnicodeString& path,
                                                  const KEPUnicodeString& encoding,
                                                  KEPIXMLInputSource_var& source) {
  struct Name {
    const char* text;
    pugi::xml_encoding encoding;
  };
  static const Name kNames[] = {{"UTF-8", pugi::encoding_utf8},
                                {"UTF-16", pugi::encoding_auto},
                                {"UTF-16LE", pugi::encoding_utf16_le},
                                {"UTF-16BE", pugi::encoding_utf16_be},
                                {"ISO-8859-1", pugi::encoding_latin1}};
  int code = pugi::encoding_auto;
  if (!encoding.IsEmpty()) {
    bool known = false;
    for (const Name& n : kNames) {
      if (strcasecmp(n.text, encoding.ConvertToChar()) == 0) {
        code = n.encoding;
        known = true;
      }
    }
    if (!known) {
      source.Adopt(nullptr);
      return 1;
    }
  }
  KEPIXMLInputSource* s = new KEPIXMLInputSource(path);
  s->m_encoding = code;
  source.Adopt(s);
  return 0;
}

int KEPIXMLDOMDocumentBuilder::Parse(const KEPIXMLInputSource_var& source,
                                     KEPIDOMDocument_var& document,
                                     const KEPListValKEPUnicodeString& optionNames,
                                     const KEPListValKEPUnicodeString& optionValues,
                                     const KEPIXMLEntityResolver_var& resolver,
                                     const KEPIXMLErrorHandler_var& handler) {
  document.Adopt(nullptr);
  std::string& error = LastError();
  error.clear();
  if (source.IsNull()) {
    error = "no input source";
    return 1;
  }
  // A resolver would exist to resolve external entities, which this layer never does; an
  // error handler would expect to be called, which it never is. Refuse both rather than
  // ignore what the caller asked for.
  if (!resolver.IsNull()) {
    error = "entity resolvers are not supported";
    return 1;
  }
  if (!handler.IsNull()) {
    error = "error handlers are not supported";
    return 1;
  }
  // The one option is validation, and the layer cannot validate: asking for it (or for an
  // option it does not know) fails instead of silently doing less than asked.
  if (optionNames.Size() != optionValues.Size()) {
    error = "option names and values differ in number";
    return 1;
  }
  for (int i = 1; i <= optionNames.Size(); ++i) {
    if (optionNames[i] != "KEPDoValidation") {
      error = "unknown option: " + optionNames[i].Std();
      return 1;
    }
    if (optionValues[i] != "false") {
      error = "validation is not supported (KEPDoValidation=" + optionValues[i].Std() + ")";
      return 1;
    }
  }

  const char* path = source->GetPath().ConvertToChar();
  void* buffer = nullptr;
  size_t size = 0;
  std::unique_ptr<kep_host::FileSnapshot> file;
  char* snapshot = nullptr;  // a large file's bytes, in storage of the snapshot's own
  // Looked at before it is opened: opening a pipe would wait for its writer, and take the
  // one chance to read it.
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    file.reset(new kep_host::FileSnapshot());
    if (!file->Open(path, error)) return 1;
    size = file->Size();
    if (size >= kMapFrom) {
      snapshot = file->MapBuffer();
      buffer = snapshot;
    } else {
      buffer = pugi::get_memory_allocation_function()(size);
    }
    if (!buffer) {
      error = "cannot read file: out of memory";
      return 1;
    }
    if (!file->Read(static_cast<char*>(buffer), error)) {
      if (!snapshot) pugi::get_memory_deallocation_function()(buffer);
      return 1;
    }
  } else if (!ReadWholeStream(path, buffer, size)) {
    return 1;
  }

  KEPIXMLDocumentState* state = new KEPIXMLDocumentState();
  const pugi::xml_encoding encoding = static_cast<pugi::xml_encoding>(source->m_encoding);
  // A regular file is parsed in place (in its snapshot, which the document keeps, or in a
  // buffer that pugixml takes over, also when it fails); a failure is placed in the file's
  // bytes as they were read, read again. A stream cannot be read again: pugixml parses a
  // copy, and the bytes are kept until the end.
  PugiBuffer kept;
  pugi::xml_parse_result result;
  if (snapshot) {
    state->file = std::move(file);
    result = state->document.load_buffer_inplace(snapshot, size, kParseOptions, encoding);
  } else if (file) {
    result = state->document.load_buffer_inplace_own(buffer, size, kParseOptions, encoding);
  } else {
    kept.data = buffer;
    result = state->document.load_buffer(buffer, size, kParseOptions, encoding);
  }
  auto describe = [&](size_t offset, const char* reason) {
    state->document.reset();
    if (kept.data) return DescribeParseFailure(kept.data, size, result.encoding, offset, reason);
    return DescribeParseFailure(state->file ? *state->file : *file, result.encoding, offset, reason);
  };
  if (!result) {
    error = describe(static_cast<size_t>(result.offset), result.description());
    Drop(state);
    return 1;
  }
  // pugixml accepts several top-level elements; a well-formed document has exactly one.
  pugi::xml_node first = state->document.first_child();
  while (first && first.type() != pugi::node_element) first = first.next_sibling();
  pugi::xml_node second = first ? first.next_sibling() : pugi::xml_node();
  while (second && second.type() != pugi::node_element) second = second.next_sibling();
  if (second) {
    const ptrdiff_t at = second.offset_debug();
    // The name starts after the '<'.
    const size_t offset = at > 0 ? static_cast<size_t>(at - 1) : 0;
    error = describe(offset, "More than one document element");
    Drop(state);
    return 1;
  }
  KEPIDOMDocument* made = new KEPIDOMDocument(state);  // takes over the state's reference
  document.Adopt(made);
  return 0;
}

KEPUnicodeString KEPIXMLDOMDocumentBuilder::GetLastError() { return KEPUnicodeString(LastError()); }

int KEPIXMLDOMDocumentBuilder::GetLiveDocuments() { return KEPIXMLDocumentState::s_live.load(); }

// ---------------------------------------------------------------------------------------------
// KEPMOXMLParserUtils
// ---------------------------------------------------------------------------------------------

KEPIDOMNode_var KEPMOXMLParserUtils::FindNode(const KEPIDOMNode_var& node, const char* name,
                                              int index, int start, int* pos) {
  if (node.IsNull() || !name || index < 0) return KEPIDOMNode_var();
  if (start < 0) start = 0;
  pugi::xml_node parent = Node(node->GetImpl());
  if (!HasChildren(parent.type())) return KEPIDOMNode_var();
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  void* parentImpl = node->GetImpl();
  using FindCursor = KEPIXMLDocumentState::FindCursor;
  auto known = doc->findCursors.find(parentImpl);
  FindCursor* ways = known == doc->findCursors.end() ? nullptr : known->second.way;

  // Where to begin: `cur` at position `curPos` is the first child examined, and `skip`
  // matches are passed over before one is returned.
  pugi::xml_node cur;
  long long curPos = 0;
  int skip = index;
  bool placed = false;

  // 1. The same sequence continued: same name and start, a rank at or below the one asked.
  FindCursor* same = nullptr;
  for (int w = 0; ways && w < KEPIXMLDocumentState::kFindWays; ++w) {
    FindCursor& e = ways[w];
    if (e.child && e.start == start && e.index <= index && std::strcmp(Node(e.child).name(), name) == 0 &&
        (!same || e.index > same->index)) {
      same = &e;
    }
  }
  if (same) {
    if (same->index == index) {
      if (pos) *pos = same->pos;
      same->stamp = ++doc->findClock;
      return KEPIDOMNode_var(doc, same->child);
    }
    cur = Node(same->child).next_sibling();
    curPos = same->pos + 1LL;
    skip = index - same->index - 1;
    placed = true;
  }

  // 2. Otherwise reach position `start`, from the first child or from the remembered child
  // of this parent that is nearest to it (forward or backward).
  if (!placed) {
    cur = parent.first_child();
    curPos = 0;
    long long best = start;  // steps from the first child
    for (int w = 0; ways && w < KEPIXMLDocumentState::kFindWays; ++w) {
      const FindCursor& e = ways[w];
      if (!e.child) continue;
      const long long d = static_cast<long long>(start) - e.pos;
      if ((d >= 0 ? d : -d) < best) {
        best = d >= 0 ? d : -d;
        cur = Node(e.child);
        curPos = e.pos;
      }
    }
    while (cur && curPos < start) {
      cur = cur.next_sibling();
      ++curPos;
    }
    while (cur && curPos > start) {
      cur = cur.previous_sibling();
      --curPos;
    }
  }

  const long long from = curPos;
  for (; cur; cur = cur.next_sibling(), ++curPos) {
    if (!IsElementNamed(cur, name)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (curPos > INT_MAX) break;  // a position the caller could not hold
    // Remember the look-up of a wide parent (one already remembered, or a look-up that had to
    // walk past a few children or to a far position): in place of this sequence's entry (same
    // name), or of the least recently used way.
    if (!ways && (curPos - from >= KEPIXMLDocumentState::kFindWideFrom ||
                  curPos >= KEPIXMLDocumentState::kFindWideFrom)) {
      ways = doc->findCursors[parentImpl].way;
    }
    if (ways) {
      FindCursor* slot = nullptr;
      for (int w = 0; w < KEPIXMLDocumentState::kFindWays && !slot; ++w) {
        FindCursor& e = ways[w];
        if (e.child && std::strcmp(Node(e.child).name(), name) == 0) slot = &e;
      }
      if (!slot) {
        slot = &ways[0];
        for (int w = 1; w < KEPIXMLDocumentState::kFindWays; ++w) {
          if (ways[w].stamp < slot->stamp) slot = &ways[w];
        }
      }
      slot->child = Impl(cur);
      slot->pos = static_cast<int>(curPos);
      slot->index = index;
      slot->start = start;
      slot->stamp = ++doc->findClock;
    }
    if (pos) *pos = static_cast<int>(curPos);
    return KEPIDOMNode_var(doc, Impl(cur));
  }
  return KEPIDOMNode_var();
}

unsigned char KEPMOXMLParserUtils::FindChildWithAttribute(const KEPIDOMNode_var& node,
                                                          const char* child, const char* attribute,
                                                          const char* value, KEPIDOMNode_var& out) {
  // `out` may be the very handle passed as `node`: it is written only at the end.
  pugi::xml_node found;
  if (!node.IsNull() && child && attribute && value) {
    for (pugi::xml_node c = Node(node->GetImpl()).first_child(); c && !found;
         c = c.next_sibling()) {
      if (!IsElementNamed(c, child)) continue;
      pugi::xml_attribute a = c.attribute(attribute);
      if (a && std::strcmp(a.value(), value) == 0) found = c;
    }
  }
  out = found ? KEPIDOMNode_var(node->GetDocumentState(), Impl(found)) : KEPIDOMNode_var();
  return found ? 1 : 0;
}

unsigned char KEPMOXMLParserUtils::GetNodeAttribute(const KEPIDOMNode_var& node, const char* name,
                                                    KEPUnicodeString& text) {
  text.Clear();
  if (node.IsNull() || !name) return 0;
  pugi::xml_attribute a = Node(node->GetImpl()).attribute(name);
  if (!a) return 0;
  text.Std().assign(a.value());
  return 1;
}

unsigned char KEPMOXMLParserUtils::GetNodeIntAttribute(const KEPIDOMNode_var& node,
                                                       const char* name, int& value) {
  if (node.IsNull() || !name) return 0;
  pugi::xml_attribute a = Node(node->GetImpl()).attribute(name);
  if (!a) return 0;
  const char* text = a.value();
  return ConvertInt(text, text + std::strlen(text), value);
}

unsigned char KEPMOXMLParserUtils::GetNodeText(const KEPIDOMNode_var& node,
                                               KEPUnicodeString& text) {
  std::string& out = text.Std();
  out.clear();
  if (node.IsNull()) return 0;
  pugi::xml_node n = Node(node->GetImpl());
  // A text node's own text is its data (as the DOM's text content).
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  if (IsText(n.type())) {
    if (!TextResident(doc, n.value())) return 0;
    out.assign(n.value());
    return 1;
  }
  if (!HasChildren(n.type())) return 0;
  // Bulk arrays are one text child of hundreds of megabytes: size the result once.
  size_t total = 0;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (!IsText(c.type())) continue;
    if (!TextResident(doc, c.value())) return 0;
    total += std::strlen(c.value());
  }
  out.reserve(total);
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (IsText(c.type())) out.append(c.value());
  }
  return 1;
}

unsigned char KEPMOXMLParserUtils::GetNodeTextView(const KEPIDOMNode_var& node, const char*& text,
                                                   size_t& length) {
  text = "";
  length = 0;
  if (node.IsNull()) return 0;
  pugi::xml_node n = Node(node->GetImpl());
  pugi::xml_node piece;
  if (IsText(n.type())) {
    piece = n;
  } else if (HasChildren(n.type())) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (!IsText(c.type())) continue;
      if (piece) return 0;  // a second piece: only a copy can join them
      piece = c;
    }
    if (!piece) return 1;
  } else {
    return 0;
  }
  const char* value = piece.value();
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  if (!TextResident(doc, value)) return 0;
  text = value;
  length = std::strlen(value);
  // Bulk texts of a large document are read one after the other: when the next one is asked
  // for, the pages of the one before are given back (FileSnapshot::ReleaseText), so that a
  // document of hundreds of megabytes does not stay whole in memory while it is read. A view
  // given before is then no longer readable; asked for again, its pages are brought back from
  // the file, as they were (TextResident).
  if (doc->file && length >= kReleaseFrom && value != doc->viewText) {
    if (doc->viewText) doc->file->ReleaseText(doc->viewText, doc->viewLength);
    doc->viewText = value;
    doc->viewLength = length;
  }
  return 1;
}

void KEPMOXMLParserUtils::Tokenize(const KEPUnicodeString& text, char separator,
                                   KEPListValKEPUnicodeString& list) {
  // White space always separates; a separator other than white space separates as well.
  const char sep = separator == '\0' ? ' ' : separator;
  const char* p = text.ConvertToChar();
  const char* end = p + text.GetLengthInChar();
  const char* token = nullptr;
  while (NextToken(p, end, sep, token)) list.Append(KEPUnicodeString(token, p - token));
}

unsigned char KEPMOXMLParserUtils::ParseDoubleList(const KEPUnicodeString& text,
                                                   KEPRawColldouble& list) {
  const char* p = text.ConvertToChar();
  const char* end = p + text.GetLengthInChar();
  for (;;) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p == end) return 1;
    double v = 0;
    if (!NextNumber(p, end, v)) return 0;
    list.Append(v);
  }
}

namespace {

// The tokens of [text, end). A token starts wherever a non-blank follows a blank (or the start
// of the text); 64 characters at a time.
unsigned long long CountTokensOf(const char* text, const char* end) {
  unsigned long long count = 0;
  uint64_t previousBlank = 1;
  for (const char* base = text; base < end; base += 64) {
    const uint64_t blank = BlankMaskAt(base, end);
    count += static_cast<unsigned>(__builtin_popcountll(~blank & ((blank << 1) | previousBlank)));
    previousBlank = blank >> 63;
  }
  return count;
}

}  // namespace

int KEPMOXMLParserUtils::CountTokens(const char* text, size_t length) {
  if (!text) return 0;
  const unsigned long long count = CountTokensOf(text, text + length);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

namespace {

// Texts from this length on are converted in pieces side by side, each of at least
// kPieceAtLeast characters: below that, handing a piece to another thread costs more than it
// saves.
#ifndef KEPMO_SIDE_BY_SIDE_FROM
#define KEPMO_SIDE_BY_SIDE_FROM (static_cast<size_t>(64) << 10)
#endif
#ifndef KEPMO_PIECE_AT_LEAST
#define KEPMO_PIECE_AT_LEAST (static_cast<size_t>(32) << 10)
#endif
constexpr size_t kSideBySideFrom = KEPMO_SIDE_BY_SIDE_FROM;
constexpr size_t kPieceAtLeast = KEPMO_PIECE_AT_LEAST;
static_assert(kPieceAtLeast > 0, "pieces of no length");
constexpr unsigned kMostThreads = KEPMOXMLParserUtils::kMostPieces;
static_assert(kMostThreads <= kep_host::kMostSideBySide, "pieces beyond the pool's threads");

unsigned ConversionThreads() {
  const unsigned threads = kep_host::SideBySideThreads();
  return threads < kMostThreads ? threads : kMostThreads;
}

// The numbers of [p, end), the first room - first of them stored from out[first]: the count of
// numbers converted in `count`, and false at the first token that is not a number.
// (The count is kept locally and given at the end: the counts of side-by-side pieces share a
// cache line.)
bool ConvertPiece(const char* p, const char* end, double* out, long long first, long long room,
                  long long& converted) {
  long long count = 0;
  bool ok = true;
  for (;;) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p == end) break;
    double v = 0;
    if (!NextNumber(p, end, v)) {
      ok = false;
      break;
    }
    if (first + count < room) out[first + count] = v;
    ++count;
  }
  converted = count;
  return ok;
}

}  // namespace

void KEPMOXMLParserUtils::SetConversionThreads(int threads) { kep_host::SetSideBySideThreads(threads); }

int KEPMOXMLParserUtils::GetConversionThreads() { return static_cast<int>(ConversionThreads()); }

int KEPMOXMLParserUtils::CutForConversion(const char* text, size_t length, const char* begins[kMostPieces + 1]) {
  const char* const end = text ? text + length : text;
  begins[0] = text;
  unsigned pieces = 1;
  if (text && length >= kSideBySideFrom) {
    const size_t most = length / kPieceAtLeast;
    pieces = ConversionThreads();
    if (most < pieces) pieces = static_cast<unsigned>(most);
  }
  for (unsigned i = 1; i < pieces; ++i) {
    const char* at = text + length / pieces * i;
    if (at < begins[i - 1]) at = begins[i - 1];
    while (at < end && !IsXmlSpace(*at)) ++at;
    begins[i] = at;
  }
  begins[pieces] = end;
  return static_cast<int>(pieces);
}

void KEPMOXMLParserUtils::RunSideBySide(int pieces, void (*work)(int piece, void* context), void* context) {
  kep_host::RunSideBySide(pieces, work, context);
}

namespace {

// ParseDoubleArray's pieces: where each piece's numbers go and what came of them.
struct DoublePieces {
  const char* begins[KEPMOXMLParserUtils::kMostPieces + 1];
  unsigned long long tokens[KEPMOXMLParserUtils::kMostPieces];
  long long first[KEPMOXMLParserUtils::kMostPieces];
  long long converted[KEPMOXMLParserUtils::kMostPieces];
  bool ok[KEPMOXMLParserUtils::kMostPieces];
  double* out;
  long long room;
};

}  // namespace

unsigned char KEPMOXMLParserUtils::ParseDoubleArray(const char* text, size_t length, double* out,
                                                    int capacity, int& found) {
  found = 0;
  if (!text) return 1;
  DoublePieces pieces;
  pieces.out = out;
  pieces.room = out && capacity > 0 ? capacity : 0;
  const int n = CutForConversion(text, length, pieces.begins);
  if (n == 1) {
    long long count = 0;
    const bool ok = ConvertPiece(text, text + length, out, 0, pieces.room, count);
    found = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    return ok ? 1 : 0;
  }
  // The tokens of the pieces are counted first, which tells where each piece's numbers go;
  // then the pieces are converted. The count and the verdict are those of the first piece
  // with a token that is not a number.
  RunSideBySide(n, [](int i, void* context) {
    DoublePieces& d = *static_cast<DoublePieces*>(context);
    d.tokens[i] = CountTokensOf(d.begins[i], d.begins[i + 1]);
  }, &pieces);
  pieces.first[0] = 0;
  for (int i = 1; i < n; ++i) pieces.first[i] = pieces.first[i - 1] + static_cast<long long>(pieces.tokens[i - 1]);
  RunSideBySide(n, [](int i, void* context) {
    DoublePieces& d = *static_cast<DoublePieces*>(context);
    d.ok[i] = ConvertPiece(d.begins[i], d.begins[i + 1], d.out, d.first[i], d.room, d.converted[i]);
  }, &pieces);
  long long count = 0;
  unsigned char verdict = 1;
  for (int i = 0; i < n; ++i) {
    count += pieces.converted[i];
    if (!pieces.ok[i]) {
      verdict = 0;
      break;
    }
  }
  found = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  return verdict;
}

unsigned char KEPMOXMLParserUtils::ParseDoubles(const char*& text, const char* end, double* out,
                                                int capacity, int& stored) {
  stored = 0;
  if (!text || !end) return 1;
  const char* p = text;
  while (stored < capacity) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p >= end) break;
    const char* token = p;
    double v = 0;
    if (!NextNumber(p, end, v)) {
      text = token;
      return 0;
    }
    out[stored++] = v;
  }
  text = p;
  return 1;
}

unsigned char KEPMOXMLParserUtils::ConvertInt(const char* begin, const char* end, int& value) {
  if (begin == end) {
    value = 0;
    return 1;
  }
  if (!begin || !end || end < begin) return 0;
  if (end - begin <= 9) {
    // Up to nine plain digits always fit an int: the common index, read directly.
    int v = 0;
    const char* q = begin;
    for (; q < end && static_cast<unsigned char>(*q - '0') < 10; ++q) v = v * 10 + (*q - '0');
    if (q == end) {
      value = v;
      return 1;
    }
  }
  const char* p = begin;
  while (p < end && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || !IsDigit(*p)) return 0;
  unsigned long long magnitude = 0;
  std::from_chars_result r = std::from_chars(p, end, magnitude, 10);
  if (r.ec != std::errc() || r.ptr != end) return 0;
  const unsigned long long limit = negative ? static_cast<unsigned long long>(INT_MAX) + 1
                                            : static_cast<unsigned long long>(INT_MAX);
  if (magnitude > limit) return 0;
  value =
      negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
  return 1;
}

unsigned char KEPMOXMLParserUtils::ConvertDouble(const char* begin, const char* end,
                                                 double& value) {
  if (!begin || !end || end <= begin) return 0;
  {
    const char* q = begin;
    double v = 0;
    if (FastDecimal(q, end, v) && q == end) {
      value = v;
      return 1;
    }
  }
  const char* p = begin;
  const bool sign = *p == '+' || *p == '-';
  const bool negative = *p == '-';
  if (sign) ++p;
  const size_t rest = static_cast<size_t>(end - p);
  if (rest == 3 && std::memcmp(p, "INF", 3) == 0) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return 1;
  }
  if (rest == 3 && std::memcmp(p, "NaN", 3) == 0) {
    if (sign) return 0;  // NaN takes no sign
    value = std::numeric_limits<double>::quiet_NaN();
    return 1;
  }
  // Digits, an optional fraction and an optional exponent; at least one mantissa digit. This
  // check keeps out what std::from_chars would take besides (inf, nan, infinity, nan(...)).
  const char* mantissa = p;
  while (p < end && IsDigit(*p)) ++p;
  const char* dot = p;
  bool digits = p > mantissa;
  if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && IsDigit(*p)) ++p;
    digits = digits || p > fraction;
  }
  if (!digits) return 0;
  const char* mantissaEnd = p;
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    if (p == end || !IsDigit(*p)) return 0;
    for (; p < end && IsDigit(*p); ++p) {
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (p != end) return 0;
  const char* numberBegin = *begin == '+' ? begin + 1 : begin;
  double v = 0;
  std::from_chars_result r = std::from_chars(numberBegin, end, v, std::chars_format::general);
  if (r.ptr != end) return 0;
  if (r.ec == std::errc()) {
    value = v;
    return 1;
  }
  if (r.ec != std::errc::result_out_of_range) return 0;
  // Beyond the range of double: a value too large for it reads as infinity and one too small
  // as zero (of the number's sign), as xs:double rounds. The decimal order of the first
  // significant digit tells which of the two it is.
  long long order = 0;
  const char* q = mantissa;
  while (q < dot && *q == '0') ++q;
  if (q < dot) {
    order = (dot - q) - 1;
  } else {
    q = dot < mantissaEnd ? dot + 1 : mantissaEnd;
    while (q < mantissaEnd && *q == '0') ++q;
    order = -((q - dot));
  }
  const bool overflow = order + exponent > 0;
  const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  value = negative ? -magnitude : magnitude;
  return 1;
}

void KEPMOXMLParserUtils::ReportError(const KEPUnicodeString& message) {
  if (!m_errorOut) return;
  std::fwrite(message.ConvertToChar(), 1, static_cast<size_t>(message.GetLengthInChar()),
              m_errorOut);
  std::fputc('\n', m_errorOut);
}

unsigned char KEPMOXMLParserUtils::ReturnError(const char* sourcePath, int line) {
  if (m_errorOut) std::fprintf(m_errorOut, "%s:%d\n", sourcePath ? sourcePath : "", line);
  return 0;
}
