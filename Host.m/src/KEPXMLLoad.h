// Loading a document: its bytes read from the file (or stream) and parsed into the storage of a
// new document (KEPXMLDocumentState.h). The builder (KEPXMLLayer.cpp) checks what the caller
// asked for and hands the document out.
#ifndef KEP_XML_LOAD_H
#define KEP_XML_LOAD_H

#include <string>

class KEPIXMLDocumentState;

namespace kep_host {

// The document of the file at `path`, read in the encoding `encodingCode` (a
// pugi::xml_encoding; 0 detects it), holding one reference; null, with the reason in `error`,
// when the file cannot be read or is not well-formed XML (the reason then tells the line and
// column).
KEPIXMLDocumentState* LoadDocument(const char* path, int encodingCode, std::string& error);

}  // namespace kep_host

#endif
