// DOM nodes and their handles: node names and kinds, child lists, text data, the document node,
// and the counting by which every handle keeps its document alive (KEPXMLDocumentState.h).
#include <vector>

#include "KEPXMLDocumentState.h"
#include "KEPXMLLayer.h"

using kep_host::Drop;
using kep_host::Impl;
using kep_host::Node;
using kep_host::Retain;
using kep_host::TextResident;

namespace kep_host {

void DeleteDocument(KEPIXMLDocumentState* state) { delete state; }

}  // namespace kep_host

// Text, CDATA and document nodes get the DOM's fixed names. Kinds not listed here, such as
// comments and processing instructions, give an empty string, as an empty handle does.
KEPUnicodeString KEPIDOMNode::GetNodeName() const {
  if (!m_node) return KEPUnicodeString();
  pugi::xml_node n = Node(m_node);
  switch (n.type()) {
    case pugi::node_element:
      return KEPUnicodeString(n.name());
    case pugi::node_document:
      return KEPUnicodeString("#document");
    case pugi::node_pcdata:
      return KEPUnicodeString("#text");
    case pugi::node_cdata:
      return KEPUnicodeString("#cdata-section");
    default:
      return KEPUnicodeString();
  }
}

// 0 stands for both an empty handle and a node kind not mapped here; such nodes still appear in
// child lists, so callers walking a list must expect 0.
int KEPIDOMNode::GetNodeType() const {
  if (!m_node) return 0;
  switch (Node(m_node).type()) {
    case pugi::node_element:
      return KEP_DOM_ELEMENT_NODE;
    case pugi::node_document:
      return KEP_DOM_DOCUMENT_NODE;
    case pugi::node_pcdata:
      return KEP_DOM_TEXT_NODE;
    case pugi::node_cdata:
      return KEP_DOM_CDATA_SECTION_NODE;
    default:
      return 0;
  }
}

// The list is a snapshot of raw node pointers in document order; children added later do not
// appear in it. Siblings are a linked chain, so a first walk counts them to size the array once.
KEPIDOMNodeList_var KEPIDOMNode::GetChildNodes() const {
  KEPIDOMNodeList_var list;
  list.Adopt(new KEPIDOMNodeList(m_doc));
  if (m_node) {
    pugi::xml_node parent = Node(m_node);
    size_t count = 0;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) ++count;
    list->m_items.reserve(count);
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
      list->m_items.push_back(Impl(c));
    }
  }
  return list;
}

KEPIDOMNode_var::KEPIDOMNode_var(KEPIXMLDocumentState* doc, void* node) {
  // An empty handle holds no document, so that it keeps nothing alive.
  if (doc && node) {
    m_value.m_doc = doc;
    m_value.m_node = node;
    Retain(doc);
  }
}

KEPIDOMNode_var::KEPIDOMNode_var(const KEPIDOMNode_var& o) : m_value(o.m_value) {
  Retain(m_value.m_doc);
}

// Retain comes before Drop so that assigning a handle to itself is harmless: a sole reference goes
// 1, 2, 1 and never touches 0. Empty handles pass null to both calls.
KEPIDOMNode_var& KEPIDOMNode_var::operator=(const KEPIDOMNode_var& o) {
  Retain(o.m_value.m_doc);
  Drop(m_value.m_doc);
  m_value = o.m_value;
  return *this;
}

KEPIDOMNode_var::~KEPIDOMNode_var() { Drop(m_value.m_doc); }

// The items are bare pointers into the document, so the list needs its own reference to keep them
// valid.
KEPIDOMNodeList::KEPIDOMNodeList(KEPIXMLDocumentState* doc) : m_doc(doc) { Retain(m_doc); }

KEPIDOMNodeList::~KEPIDOMNodeList() { Drop(m_doc); }

// Indices start at 0: with three items, 0 to 2 give handles, while -1 and 3 give an empty one.
KEPIDOMNode_var KEPIDOMNodeList::Item(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return KEPIDOMNode_var();
  return KEPIDOMNode_var(m_doc, m_items[static_cast<size_t>(index)]);
}

KEPIDOMText_var::KEPIDOMText_var(const KEPIDOMNode_var& node) {
  const int type = node->GetNodeType();
  if (type == KEP_DOM_TEXT_NODE || type == KEP_DOM_CDATA_SECTION_NODE) m_node = node;
}

KEPUnicodeString KEPIDOMText_var::GetData() const {
  if (m_node.IsNull()) return KEPUnicodeString();
  const char* data = Node(m_node->GetImpl()).value();
  // Checked before the bytes are read; a failure looks the same to the caller as empty text.
  if (!TextResident(m_node->GetDocumentState(), data)) return KEPUnicodeString();
  return KEPUnicodeString(data);
}

// Takes over the caller's reference without a Retain; the destructor gives it up.
KEPIDOMDocument::KEPIDOMDocument(KEPIXMLDocumentState* state) : m_state(state) {}

KEPIDOMDocument::~KEPIDOMDocument() { Drop(m_state); }

KEPIDOMNode_var KEPIDOMDocument::GetDocumentNode() const {
  if (!m_state) return KEPIDOMNode_var();
  return KEPIDOMNode_var(m_state, m_state->document.internal_object());
}
