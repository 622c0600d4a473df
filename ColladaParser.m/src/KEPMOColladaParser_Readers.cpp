// Matrix, placement, source and array readers shared by the section readers.
//
// Bulk arrays (float arrays of matrices, index lists) are read in place, token by token, with
// the host's conversions: no list of token strings or of doubles is built, however large the
// array.
#include <climits>
#include <cstdint>
#include <cstring>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"
#include "KEPTextScan.h"

using namespace kepmo::detail;

namespace {


// A base-10 integer that must use the whole of [begin, end): true when it does. Like strtol,
// the value that leads a text that does not read as a whole is still given (0 without digits;
// clamped to the range of int when it leaves it), so a caller can keep it.
bool ConvertIntKeepingLead(const char* begin, const char* end, int& value) {
  if (KEPMOXMLParserUtils::ConvertInt(begin, end, value)) return true;
  const char* p = begin;
  while (p < end && KEPTextScan::IsCSpace(*p)) ++p;
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  int lead = 0;
  if (p == digits)
    value = 0;
  else if (KEPMOXMLParserUtils::ConvertInt(begin, p, lead))
    value = lead;
  else
    value = negative ? INT_MIN : INT_MAX;
  return false;
}

}  // namespace

// ---- Matrices and placements ------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_Matrix(KEPIDOMNode_var node, KEPMO4x4Matrix& matrix) {
  if (node.IsNull()) return Fail(m_xml, Failure::MatrixNoNode);
  NodeText text;
  text.Read(m_xml, node);
  double values[16];
  int found = 0;
  if (!KEPMOXMLParserUtils::ParseDoubleArray(text.Data(), text.Length(), values, 16, found))
    return Fail(m_xml, Failure::MatrixNotNumbers);
  if (found != 16) return Fail(m_xml, Failure::MatrixCount);
  for (int i = 0; i < 16; ++i) matrix.m[i] = values[i];
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_GetTransformation(KEPIDOMNode_var node,
                                                                KEPMO4x4Matrix& matrix) {
  KEPMO4x4Matrix accumulator;
  KEPIDOMNodeList_var children = node.IsNull() ? KEPIDOMNodeList_var() : node->GetChildNodes();
  if (!children.IsNull()) {
    // Visited backwards, each matrix multiplied on the left: the result is M1 · M2 · ... · Mk
    // in document order, the order in which COLLADA composes a node's transforms.
    for (int i = children->GetLength() - 1; i >= 0; --i) {
      KEPIDOMNode_var child = children->Item(i);
      if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE || child->GetNodeName() != "matrix")
        continue;
      KEPMO4x4Matrix m;
      if (!ProcessNode_Matrix(child, m)) return Fail(m_xml, Failure::TransformMatrix);
      accumulator = KEPMO4x4Matrix::Product(m, accumulator);
    }
  }
  matrix = accumulator;
  return 1;
}

