// Host text scanning: the character classes of the host's text lists and numbers, and the
// reading of a run of digits eight characters at a time.
//
// The XML layer's conversions and the module's index readers scan the same texts by the same
// rules, so both take these from here. They are inline because they sit in the innermost loops
// of the bulk conversions, where a call per character or per token would cost more than the
// test itself.
#ifndef KEP_TEXT_SCAN_H
#define KEP_TEXT_SCAN_H

#include <cstdint>
#include <cstring>

// KEP_SWAR_DIGITS is 1 where digit runs can be read eight characters at a time (little-endian
// machines): one load, a mask of the bytes that are not digits, and a multiply-and-shift
// conversion of the leading digits. Elsewhere it is 0 and the eight-character reads below do
// not exist.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KEP_SWAR_DIGITS 1
#else
#define KEP_SWAR_DIGITS 0
#endif

class KEPTextScan {
 public:
  // XML white space (space, tab, LF, CR): what separates the tokens of a text list.
  static bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // The white space that C's strtol skips before a number (C locale): XML's and VT, FF.
  static bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#if KEP_SWAR_DIGITS
  // The eight characters at `p` as one word, the first in the lowest byte.
  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // How many of the eight characters of `v`, from the first, are ASCII digits.
  static int LeadingDigits(uint64_t v) {
    const uint64_t high = 0x8080808080808080ULL;
    const uint64_t low7 = v & ~high;
    const uint64_t above = (low7 + 0x4646464646464646ULL) & high;   // byte >= ':'
    const uint64_t below = ~(low7 + 0x5050505050505050ULL) & high;  // byte < '0'
    const uint64_t notDigit = (v & high) | above | below;
    return notDigit ? __builtin_ctzll(notDigit) >> 3 : 8;
  }

  // The value of the first n (1 to 8) characters of `v`, which are digits.
  static uint64_t DigitsValue(uint64_t v, int n) {
    // The digits moved to the top, with zero bytes (leading zeros) below them.
    v = (v << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0FULL;
    v = v * 10 + (v >> 8);
    return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
  }
#endif
};

#endif
