// A strict JSON reader for the tool's reports: a value tree, and a reader that refuses what
// RFC 8259 refuses, so that a report a host's JSON library might reject fails the test.
#ifndef KEPMO_JSON_READER_H
#define KEPMO_JSON_READER_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kepmo_test {

// One JSON value. A member or item that is not there fails the test and reads as null.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  bool Has(const std::string& key) const;
  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t i) const;
  size_t size() const { return type == kArray ? items.size() : members.size(); }
  bool IsNull() const { return type == kNull; }
  int Int() const { return static_cast<int>(number); }
};

// RFC 8259, strictly: no trailing commas, no leading zeros, no raw control characters or bytes
// that are not UTF-8 in strings, escapes and surrogate pairs checked, nothing after the value.
// Duplicate keys and nesting deeper than 200 are refused too.
class JsonReader {
 public:
  // text must outlive the reader.
  explicit JsonReader(const std::string& text) : m_s(text) {}
  // The value of the whole text; false with the reason and its byte offset in error when the
  // text is not one JSON value.
  bool Read(Json& out, std::string& error);

 private:
  bool Fail(const char* why);
  void SkipSpace();
  bool Literal(const char* word);
  bool Value(Json& out, int depth);
  bool Object(Json& out, int depth);
  bool Array(Json& out, int depth);
  bool Number(Json& out);
  static void PutUtf8(std::string& out, unsigned cp);
  bool Hex4(unsigned& v);
  bool String(std::string& out);

  const std::string& m_s;
  size_t m_i = 0;
  std::string m_error;
};

}  // namespace kepmo_test

#endif
