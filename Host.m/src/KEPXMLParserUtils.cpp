// The node utilities of KEPMOXMLParserUtils: the child with an attribute of a value, attribute
// values, a node's text (joined, or viewed in place), and the failure output. FindNode is in
// KEPXMLFindNode.cpp, the conversions in KEPXMLConversion.cpp.
#include <cstdio>
#include <cstring>
#include <string>

#include "KEPXMLDocumentState.h"
#include "KEPXMLLayer.h"

using kep_host::HasChildren;
using kep_host::Impl;
using kep_host::IsElementNamed;
using kep_host::IsText;
using kep_host::Node;
using kep_host::TextResident;

unsigned char KEPMOXMLParserUtils::FindChildWithAttribute(const KEPIDOMNode_var& node,
                                                          const char* child, const char* attribute,
                                                          const char* value, KEPIDOMNode_var& out) {
  // `out` may be the very handle passed as `node`: it is written only at the end.
  pugi::xml_node found;
  if (!node.IsNull() && child && attribute && value) {
    for (pugi::xml_node c = Node(node->GetImpl()).first_child(); c && !found;
         c = c.next_sibling()) {
      if (!IsElementNamed(c, child)) continue;
      pugi::xml_attribute a = c.attribute(attribute);
      if (a && std::strcmp(a.value(), value) == 0) found = c;
    }
  }
  out = found ? KEPIDOMNode_var(node->GetDocumentState(), Impl(found)) : KEPIDOMNode_var();
  return found ? 1 : 0;
}

unsigned char KEPMOXMLParserUtils::GetNodeAttribute(const KEPIDOMNode_var& node, const char* name,
                                                    KEPUnicodeString& text) {
  text.Clear();
  if (node.IsNull() || !name) return 0;
  pugi::xml_attribute a = Node(node->GetImpl()).attribute(name);
  if (!a) return 0;
  text.Std().assign(a.value());
  return 1;
}

unsigned char KEPMOXMLParserUtils::GetNodeIntAttribute(const KEPIDOMNode_var& node,
                                                       const char* name, int& value) {
  if (node.IsNull() || !name) return 0;
  pugi::xml_attribute a = Node(node->GetImpl()).attribute(name);
  if (!a) return 0;
  const char* text = a.value();
  return ConvertInt(text, text + std::strlen(text), value);
}

unsigned char KEPMOXMLParserUtils::GetNodeText(const KEPIDOMNode_var& node,
                                               KEPUnicodeString& text) {
  std::string& out = text.Std();
  out.clear();
  if (node.IsNull()) return 0;
  pugi::xml_node n = Node(node->GetImpl());
  // A text node's own text is its data (as the DOM's text content).
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  if (IsText(n.type())) {
    if (!TextResident(doc, n.value())) return 0;
    out.assign(n.value());
    return 1;
  }
  if (!HasChildren(n.type())) return 0;
  // Bulk arrays are one text child of hundreds of megabytes: size the result once.
  size_t total = 0;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (!IsText(c.type())) continue;
    if (!TextResident(doc, c.value())) return 0;
    total += std::strlen(c.value());
  }
  out.reserve(total);
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (IsText(c.type())) out.append(c.value());
  }
  return 1;
}

unsigned char KEPMOXMLParserUtils::GetNodeTextView(const KEPIDOMNode_var& node, const char*& text,
                                                   size_t& length) {
  text = "";
  length = 0;
  if (node.IsNull()) return 0;
  pugi::xml_node n = Node(node->GetImpl());
  pugi::xml_node piece;
  if (IsText(n.type())) {
    piece = n;
  } else if (HasChildren(n.type())) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (!IsText(c.type())) continue;
      if (piece) return 0;  // a second piece: only a copy can join them
      piece = c;
    }
    if (!piece) return 1;
  } else {
    return 0;
  }
  const char* value = piece.value();
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  if (!TextResident(doc, value)) return 0;
  text = value;
  length = std::strlen(value);
  // The view of a bulk text lets the pages of the one viewed before go.
  kep_host::ViewBulkText(doc, value, length);
  return 1;
}

void KEPMOXMLParserUtils::ReportError(const KEPUnicodeString& message) {
  if (!m_errorOut) return;
  std::fwrite(message.ConvertToChar(), 1, static_cast<size_t>(message.GetLengthInChar()),
              m_errorOut);
  std::fputc('\n', m_errorOut);
}

unsigned char KEPMOXMLParserUtils::ReturnError(const char* sourcePath, int line) {
  if (m_errorOut) std::fprintf(m_errorOut, "%s:%d\n", sourcePath ? sourcePath : "", line);
  return 0;
}
