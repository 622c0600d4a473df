// bench_floor FILE: the least work any DOM-based import of a document must do. It loads the
// file with pugixml, with the options of the host XML layer (parse_default | parse_ws_pcdata),
// and converts every numeric array of the document with std::from_chars: float_array, matrix
// and bind_shape_matrix as doubles, p, vcount and v as ints; Name_array is split into tokens.
// Prints what it converted, so that no conversion can be optimised away.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace {

inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Totals {
  long long doubles = 0;
  long long ints = 0;
  long long names = 0;
  long long bad = 0;
  double sum = 0;
  long long intSum = 0;
};

// Converts every white-space separated token of [p, end) into `out` (cleared first).
template <class T>
void Convert(const char* p, const char* end, std::vector<T>& out, long long& bad) {
  out.clear();
  for (;;) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p == end) return;
    T value{};
    const std::from_chars_result r = std::from_chars(p, end, value);
    if (r.ec != std::errc() || (r.ptr < end && !IsXmlSpace(*r.ptr))) {
      ++bad;
      while (p < end && !IsXmlSpace(*p)) ++p;
      continue;
    }
    out.push_back(value);
    p = r.ptr;
  }
}

long long CountTokens(const char* p, const char* end) {
  long long n = 0;
  while (p < end) {
    while (p < end && IsXmlSpace(*p)) ++p;
    if (p == end) break;
    ++n;
    while (p < end && !IsXmlSpace(*p)) ++p;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_floor FILE\n");
    return 2;
  }
  pugi::xml_document document;
  const pugi::xml_parse_result loaded =
      document.load_file(argv[1], pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
  if (!loaded) {
    std::fprintf(stderr, "bench_floor: %s: %s at offset %td\n", argv[1], loaded.description(),
                 loaded.offset);
    return 1;
  }

  Totals totals;
  std::vector<double> doubles;
  std::vector<int> ints;
  // Depth-first walk without recursion.
  std::vector<pugi::xml_node> stack;
  stack.push_back(document.document_element());
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    const char* name = node.name();
    enum { kNone, kDoubles, kInts, kNames } kind = kNone;
    if (!std::strcmp(name, "float_array") || !std::strcmp(name, "matrix") ||
        !std::strcmp(name, "bind_shape_matrix"))
      kind = kDoubles;
    else if (!std::strcmp(name, "p") || !std::strcmp(name, "vcount") || !std::strcmp(name, "v"))
      kind = kInts;
    else if (!std::strcmp(name, "Name_array"))
      kind = kNames;
    for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
      const pugi::xml_node_type type = child.type();
      if (type == pugi::node_element) {
        stack.push_back(child);
      } else if (kind != kNone && (type == pugi::node_pcdata || type == pugi::node_cdata)) {
        const std::string_view text = child.value();
        const char* b = text.data();
        const char* e = b + text.size();
        if (kind == kDoubles) {
          Convert(b, e, doubles, totals.bad);
          totals.doubles += static_cast<long long>(doubles.size());
          for (double d : doubles) totals.sum += d;
        } else if (kind == kInts) {
          Convert(b, e, ints, totals.bad);
          totals.ints += static_cast<long long>(ints.size());
          for (int i : ints) totals.intSum += i;
        } else {
          totals.names += CountTokens(b, e);
        }
      }
    }
  }
  std::printf("doubles=%lld ints=%lld names=%lld bad=%lld sum=%.6g intsum=%lld\n", totals.doubles,
              totals.ints, totals.names, totals.bad, totals.sum, totals.intSum);
  return totals.bad ? 1 : 0;
}
