// The fast paths of the number conversions (KEPXMLConversion.cpp), inline because they are the
// innermost loop of every bulk array. Plain decimal tokens, which make up nearly all of a
// document's arrays, are converted in one pass by an exact fast path; every other token goes
// through the full xs:double rules of ConvertDouble, so both give the same value and the same
// verdict. Token counts come from masks of the white space of 64 characters at a time.
#ifndef KEP_XML_FAST_SCAN_H
#define KEP_XML_FAST_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KEPTextScan.h"
#include "KEPXMLLayer.h"

namespace kep_host {

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr double kSigns[2] = {1.0, -1.0};

constexpr uint64_t kPowersOfTenInt[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000};

// Takes the run of digits at `q` into `mantissa`, counting them in `digits`. False when the
// run would make more than 19 digits, which a 64-bit mantissa may not hold.
inline bool TakeDigits(const char*& q, const char* end, uint64_t& mantissa, int& digits) {
  for (;;) {
    int n = 0;
    uint64_t part = 0;
#if KEP_SWAR_DIGITS
    if (end - q >= 8) {
      const uint64_t v = KEPTextScan::Load8(q);
      n = KEPTextScan::LeadingDigits(v);
      if (n > 0) part = KEPTextScan::DigitsValue(v, n);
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
  if (q < end && !KEPTextScan::IsXmlSpace(*q)) return false;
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
  for (int i = 0; i < 64; ++i)
    mask |= static_cast<uint64_t>(KEPTextScan::IsXmlSpace(static_cast<char>(p[i]))) << i;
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

#if defined(__SSE2__) && KEP_SWAR_DIGITS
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
  uint64_t mantissa = whole > 0 ? KEPTextScan::DigitsValue(KEPTextScan::Load8(s), whole) : 0;
  if (fraction > 0)
    mantissa = mantissa * kPowersOfTenInt[fraction] +
               KEPTextScan::DigitsValue(KEPTextScan::Load8(s + whole + 1), fraction);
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
  while (p < end && (KEPTextScan::IsXmlSpace(*p) || *p == separator)) ++p;
  if (p == end) return false;
  tokenBegin = p;
  while (p < end && !KEPTextScan::IsXmlSpace(*p) && *p != separator) ++p;
  return true;
}

// The number of the token at `p` (not white space), by the fast path or by the full rules;
// `p` moves past the token. False when the token is not a number.
inline bool NextNumber(const char*& p, const char* end, double& value) {
  if (FastDecimal16(p, end, value)) return true;
  const char* token = p;
  while (p < end && !KEPTextScan::IsXmlSpace(*p)) ++p;
  return KEPMOXMLParserUtils::ConvertDouble(token, p, value) != 0;
}

}  // namespace kep_host

#endif
