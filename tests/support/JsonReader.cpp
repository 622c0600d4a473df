/*
 * Parses JSON text by recursive descent into a tree of Json values. Read skips leading space, lets
 * Value choose a parser from the first character, and then requires the text to end. Object and
 * Array call back into Value with a greater depth, which bounds the recursion. The parsers share
 * the position m_i and the message m_error: each moves m_i past what it accepts, and a failure
 * returns false up through every caller.
 */
#include "JsonReader.h"

#include <cstdlib>
#include <cstring>

namespace kepmo_test {

bool Json::Has(const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return true;
  return false;
}

const Json& Json::operator[](const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return m.second;
  ADD_FAILURE() << "no member \"" << key << "\"";
  // Static, so the returned reference stays valid and a chained lookup on a missing member reads a
  // null value instead of crashing.
  static const Json missing;
  return missing;
}

const Json& Json::operator[](size_t i) const {
  if (i < items.size()) return items[i];
  ADD_FAILURE() << "no item " << i << " (size " << items.size() << ")";
  static const Json missing;
  return missing;
}

// The position is not reset and out is not cleared, so use a new reader and a fresh Json for each
// text. After a failure out may be partly filled.
bool JsonReader::Read(Json& out, std::string& error) {
  SkipSpace();
  if (!Value(out, 0)) {
    error = m_error + " at offset " + std::to_string(m_i);
    return false;
  }
  SkipSpace();
  if (m_i != m_s.size()) {
    error = "text after the value at offset " + std::to_string(m_i);
    return false;
  }
  return true;
}

bool JsonReader::Fail(const char* why) {
  // The first reason wins, since it is the most specific. A bad escape inside a key keeps its
  // message although Object then reports "expected a key".
  if (m_error.empty()) m_error = why;
  return false;
}

void JsonReader::SkipSpace() {
  while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
}

bool JsonReader::Literal(const char* word) {
  const size_t n = std::strlen(word);
  // Value has already seen a character here, so m_i is within the text. A word cut short by the
  // end compares unequal.
  if (m_s.compare(m_i, n, word) != 0) return Fail("bad literal");
  m_i += n;
  return true;
}

bool JsonReader::Value(Json& out, int depth) {
  // The outermost value has depth 0, so one 201 levels below it is refused before the stack can
  // grow further.
  if (depth > 200) return Fail("too deep");
  if (m_i >= m_s.size()) return Fail("unexpected end");
  const char c = m_s[m_i];
  if (c == '{') return Object(out, depth);
  if (c == '[') return Array(out, depth);
  if (c == '"') {
    out.type = Json::kString;
    return String(out.text);
  }
  if (c == 't' || c == 'f') {
    out.type = Json::kBool;
    out.boolean = c == 't';
    return Literal(c == 't' ? "true" : "false");
  }
  if (c == 'n') {
    out.type = Json::kNull;
    return Literal("null");
  }
  // Any other character lands here, so stray text is reported as "bad number".
  return Number(out);
}

bool JsonReader::Object(Json& out, int depth) {
  out.type = Json::kObject;
  ++m_i;
  SkipSpace();
  if (m_i < m_s.size() && m_s[m_i] == '}') {
    ++m_i;
    return true;
  }
  for (;;) {
    SkipSpace();
    std::string key;
    // After a comma the loop comes back here and demands a quote, which is how {"a":1,} is
    // refused.
    if (m_i >= m_s.size() || m_s[m_i] != '"' || !String(key)) return Fail("expected a key");
    SkipSpace();
    if (m_i >= m_s.size() || m_s[m_i] != ':') return Fail("expected ':'");
    ++m_i;
    SkipSpace();
    Json value;
    if (!Value(value, depth + 1)) return false;
    // Tested once the value is read, so the reported offset lies after the second value, not at
    // its key.
    if (out.Has(key)) return Fail("duplicate key");
    out.members.emplace_back(key, std::move(value));
    SkipSpace();
    if (m_i < m_s.size() && m_s[m_i] == ',') {
      ++m_i;
      continue;
    }
    if (m_i < m_s.size() && m_s[m_i] == '}') {
      ++m_i;
      return true;
    }
    return Fail("expected ',' or '}'");
  }
}

bool JsonReader::Array(Json& out, int depth) {
  out.type = Json::kArray;
  ++m_i;
  SkipSpace();
  if (m_i < m_s.size() && m_s[m_i] == ']') {
    ++m_i;
    return true;
  }
  for (;;) {
    SkipSpace();
    Json value;
    // In [1,] the bracket after the comma reaches Number through Value and fails there.
    if (!Value(value, depth + 1)) return false;
    out.items.push_back(std::move(value));
    SkipSpace();
    if (m_i < m_s.size() && m_s[m_i] == ',') {
      ++m_i;
      continue;
    }
    if (m_i < m_s.size() && m_s[m_i] == ']') {
      ++m_i;
      return true;
    }
    return Fail("expected ',' or ']'");
  }
}

bool JsonReader::Number(Json& out) {
  const size_t start = m_i;
  auto digits = [this]() {
    const size_t from = m_i;
    while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
    return m_i - from;
  };
  if (m_i < m_s.size() && m_s[m_i] == '-') ++m_i;
  // A leading zero stands alone: 01 reads as 0, and the 1 left over is refused by the caller.
  if (m_i < m_s.size() && m_s[m_i] == '0') {
    ++m_i;
  } else if (digits() == 0) {
    return Fail("bad number");
  }
  if (m_i < m_s.size() && m_s[m_i] == '.') {
    ++m_i;
    if (digits() == 0) return Fail("bad fraction");
  }
  if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
    ++m_i;
    if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
    if (digits() == 0) return Fail("bad exponent");
  }
  out.type = Json::kNumber;
  // Only the characters matched above are converted, so forms strtod accepts but JSON does not,
  // such as hex or inf, cannot get in.
  out.number = std::strtod(m_s.substr(start, m_i - start).c_str(), nullptr);
  return true;
}

