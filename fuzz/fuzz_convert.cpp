// Fuzz target: the bulk conversions of number and index lists, on long texts made from the
// input, converted in one thread and side by side. Checked for each text:
// - numbers (ParseDoubleArray, ParseDoubles): the same numbers bit for bit, the same count
//   and the same verdict as ConvertDouble gives token by token, with one conversion thread
//   and with several, and in reads of a few numbers at a time;
// - indices (the module's ExtractIndexComponents and IntegersFromText): per component, the
//   same integers up to and including its first token that is not one, the same verdicts, and
//   in one thread nothing stored past that token, as ConvertInt gives token by token.
// The fuzz build lowers the length from which a text is cut into pieces, so that texts of a
// few hundred characters are converted in up to eight pieces.
//
// Input: a 13-byte header, then the body. The text is the body repeated (joined by a chosen
// separator, each copy with one character changed), up to kMostText characters.
//   [0] bit 0: indices (else numbers); bits 1-3: threads of the side-by-side run (2 to 8);
//       bits 4-5: what joins the copies; bits 6-7: how copies are changed
//   [1] copies - 1          [2] where the change falls in each copy
//   [3] numbers: the room for results; indices: the stride (0 to 71; above 64 the
//       components are not tabled)
//   [4] indices: components (1 to 8) and the count against the text's groups (one less,
//       exact, one more); numbers: numbers per read of ParseDoubles
//   [5..12] indices: each component's offset (-1 to stride: both ends outside the group)
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KEPMOColladaInternal.h"

namespace {

constexpr size_t kHeader = 13;
constexpr size_t kMostText = 256 * 1024;

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "fuzz_convert: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string MakeText(const uint8_t* header, const char* body, size_t bodyLength) {
  static const char* const kJoins[] = {"", " ", "\n", "\r\n\t "};
  // What a copy's changed character becomes: digits, parts of numbers, separators, and
  // characters that end a number or an integer early.
  static const char kAlphabet[] = "0123456789 \t\n.-+eEINFNaxX\v\f0";
  const char* join = kJoins[(header[0] >> 4) & 3];
  const unsigned change = header[0] >> 6;
  size_t copies = static_cast<size_t>(header[1]) + 1;
  const size_t each = bodyLength + std::strlen(join);
  if (each == 0) return std::string();
  if (copies * each > kMostText) copies = kMostText / each > 0 ? kMostText / each : 1;
  std::string text;
  text.reserve(copies * each);
  for (size_t i = 0; i < copies; ++i) {
    const size_t at = text.size();
    text.append(body, bodyLength);
    if (change != 0 && i > 0 && bodyLength > 0) {
      const size_t where = (i * (static_cast<size_t>(header[2]) * 2 + 1) * change) % bodyLength;
      text[at + where] = kAlphabet[(i + header[2]) % (sizeof kAlphabet - 1)];
    }
    if (i + 1 < copies) text += join;
  }
  return text;
}

// The tokens of a text, as [begin, end) pairs.
std::vector<std::pair<const char*, const char*>> Tokens(const std::string& text) {
  std::vector<std::pair<const char*, const char*>> tokens;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p == end) break;
    const char* begin = p;
    while (p < end && !IsXmlSpace(*p)) ++p;
    tokens.emplace_back(begin, p);
  }
  return tokens;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckCut(const std::string& text, int threads) {
  const char* begins[KEPMOXMLParserUtils::kMostPieces + 1];
  const int n = KEPMOXMLParserUtils::CutForConversion(text.data(), text.size(), begins);
  if (n < 1 || n > threads || n > KEPMOXMLParserUtils::kMostPieces) Fail("piece count", n, threads);
  const char* const end = text.data() + text.size();
  if (begins[0] != text.data() || begins[n] != end) Fail("pieces do not cover the text");
  for (int i = 1; i < n; ++i) {
    if (begins[i] < begins[i - 1] || begins[i] > end) Fail("pieces out of order", i);
    if (begins[i] < end && !IsXmlSpace(*begins[i])) Fail("a piece begins inside a token", i);
  }
}

// ---- numbers ----

struct NumberResult {
  unsigned char verdict = 0;
  int found = 0;
  std::vector<double> out;
};