// The placements are written as their matrices are read, so on failure they may be partly
// written; callers give up the whole table then.
unsigned char KEPMOColladaParser::ProcessNode_PlacementFromFloatData(KEPIDOMNode_var node,
                                                                     KEPCDSTransformation* placements,
                                                                     int count) {
  if (node.IsNull() || !placements) return Fail(m_xml, Failure::PlacementsNoNode);
  NodeText text;
  text.Read(m_xml, node);
  const char* p = text.Data();
  const char* const end = p + text.Length();

  // A count that is negative, whose 16 numbers per matrix leave the range of int, or that the
  // text is too short to hold can never match: only the kind of failure is left to find out,
  // and nothing is written.
  if (!CountFits(count, 16, text.Length())) {
    int found = 0;
    if (!KEPMOXMLParserUtils::ParseDoubleArray(p, text.Length(), nullptr, 0, found))
      return Fail(m_xml, Failure::PlacementsNotNumbers);
    return Fail(m_xml, Failure::PlacementsCount);
  }

  // The numbers of an array of up to a few thousand matrices are converted at once (in
  // pieces side by side where the text is long), then split. A token that is not a number
  // fails as such wherever it stands, also after a short or long text would have failed on
  // the count.
  enum { kWholeUpTo = 8192 };
  if (count <= kWholeUpTo) {
    Scratch<double> all(m_factory->GetAllocator(), 16 * static_cast<long long>(count), Unset{});
    if (all) {
      int found = 0;
      if (!KEPMOXMLParserUtils::ParseDoubleArray(p, text.Length(), all.Get(), 16 * count, found))
        return Fail(m_xml, Failure::PlacementsNotNumbers);
      if (found != 16 * count) return Fail(m_xml, Failure::PlacementsCount);
      KEPMO4x4Matrix m;
      for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 16; ++k) m.m[k] = all[16 * static_cast<size_t>(i) + k];
        // The scale is dropped: a placement is rigid.
        KEPCDS3Vector scale;
        m.Split(placements[i], scale);
      }
      return 1;
    }
  }

  // A longer array (or one without room for all its numbers), a few dozen matrices at a time.
  enum { kMatrices = 32 };
  double numbers[16 * kMatrices];
  KEPMO4x4Matrix m;
  for (int i = 0; i < count;) {
    const int batch = count - i < kMatrices ? count - i : kMatrices;
    int stored = 0;
    if (!KEPMOXMLParserUtils::ParseDoubles(p, end, numbers, 16 * batch, stored))
      return Fail(m_xml, Failure::PlacementsNotNumbers);
    // Fewer: the text ended, so no token is left that could fail as not a number.
    if (stored < 16 * batch) return Fail(m_xml, Failure::PlacementsCount);
    for (int b = 0; b < batch; ++b, ++i) {
      for (int k = 0; k < 16; ++k) m.m[k] = numbers[16 * b + k];
      // The scale is dropped: a placement is rigid.
      KEPCDS3Vector scale;
      m.Split(placements[i], scale);
    }
  }
  int rest = 0;
  if (!KEPMOXMLParserUtils::ParseDoubleArray(p, static_cast<size_t>(end - p), nullptr, 0, rest))
    return Fail(m_xml, Failure::PlacementsNotNumbers);
  if (rest != 0) return Fail(m_xml, Failure::PlacementsCount);
  return 1;
}

// ---- Sources and arrays -----------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_FindSource(KEPIDOMNode_var parent, const char* container,
                                                         const char* semantic, KEPIDOMNode_var& source,
                                                         unsigned char optional) {
  KEPIDOMNode_var holder = m_xml.FindNode(parent, container, 0, 0, nullptr);
  if (holder.IsNull()) {
    ReportExpecting(parent, container);
    return Fail(m_xml, Failure::SourceNoContainer);
  }
  KEPIDOMNode_var input;
  if (!m_xml.FindChildWithAttribute(holder, "input", "semantic", semantic, input) || input.IsNull()) {
    // A missing optional input is an answer, not a failure: nothing is written.
    if (optional) return 0;
    return Fail(m_xml, Failure::SourceNoInput);
  }
  KEPUnicodeString reference;
  m_xml.GetNodeAttribute(input, "source", reference);
  if (reference.IsEmpty()) return Fail(m_xml, Failure::SourceNoReference);
  const std::string& ref = reference.Std();
  const size_t skip = ref[0] == '#' ? 1 : 0;

  // Every source is compared, so that of several with the same id the last one wins. A source
  // without an id attribute is never the one referred to (not even by a bare "#").
  int position = -1;
  KEPUnicodeString id;
  for (;;) {
    KEPIDOMNode_var candidate = m_xml.FindNode(parent, "source", 0, position + 1, &position);
    if (candidate.IsNull()) break;
    if (m_xml.GetNodeAttribute(candidate, "id", id) &&
        id.Std().compare(0, std::string::npos, ref, skip, std::string::npos) == 0)
      source = candidate;
  }
  return 1;
}

