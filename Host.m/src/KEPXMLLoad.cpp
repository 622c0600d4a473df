// Loading: a document's bytes read and parsed, and a large document's bulk texts given back
// page by page once read.
//
// A regular file of a megabyte and more is read into a snapshot of its own
// (kep_host::FileSnapshot), parsed in place there and kept with the document; a smaller one
// into pugixml's storage, which pugixml takes over. What is not a regular file with content (a
// pipe, a file that tells no size) is read to its end. A failure is placed (line and column) in
// the bytes as they were read (KEPXMLFailurePosition.cpp).
#include "KEPXMLLoad.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "KEPFileSnapshot.h"
#include "KEPXMLDocumentState.h"
#include "KEPXMLFailurePosition.h"

namespace kep_host {

namespace {

// Comments, processing instructions, the XML declaration and the DOCTYPE are not kept; the
// DOCTYPE's internal subset is skipped, so no entity it declares is ever expanded (and pugixml
// has no way to read external entities at all). White-space text is kept, as a DOM builder
// does, so that child positions match the document.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;

std::string SystemReason(int error) {
  const char* text = std::strerror(error);
  return text ? text : "unknown error";
}

// Reads what is not a regular file with content (a pipe, a file that tells no size) into
// storage from pugixml's allocator, to the end. Such a stream cannot be read twice: its bytes
// are kept to place a failure. Gives false, with the reason in `error`, on failure.
bool ReadWholeStream(const char* path, void*& buffer, size_t& size, std::string& error) {
  buffer = nullptr;
  size = 0;
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    error = "cannot open file: " + SystemReason(errno);
    return false;
  }
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    error = "cannot open file: " + SystemReason(errno);
    std::fclose(file);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "cannot open file: " + SystemReason(EISDIR);
    std::fclose(file);
    return false;
  }
  pugi::allocation_function allocate = pugi::get_memory_allocation_function();
  pugi::deallocation_function deallocate = pugi::get_memory_deallocation_function();
  // A regular file is read in one go; pipes and other streams have no size and grow by
  // doubling. A full buffer is followed up with one more character in case the file grew.
  size_t capacity = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size)
                                                              : static_cast<size_t>(64 * 1024);
  char* data = static_cast<char*>(allocate(capacity));
  while (data) {
    size += std::fread(data + size, 1, capacity - size, file);
    if (size < capacity) break;  // the end, or an error (told by ferror below)
    const int next = std::fgetc(file);
    if (next == EOF) break;
    char* bigger = capacity <= SIZE_MAX / 2 ? static_cast<char*>(allocate(capacity * 2)) : nullptr;
    if (bigger) {
      std::memcpy(bigger, data, size);
      bigger[size++] = static_cast<char>(next);
      capacity *= 2;
    }
    deallocate(data);
    data = bigger;
  }
  if (!data) {
    error = "cannot read file: out of memory";
    std::fclose(file);
    return false;
  }
  if (std::ferror(file)) {
    error = "cannot read file: " + SystemReason(errno);
    deallocate(data);
    std::fclose(file);
    return false;
  }
  std::fclose(file);
  buffer = data;
  return true;
}

// Files from this size on are read into a snapshot of their own (kep_host::FileSnapshot),
// whose pages of bulk texts can be given back once read; smaller ones into pugixml's storage.
// This, kReleaseFrom below and the side-by-side conversion's thresholds (KEPXMLConversion.cpp)
// can be lowered at compile time, as the fuzz build does, so that small inputs take the paths
// of large documents.
#ifndef KEPMO_MAP_FROM
#define KEPMO_MAP_FROM (static_cast<size_t>(1) << 20)
#endif
constexpr size_t kMapFrom = KEPMO_MAP_FROM;

// Texts from this length on are bulk arrays, whose pages are given back once read
// (ViewBulkText).
#ifndef KEPMO_RELEASE_FROM
#define KEPMO_RELEASE_FROM (static_cast<size_t>(1) << 20)
#endif
constexpr size_t kReleaseFrom = KEPMO_RELEASE_FROM;

