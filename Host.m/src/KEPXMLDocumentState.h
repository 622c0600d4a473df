// The storage of one parsed document, and what every part of the XML layer reads it by.
//
// The layer is in pieces, one concept each: loading (KEPXMLLoad.cpp, with the failure
// positions of KEPXMLFailurePosition.cpp), the factories and the builder (KEPXMLLayer.cpp), the
// DOM nodes and handles (KEPXMLNodes.cpp), FindNode and its cursors (KEPXMLFindNode.cpp), the
// node utilities of KEPMOXMLParserUtils (KEPXMLParserUtils.cpp), and the number and index
// conversions (KEPXMLConversion.cpp). This header is what they share. pugixml stays inside
// Host.m/src: the module and the other host components only see the handles of KEPXMLLayer.h.
#ifndef KEP_XML_DOCUMENT_STATE_H
#define KEP_XML_DOCUMENT_STATE_H

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "KEPFileSnapshot.h"
#include "KEPXMLFindCursors.h"
#include "KEPXMLLayer.h"

// The storage of one parsed document, shared by its document handle, node handles and node
// lists. The count is plain: handles of one document are used on one thread.
class KEPIXMLDocumentState {
 public:
  KEPIXMLDocumentState() { ++s_live; }
  ~KEPIXMLDocumentState() {
    // The nodes point into the file's snapshot: they go first.
    document.reset();
    file.reset();
    --s_live;
  }
  KEPIXMLDocumentState(const KEPIXMLDocumentState&) = delete;
  KEPIXMLDocumentState& operator=(const KEPIXMLDocumentState&) = delete;

  pugi::xml_document document;
  int refs = 1;
  // A large file is parsed in place in a snapshot of it, which lives as long as the document:
  // the text of its nodes is the snapshot's bytes, and the pages of bulk texts already read
  // can be given back and brought back from the file (kep_host::ViewBulkText, TextResident).
  std::unique_ptr<kep_host::FileSnapshot> file;
  // The last bulk text of the snapshot handed out as a view (GetNodeTextView).
  const char* viewText = nullptr;
  size_t viewLength = 0;

  kep_host::FindCursors findCursors;

  static std::atomic<int> s_live;  // documents alive (GetLiveDocuments)
};

namespace kep_host {

inline void Retain(KEPIXMLDocumentState* state) {
  if (state) ++state->refs;
}

// Deletes a document whose last reference is gone; out of line, so that the drops that are not
// the last (nearly all of them) stay a decrement and a test.
void DeleteDocument(KEPIXMLDocumentState* state);

inline void Drop(KEPIXMLDocumentState* state) {
  if (state && --state->refs == 0) DeleteDocument(state);
}

// A node handle's identity is pugixml's node.
inline pugi::xml_node Node(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }
inline void* Impl(const pugi::xml_node& n) { return n.internal_object(); }

inline bool IsText(pugi::xml_node_type t) { return t == pugi::node_pcdata || t == pugi::node_cdata; }
inline bool HasChildren(pugi::xml_node_type t) {
  return t == pugi::node_element || t == pugi::node_document;
}

inline bool IsElementNamed(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

// The reason of the calling thread's last failed Parse (or failed read of a text given back):
// imports on other threads, each with a builder of its own, neither see nor overwrite it.
std::string& LastError();

// Whether `text`, the data of a text node of `doc`, can be read: false when its pages were
// given back and cannot be brought back as they were (the file changed), which the layer's
// error then says. Every read of a text node's data goes through here first.
inline bool TextResident(KEPIXMLDocumentState* doc, const char* text) {
  if (!doc || !doc->file || doc->file->Resident(text)) return true;
  LastError() = "cannot read file again: it changed after it was read";
  return false;
}

// Notes that the view of `text` (`length` characters, a text node's data in `doc`) is handed
// out; a bulk text of a large document lets the pages of the one viewed before go
// (KEPXMLLoad.cpp).
void ViewBulkText(KEPIXMLDocumentState* doc, const char* text, size_t length);

}  // namespace kep_host

#endif
