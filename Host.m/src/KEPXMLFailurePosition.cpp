// Where a parse failure is: the offset pugixml reports, in the buffer it parsed (converted to
// UTF-8 where the document was not), turned into a line and a column of the document's own
// bytes by decoding them again, the way pugixml converted them, up to that offset.
#include "KEPXMLFailurePosition.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kep_host {

namespace {

// The UTF-8 units that code point `cp` takes.
size_t Utf8UnitsOf(unsigned long cp) {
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
    produced += Utf8UnitsOf(cp);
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

}  // namespace

std::string DescribeParseFailure(const void* original, size_t size, pugi::xml_encoding encoding,
                                 size_t offset, const char* reason) {
  return Describe(
      PositionOfOffset(static_cast<const unsigned char*>(original), size, encoding, offset),
      reason);
}

std::string DescribeParseFailure(const FileSnapshot& file, pugi::xml_encoding encoding, size_t offset,
                                 const char* reason) {
  // No encoding takes more than 4 bytes for one UTF-8 unit (UTF-32), plus a BOM.
  const size_t wanted = std::min(file.Size(), offset <= (SIZE_MAX - 8) / 4 ? offset * 4 + 8 : SIZE_MAX);
  std::string bytes(wanted, '\0');
  if (!file.ReadAgain(0, wanted, &bytes[0]))
    return std::string(reason) + " (at a position unknown: the file changed after it was read)";
  return DescribeParseFailure(bytes.data(), bytes.size(), encoding, offset, reason);
}

}  // namespace kep_host