// Storage from pugixml's allocator, given back at the end of the scope.
struct PugiBuffer {
  void* data = nullptr;
  ~PugiBuffer() {
    if (data) pugi::get_memory_deallocation_function()(data);
  }
};

}  // namespace

KEPIXMLDocumentState* LoadDocument(const char* path, int encodingCode, std::string& error) {
  void* buffer = nullptr;
  size_t size = 0;
  std::unique_ptr<FileSnapshot> file;
  char* snapshot = nullptr;  // a large file's bytes, in storage of the snapshot's own
  // Looked at before it is opened: opening a pipe would wait for its writer, and take the
  // one chance to read it.
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    file.reset(new FileSnapshot());
    if (!file->Open(path, error)) return nullptr;
    size = file->Size();
    if (size >= kMapFrom) {
      snapshot = file->MapBuffer();
      buffer = snapshot;
    } else {
      buffer = pugi::get_memory_allocation_function()(size);
    }
    if (!buffer) {
      error = "cannot read file: out of memory";
      return nullptr;
    }
    if (!file->Read(static_cast<char*>(buffer), error)) {
      if (!snapshot) pugi::get_memory_deallocation_function()(buffer);
      return nullptr;
    }
  } else if (!ReadWholeStream(path, buffer, size, error)) {
    return nullptr;
  }

  KEPIXMLDocumentState* state = new KEPIXMLDocumentState();
  const pugi::xml_encoding encoding = static_cast<pugi::xml_encoding>(encodingCode);
  // A regular file is parsed in place (in its snapshot, which the document keeps, or in a
  // buffer that pugixml takes over, also when it fails); a failure is placed in the file's
  // bytes as they were read, read again. A stream cannot be read again: pugixml parses a
  // copy, and the bytes are kept until the end.
  PugiBuffer kept;
  pugi::xml_parse_result result;
  if (snapshot) {
    state->file = std::move(file);
    result = state->document.load_buffer_inplace(snapshot, size, kParseOptions, encoding);
  } else if (file) {
    result = state->document.load_buffer_inplace_own(buffer, size, kParseOptions, encoding);
  } else {
    kept.data = buffer;
    result = state->document.load_buffer(buffer, size, kParseOptions, encoding);
  }
  auto describe = [&](size_t offset, const char* reason) {
    state->document.reset();
    if (kept.data) return DescribeParseFailure(kept.data, size, result.encoding, offset, reason);
    return DescribeParseFailure(state->file ? *state->file : *file, result.encoding, offset, reason);
  };
  if (!result) {
    error = describe(static_cast<size_t>(result.offset), result.description());
    Drop(state);
    return nullptr;
  }
  // pugixml accepts several top-level elements; a well-formed document has exactly one.
  pugi::xml_node first = state->document.first_child();
  while (first && first.type() != pugi::node_element) first = first.next_sibling();
  pugi::xml_node second = first ? first.next_sibling() : pugi::xml_node();
  while (second && second.type() != pugi::node_element) second = second.next_sibling();
  if (second) {
    const ptrdiff_t at = second.offset_debug();
    // The name starts after the '<'.
    const size_t offset = at > 0 ? static_cast<size_t>(at - 1) : 0;
    error = describe(offset, "More than one document element");
    Drop(state);
    return nullptr;
  }
  return state;
}

void ViewBulkText(KEPIXMLDocumentState* doc, const char* text, size_t length) {
  // Bulk texts of a large document are read one after the other: when the next one is asked
  // for, the pages of the one before are given back (FileSnapshot::ReleaseText), so that a
  // document of hundreds of megabytes does not stay whole in memory while it is read. A view
  // given before is then no longer readable; asked for again, its pages are brought back from
  // the file, as they were (TextResident).
  if (doc->file && length >= kReleaseFrom && text != doc->viewText) {
    if (doc->viewText) doc->file->ReleaseText(doc->viewText, doc->viewLength);
    doc->viewText = text;
    doc->viewLength = length;
  }
}

}  // namespace kep_host