namespace {

// The accessor's `attribute` as an integer: count and stride are read alike and differ only in
// the attribute and their three failure points. The value is stored even when the text holds
// more than the integer.
unsigned char ReadAccessorAttribute(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& source,
                                    const char* attribute, int& value, Failure noTechnique,
                                    Failure noAccessor, Failure notInteger) {
  KEPIDOMNode_var technique = xml.FindNode(source, "technique_common", 0, 0, nullptr);
  if (technique.IsNull()) return Fail(xml, noTechnique);
  KEPIDOMNode_var accessor = xml.FindNode(technique, "accessor", 0, 0, nullptr);
  if (accessor.IsNull()) return Fail(xml, noAccessor);
  KEPUnicodeString text;
  xml.GetNodeAttribute(accessor, attribute, text);
  const char* begin = text.ConvertToChar();
  if (!ConvertIntKeepingLead(begin, begin + text.Std().size(), value)) return Fail(xml, notInteger);
  return 1;
}

}  // namespace

unsigned char KEPMOColladaParser::GetSourceNodeCount(KEPIDOMNode_var source, int& count) {
  return ReadAccessorAttribute(m_xml, source, "count", count, Failure::CountNoTechnique,
                               Failure::CountNoAccessor, Failure::CountNotInteger);
}

unsigned char KEPMOColladaParser::GetSourceNodeStride(KEPIDOMNode_var source, int& stride) {
  return ReadAccessorAttribute(m_xml, source, "stride", stride, Failure::StrideNoTechnique,
                               Failure::StrideNoAccessor, Failure::StrideNotInteger);
}