NumberResult ConvertNumbers(const std::string& text, int capacity, int threads) {
  KEPMOXMLParserUtils::SetConversionThreads(threads);
  CheckCut(text, threads);
  NumberResult r;
  r.out.assign(static_cast<size_t>(capacity > 0 ? capacity : 0) + 1, 0.0);
  r.verdict = KEPMOXMLParserUtils::ParseDoubleArray(text.data(), text.size(), capacity > 0 ? r.out.data() : nullptr,
                                                    capacity, r.found);
  return r;
}

void FuzzNumbers(const uint8_t* header, const std::string& text) {
  const auto tokens = Tokens(text);
  if (KEPMOXMLParserUtils::CountTokens(text.data(), text.size()) != static_cast<int>(tokens.size()))
    Fail("token count", KEPMOXMLParserUtils::CountTokens(text.data(), text.size()), static_cast<long long>(tokens.size()));

  // Token by token, by the full rules.
  std::vector<double> expected;
  size_t good = 0;
  for (; good < tokens.size(); ++good) {
    double v = 0;
    if (!KEPMOXMLParserUtils::ConvertDouble(tokens[good].first, tokens[good].second, v)) break;
    expected.push_back(v);
  }
  const bool allGood = good == tokens.size();

  const int n = static_cast<int>(tokens.size());
  const int rooms[] = {n, n - 1, 0, n / 2, n + 3};
  const int capacity = rooms[header[3] % 5];

  const NumberResult one = ConvertNumbers(text, capacity, 1);
  const int threads = 2 + ((header[0] >> 1) & 7) % 7;
  const NumberResult many = ConvertNumbers(text, capacity, threads);
  KEPMOXMLParserUtils::SetConversionThreads(0);
  for (const NumberResult* r : {&one, &many}) {
    const long long side = r == &one ? 1 : threads;
    if ((r->verdict != 0) != allGood) Fail("number verdict differs from the token-by-token one", side);
    if (r->found != static_cast<int>(good)) Fail("number count differs", side, r->found);
    const int stored = capacity < r->found ? capacity : r->found;
    for (int i = 0; i < stored; ++i)
      if (!SameBits(r->out[static_cast<size_t>(i)], expected[static_cast<size_t>(i)])) Fail("number differs", side, i);
    if (r->out.back() != 0.0) Fail("written past the room", side);
  }

  // A few numbers at a time.
  const int step = 1 + header[4] % 7;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::vector<double> read;
  for (;;) {
    double chunk[8];
    int stored = 0;
    const unsigned char ok = KEPMOXMLParserUtils::ParseDoubles(p, end, chunk, step, stored);
    read.insert(read.end(), chunk, chunk + stored);
    if (!ok) {
      if (allGood || read.size() != good || p != tokens[good].first) Fail("piecewise read stops elsewhere", static_cast<long long>(read.size()));
      break;
    }
    if (stored == 0) {
      if (!allGood) Fail("piecewise read misses the bad token", static_cast<long long>(read.size()));
      break;
    }
  }
  if (read.size() != good) Fail("piecewise count differs", static_cast<long long>(read.size()), static_cast<long long>(good));
  for (size_t i = 0; i < good; ++i)
    if (!SameBits(read[i], expected[i])) Fail("piecewise number differs", static_cast<long long>(i));
}

// ---- indices ----

constexpr int kSentinel = INT_MIN + 12345;

