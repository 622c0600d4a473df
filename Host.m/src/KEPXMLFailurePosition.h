// Where a parse failure is, as a line and a column of the document as it was read.
//
// pugixml reports an offset in the (possibly converted to UTF-8) buffer it parsed; the original
// bytes are decoded again, the way pugixml converted them, up to that offset, counting lines
// and characters. Used by the loading (KEPXMLLoad.cpp), for the layer's error.
#ifndef KEP_XML_FAILURE_POSITION_H
#define KEP_XML_FAILURE_POSITION_H

#include <cstddef>
#include <pugixml.hpp>
#include <string>

#include "KEPFileSnapshot.h"

namespace kep_host {

// "line L, column C: reason" for a parse failure at `offset` of the parsed buffer, placed in
// the `size` original bytes at `original` read in `encoding`.
std::string DescribeParseFailure(const void* original, size_t size, pugi::xml_encoding encoding,
                                 size_t offset, const char* reason);

// The same for a file: the parsed buffer has been changed in place, so the bytes are read
// again (only as far as the offset can reach), from the file as it was read. Should the file
// have changed since, the position cannot be told, and the text says so.
std::string DescribeParseFailure(const FileSnapshot& file, pugi::xml_encoding encoding, size_t offset,
                                 const char* reason);

}  // namespace kep_host

#endif
