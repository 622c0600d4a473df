// The JSON writer of the report and the compose rule of its matrices.
#include <cmath>

#include "KEPMOTool.h"

namespace kepmo_tool {

// The matrix is row-major with the translation in the last column: a vector of (5, 6, 7) lands at
// indices 3, 7 and 11. The last row keeps the 0 0 0 1 it was initialised with.
Matrix Compose(const KEPCDSTransformation& t) {
  Matrix m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const KEPCDS3x3Matrix& r = t.GetMatrix();
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) m[static_cast<size_t>(4 * row + c)] = r(row, c);
    m[static_cast<size_t>(4 * row + 3)] = t.GetVector()[row];
  }
  return m;
}

// Returns 1 to 4 for a well-formed sequence starting at i and 0 for a bad or cut-off one. The
// caller must keep i below text.size(), since s[i] is read unchecked.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = s[i];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // The narrowed second byte rejects forms that fit a general pattern but are not valid UTF-8:
    // overlong encodings after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested before any following byte is read, so a sequence cut off by the end of
  // the text counts as invalid.
  if (i + length > n) return 0;
  if (s[i + 1] < low || s[i + 1] > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  return length;
}

std::string JsonWriter::Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
      ++i;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
      ++i;
    } else {
      const size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\\uFFFD";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  out += '"';
  return out;
}

void JsonWriter::Indent(size_t depth) {
  std::fputc('\n', m_out);
  for (size_t i = 0; i < depth; ++i) std::fputs("  ", m_out);
}

// Every value and key passes through here exactly once, and it writes the separator due before it.
// A value right after its key gets none; otherwise a comma follows any earlier sibling, then a
// space in a compact level or a new indented line.
void JsonWriter::BeforeValue() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (m_stack.empty()) return;
  Level& top = m_stack.back();
  if (!top.empty) std::fputc(',', m_out);
  if (top.compact) {
    if (!top.empty) std::fputc(' ', m_out);
  } else {
    Indent(m_stack.size());
  }
  top.empty = false;
}

// BeforeValue runs before the push because the separator belongs to the enclosing level.
// Compactness is inherited, so nothing inside a compact container breaks the line.
void JsonWriter::Open(char c, bool object, bool compact) {
  BeforeValue();
  const bool inCompact = !m_stack.empty() && m_stack.back().compact;
  std::fputc(c, m_out);
  m_stack.push_back(Level{object, compact || inCompact, true});
}

void JsonWriter::Close(char c) {
  if (m_stack.empty()) return;
  const Level top = m_stack.back();
  m_stack.pop_back();
  // The level is already popped, so the bracket lines up with the line that opened it. An empty
  // container closes at once, as [] or {}.
  if (!top.compact && !top.empty) Indent(m_stack.size());
  std::fputc(c, m_out);
}

// The key takes the comma and indentation, and m_afterKey makes the next value skip them.
void JsonWriter::Key(const char* key) {
  BeforeValue();
  Raw(Escape(key).c_str());
  Raw(": ");
  m_afterKey = true;
}

void JsonWriter::String(const std::string& text) {
  BeforeValue();
  const std::string escaped = Escape(text);
  std::fwrite(escaped.data(), 1, escaped.size(), m_out);
}

void JsonWriter::Number(double value) {
  // JSON has no NaN or infinity, so these become null. Null calls BeforeValue itself, hence the
  // return before the call below, which would write a second separator.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char buf[40];
  // Seventeen significant digits are enough for a double to be read back unchanged.
  std::snprintf(buf, sizeof buf, "%.17g", value);
  Raw(buf);
}

void JsonWriter::Integer(long long value) {
  BeforeValue();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", value);
  Raw(buf);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  Raw(value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  Raw("null");
}

void JsonWriter::Matrix16(const Matrix& m) {
  BeginArray(true);
  for (double v : m) Number(v);
  EndArray();
}

// Levels still open are closed from the innermost out, with the bracket chosen by each level's
// object flag. Close pops one level per call, which ends the loop.
void JsonWriter::Finish() {
  while (!m_stack.empty()) Close(m_stack.back().object ? '}' : ']');
  std::fputc('\n', m_out);
}

}  // namespace kepmo_tool
