// The number and index conversions of KEPMOXMLParserUtils: one token by the full rules
// (ConvertInt, ConvertDouble), and the bulk forms that read a whole text list in place
// (tokens, number lists and arrays). A long text is converted in pieces side by side, which
// give the same numbers, counts and verdicts as one pass; the fast paths of the per-token work
// are in KEPXMLFastScan.h, the character classes in KEPTextScan.h.
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "KEPHostMemory.h"
#include "KEPTextScan.h"
#include "KEPXMLFastScan.h"
#include "KEPXMLLayer.h"

using kep_host::BlankMaskAt;
using kep_host::FastDecimal;
using kep_host::NextNumber;
using kep_host::NextToken;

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
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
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
  while (p < end && KEPTextScan::IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || !KEPTextScan::IsDigit(*p)) return 0;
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
  while (p < end && KEPTextScan::IsDigit(*p)) ++p;
  const char* dot = p;
  bool digits = p > mantissa;
  if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && KEPTextScan::IsDigit(*p)) ++p;
    digits = digits || p > fraction;
  }
  if (!digits) return 0;
  const char* mantissaEnd = p;
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    if (p == end || !KEPTextScan::IsDigit(*p)) return 0;
    for (; p < end && KEPTextScan::IsDigit(*p); ++p) {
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
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
    if (p == end) return 1;
    double v = 0;
    if (!NextNumber(p, end, v)) return 0;
    list.Append(v);
  }
}

int KEPMOXMLParserUtils::CountTokens(const char* text, size_t length) {
  if (!text) return 0;
  const unsigned long long count = CountTokensOf(text, text + length);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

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
    while (at < end && !KEPTextScan::IsXmlSpace(*at)) ++at;
    begins[i] = at;
  }
  begins[pieces] = end;
  return static_cast<int>(pieces);
}

void KEPMOXMLParserUtils::RunSideBySide(int pieces, void (*work)(int piece, void* context), void* context) {
  kep_host::RunSideBySide(pieces, work, context);
}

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
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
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