unsigned char KEPMOColladaParser::ProcessNode_PositionFromFloatData(KEPIDOMNode_var node, double* values,
                                                                    int count) {
  if (node.IsNull() || !values) return Fail(m_xml, Failure::FloatsNoNode);
  NodeText text;
  text.Read(m_xml, node);
  // Only the first `count` numbers are stored; the rest are counted, so a longer text fails
  // without writing past the caller's room. A count that the text cannot hold (or a negative
  // one) can never match: its numbers are only counted, and nothing is stored, so a caller that
  // did not allocate for such a count may pass room for one value.
  const int room = CountFits(count, 1, text.Length()) ? count : 0;
  int found = 0;
  if (!KEPMOXMLParserUtils::ParseDoubleArray(text.Data(), text.Length(), values, room, found))
    return Fail(m_xml, Failure::FloatsNotNumbers);
  if (found != count) return Fail(m_xml, Failure::FloatsCount);
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_IntegersFromNode(KEPUnicodeString& text, int* values, int count,
                                                               int offset, int stride) {
  return IntegersFromText(m_xml, text.ConvertToChar(), text.Std().size(), values, count, offset, stride);
}

unsigned char kepmo::detail::IntegersFromText(KEPMOXMLParserUtils& xml, const char* text, size_t length,
                                              int* values, int count, int offset, int stride) {
  if (!values) return Fail(xml, Failure::IntegersNoBuffer);
  // A negative count or stride, or a product that leaves the range of int, matches no text.
  // The tokens are counted before any is converted, so a text of the wrong length leaves the
  // buffer as it was.
  int tokens = 0;
  if (!CheckedProduct(count, stride, tokens) || KEPMOXMLParserUtils::CountTokens(text, length) != tokens)
    return Fail(xml, Failure::IntegersCount);
  IndexComponent component;
  component.offset = offset;
  component.values = values;
  ExtractIndexComponents(text, length, count, stride, &component, 1);
  if (component.badToken) return Fail(xml, Failure::IntegersNotInteger);
  return 1;
}

bool kepmo::detail::ReadIntegerList(KEPMOXMLParserUtils& xml, KEPMemAllocator& allocator, const NodeText& text,
                                    int count, std::optional<Scratch<int>>& values) {
  if (!CountFits(count, 1, text.Length())) {
    int none = 0;
    IntegersFromText(xml, text.Data(), text.Length(), &none, count, 0, 1);
    return false;
  }
  values.emplace(allocator, count, Unset{});
  return IntegersFromText(xml, text.Data(), text.Length(), values->Get(), count, 0, 1) != 0;
}

namespace {

// One extraction's settings, shared by its pieces.
struct IndexExtraction {
  enum { kTabled = 64 };
  IndexComponent* components = nullptr;
  int componentCount = 0;
  int stride = 0;
  long long tokens = 0;  // tokens taken; later ones are only counted
  // Which components take the token at each position of a group, as a bit set per position
  // (for the usual narrow groups; wider ones ask each component).
  bool tabled = false;
  unsigned char wanted[kTabled] = {};
};

// The tokens of [p, end), the first of them token number `k` of the whole list: each is stored
// where its group and position say. Gives the number of tokens seen; `bad` collects the
// components that met a token that is not an integer (they take no further token).
long long ExtractIndexPiece(const IndexExtraction& x, const char* p, const char* const end, long long k,
                            unsigned& badOut) {
  const long long first = k;
  // The settings as locals: the stores of values below cannot change them, so they stay in
  // registers.
  const int stride = x.stride;
  const long long tokens = x.tokens;
  const bool tabled = x.tabled;
  const int componentCount = x.componentCount;
  unsigned char wanted[IndexExtraction::kTabled];
  std::memcpy(wanted, x.wanted, sizeof wanted);
  int* values[8] = {};
  int offsets[8] = {};
  for (int c = 0; c < componentCount; ++c) {
    values[c] = x.components[c].values;
    offsets[c] = x.components[c].offset;
  }
  unsigned bad = badOut;
  // Position of the token in its group, and its group (pieces after the first start within
  // the list; only a positive stride makes more than one piece).
  int residue = stride > 0 ? static_cast<int>(k % stride) : 0;
  size_t group = stride > 0 ? static_cast<size_t>(k / stride) : 0;
  for (;;) {
    while (p < end && KEPTextScan::IsXmlSpace(*p)) ++p;
    if (p == end) break;
    const char* const token = p;
    // A token of up to seven plain digits, the common index, is read with one load and no
    // loop; any other token is scanned and read by the full rules when it is taken.
    int digits = 0;
    unsigned magnitude = 0;
#if KEP_SWAR_DIGITS
    if (end - p >= 8) {
      const uint64_t v = KEPTextScan::Load8(p);
      digits = KEPTextScan::LeadingDigits(v);
      if (digits > 0 && digits < 8) magnitude = static_cast<unsigned>(KEPTextScan::DigitsValue(v, digits));
    }
#endif
    const bool plain = digits > 0 && digits < 8 && (p + digits == end || KEPTextScan::IsXmlSpace(p[digits]));
    if (plain) {
      p += digits;
    } else {
      while (p < end && !KEPTextScan::IsXmlSpace(*p)) ++p;
    }
    if (k < tokens) {
      unsigned take = 0;
      if (tabled) {
        take = wanted[residue] & ~bad;
      } else {
        for (int c = 0; c < componentCount; ++c)
          if (offsets[c] == residue && !(bad >> c & 1u)) take |= 1u << c;
      }
      for (; take; take &= take - 1) {
        const int c = __builtin_ctz(take);
        int v = static_cast<int>(magnitude);
        if (!plain && !ConvertIntKeepingLead(token, p, v)) bad |= 1u << c;  // its value is kept, as those before
        values[c][group] = v;
      }
    }
    ++k;
    if (++residue == stride) {
      residue = 0;
      ++group;
    }
  }
  badOut = bad;
  return k - first;
}

// The pieces of one extraction side by side.
struct IndexPieces {
  const IndexExtraction* extraction;
  const char* begins[KEPMOXMLParserUtils::kMostPieces + 1];
  long long first[KEPMOXMLParserUtils::kMostPieces];
  long long seen[KEPMOXMLParserUtils::kMostPieces];
  unsigned bad[KEPMOXMLParserUtils::kMostPieces];
};

}  // namespace

bool kepmo::detail::ExtractIndexComponents(const char* text, size_t length, int count, int stride,
                                           IndexComponent* components, int componentCount) {
  int tokens = 0;
  if (!CheckedProduct(count, stride, tokens)) return false;
  if (componentCount > 8) componentCount = 8;
  const char* p = text ? text : "";
  const char* const end = p + (text ? length : 0);
  IndexExtraction x;
  x.components = components;
  x.componentCount = componentCount;
  x.stride = stride;
  x.tokens = tokens;
  x.tabled = stride > 0 && stride <= IndexExtraction::kTabled;
  for (int c = 0; x.tabled && c < componentCount; ++c) {
    const int offset = components[c].offset;
    if (offset >= 0 && offset < stride) x.wanted[offset] = static_cast<unsigned char>(x.wanted[offset] | (1u << c));
  }

  // A long list is read in pieces side by side: their tokens are counted first, which tells
  // each piece the number of its first token. A component that meets a bad token in one piece
  // may still be written by the pieces after it; it is reported bad all the same, and a bad
  // component's values are not read.
  IndexPieces pieces;
  pieces.extraction = &x;
  int n = stride > 0 ? KEPMOXMLParserUtils::CutForConversion(p, static_cast<size_t>(end - p), pieces.begins) : 1;
  long long k = 0;
  unsigned bad = 0;
  if (n > 1) {
    // The pieces' tokens are counted side by side too (into `seen`, overwritten below).
    KEPMOXMLParserUtils::RunSideBySide(n, [](int i, void* context) {
      IndexPieces& d = *static_cast<IndexPieces*>(context);
      d.seen[i] = KEPMOXMLParserUtils::CountTokens(d.begins[i], static_cast<size_t>(d.begins[i + 1] - d.begins[i]));
    }, &pieces);
    long long before = 0;
    for (int i = 0; i < n && n > 1; ++i) {
      if (pieces.seen[i] == INT_MAX) n = 1;  // a count at the limit may be cut short: one piece then
      pieces.first[i] = before;
      before += pieces.seen[i];
    }
  }
  if (n > 1) {
    KEPMOXMLParserUtils::RunSideBySide(n, [](int i, void* context) {
      IndexPieces& d = *static_cast<IndexPieces*>(context);
      d.bad[i] = 0;
      d.seen[i] = ExtractIndexPiece(*d.extraction, d.begins[i], d.begins[i + 1], d.first[i], d.bad[i]);
    }, &pieces);
    for (int i = 0; i < n; ++i) {
      k += pieces.seen[i];
      bad |= pieces.bad[i];
    }
  } else {
    k = ExtractIndexPiece(x, p, end, 0, bad);
  }
  for (int c = 0; c < componentCount; ++c)
    if (bad >> c & 1u) components[c].badToken = true;
  return k == tokens;
}

KEPIDOMNode_var KEPMOColladaParser::Find_technique(KEPIDOMNode_var node, const char* profile,
                                                   const char* child) {
  int position = -1;
  for (;;) {
    KEPIDOMNode_var extra = m_xml.FindNode(node, "extra", 0, position + 1, &position);
    if (extra.IsNull()) return KEPIDOMNode_var();
    KEPIDOMNode_var technique;
    if (!m_xml.FindChildWithAttribute(extra, "technique", "profile", profile, technique)) continue;
    KEPIDOMNode_var found = m_xml.FindNode(technique, child, 0, 0, nullptr);
    if (!found.IsNull()) return found;
  }
}