// Appends one code point as one to four bytes, the lead byte giving the length and the others
// holding six bits each. 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void JsonReader::PutUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool JsonReader::Hex4(unsigned& v) {
  // One length test covers all four digits, so the loop reads without further checks.
  if (m_i + 4 > m_s.size()) return Fail("short \\u escape");
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char h = m_s[m_i++];
    v <<= 4;
    if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
    else return Fail("bad hex digit");
  }
  return true;
}

bool JsonReader::String(std::string& out) {
  ++m_i;  // opening quote
  for (;;) {
    if (m_i >= m_s.size()) return Fail("unterminated string");
    const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
    if (c == '"') {
      ++m_i;
      return true;
    }
    if (c < 0x20) return Fail("raw control character in a string");
    if (c == '\\') {
      ++m_i;
      if (m_i >= m_s.size()) return Fail("unterminated escape");
      const char e = m_s[m_i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            // Fewer than two characters left also compare unequal, so a high surrogate at the end
            // of the text fails here.
            if (m_s.compare(m_i, 2, "\\u") != 0) return Fail("lone high surrogate");
            m_i += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return Fail("bad low surrogate");
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone low surrogate");
          }
          PutUtf8(out, cp);
          break;
        }
        default: return Fail("bad escape");
      }
      continue;
    }
    // A raw UTF-8 sequence must be well-formed.
    size_t n = 1;
    // The limits for the second byte only. They are narrowed below for four lead bytes: E0 and F0
    // to refuse overlong forms, ED to refuse surrogates, and F4 to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0x80) {
      // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so these
      // fall through to the failure, as does a stray continuation byte.
      if (c >= 0xC2 && c <= 0xDF) n = 2;
      else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return Fail("byte that is not UTF-8");
      }
      if (m_i + n > m_s.size()) return Fail("cut UTF-8 sequence");
      const unsigned char c1 = static_cast<unsigned char>(m_s[m_i + 1]);
      if (c1 < lo || c1 > hi) return Fail("bad UTF-8 sequence");
      for (size_t k = 2; k < n; ++k) {
        const unsigned char ck = static_cast<unsigned char>(m_s[m_i + k]);
        if (ck < 0x80 || ck > 0xBF) return Fail("bad UTF-8 sequence");
      }
    }
    // Copies the whole sequence at once; for plain ASCII n is still 1.
    out.append(m_s, m_i, n);
    m_i += n;
  }
}
}  // namespace kepmo_test