// The value strtol gives for a token (its leading integer), within the range of int.
int LeadingInteger(const char* begin, const char* end) {
  const std::string copy(begin, end);
  errno = 0;
  const long v = std::strtol(copy.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

struct IndexResult {
  bool complete = false;
  std::vector<std::vector<int>> values;
  std::vector<bool> bad;
};

IndexResult ExtractIndices(const std::string& text, int count, int stride, const std::vector<int>& offsets,
                           int threads) {
  KEPMOXMLParserUtils::SetConversionThreads(threads);
  if (stride > 0) CheckCut(text, threads);
  IndexResult r;
  const size_t room = static_cast<size_t>(count > 0 ? count : 0);
  r.values.assign(offsets.size(), std::vector<int>(room + 1, kSentinel));
  std::vector<kepmo::detail::IndexComponent> components(offsets.size());
  for (size_t c = 0; c < offsets.size(); ++c) {
    components[c].offset = offsets[c];
    components[c].values = r.values[c].data();
  }
  r.complete = kepmo::detail::ExtractIndexComponents(text.data(), text.size(), count, stride, components.data(),
                                                     static_cast<int>(components.size()));
  for (const kepmo::detail::IndexComponent& c : components) r.bad.push_back(c.badToken);
  return r;
}

void FuzzIndices(const uint8_t* header, const std::string& text) {
  const auto tokens = Tokens(text);
  const int stride = header[3] % 72;
  const int componentCount = 1 + header[4] % 8;
  const int delta = (header[4] >> 3) % 3 - 1;
  const int count = stride > 0 ? static_cast<int>(tokens.size()) / stride + delta : header[4] >> 5;
  std::vector<int> offsets;
  for (int c = 0; c < componentCount; ++c) offsets.push_back(header[5 + c] % (stride + 2) - 1);

  int product = 0;
  const bool sound = kepmo::detail::CheckedProduct(count, stride, product);
  const bool complete = sound && product == static_cast<int>(tokens.size());
  const size_t taken = sound ? std::min(tokens.size(), static_cast<size_t>(product)) : 0;

  // Component by component, token by token: each stores its integers group by group up to
  // and including its first token that is not one.
  std::vector<std::vector<int>> expected(offsets.size());
  std::vector<bool> expectedBad(offsets.size(), false);
  std::vector<size_t> lastGroup(offsets.size(), 0);  // groups stored
  for (size_t c = 0; c < offsets.size(); ++c) {
    const int o = offsets[c];
    if (o < 0 || o >= stride) continue;
    for (size_t k = static_cast<size_t>(o); k < taken; k += static_cast<size_t>(stride)) {
      int v = 0;
      const bool ok = KEPMOXMLParserUtils::ConvertInt(tokens[k].first, tokens[k].second, v);
      expected[c].push_back(ok ? v : LeadingInteger(tokens[k].first, tokens[k].second));
      if (!ok) {
        expectedBad[c] = true;
        break;
      }
    }
    lastGroup[c] = expected[c].size();
  }

  const IndexResult one = ExtractIndices(text, count, stride, offsets, 1);
  const int threads = 2 + ((header[0] >> 1) & 7) % 7;
  const IndexResult many = ExtractIndices(text, count, stride, offsets, threads);
  KEPMOXMLParserUtils::SetConversionThreads(0);
  const size_t room = static_cast<size_t>(count > 0 ? count : 0);
  for (const IndexResult* r : {&one, &many}) {
    const long long side = r == &one ? 1 : threads;
    if (r->complete != complete) Fail("index verdict differs", side, r->complete);
    for (size_t c = 0; c < offsets.size(); ++c) {
      if (r->bad[c] != expectedBad[c]) Fail("bad-token verdict differs", side, static_cast<long long>(c));
      for (size_t g = 0; g < lastGroup[c]; ++g)
        if (r->values[c][g] != expected[c][g]) Fail("index differs", side, static_cast<long long>(g));
      // Past its last group nothing is stored: in one thread at all, side by side for a
      // component without a bad token. The entry past the room is never written.
      const bool checkRest = r == &one || !expectedBad[c];
      for (size_t g = checkRest ? lastGroup[c] : room; g <= room; ++g)
        if (r->values[c][g] != kSentinel) Fail("index stored where none belongs", side, static_cast<long long>(g));
    }
  }

  // The one-component reader with its checks and failure points, on the first component.
  KEPMOXMLParserUtils xml;  // no error stream: the failure lines go nowhere
  std::vector<int> values(room + 1, kSentinel);
  const unsigned char read =
      kepmo::detail::IntegersFromText(xml, text.data(), text.size(), values.data(), count, offsets[0], stride);
  if ((read != 0) != (complete && !expectedBad[0])) Fail("reader verdict differs", read);
  if (complete)
    for (size_t g = 0; g < lastGroup[0]; ++g)
      if (values[g] != expected[0][g]) Fail("reader index differs", static_cast<long long>(g));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const std::string text = MakeText(data, reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  if (data[0] & 1)
    FuzzIndices(data, text);
  else
    FuzzNumbers(data, text);
  return 0;
}
