// What a COLLADA document holds, read independently of the import (through the host XML layer
// and plain arithmetic), to compare what the tool reports with: the joint hierarchy and rest
// placements, the key matrices of each animated joint, and the split-vertex mesh of a geometry.
#ifndef KEPMO_DOCUMENT_MODEL_H
#define KEPMO_DOCUMENT_MODEL_H

#include <map>
#include <string>
#include <vector>

#include "KEPXMLLayer.h"
#include "RigidMatrix.h"

namespace kepmo_test {

// A document's DOM through the host XML layer; a document that cannot be read fails the test
// and leaves collada empty.
class Document {
 public:
  explicit Document(const std::string& path);

  KEPIDOMNode_var Child(const KEPIDOMNode_var& node, const char* name, int index = 0);
  std::vector<KEPIDOMNode_var> Children(const KEPIDOMNode_var& node, const char* name);
  std::string Attr(const KEPIDOMNode_var& node, const char* name);
  std::string Text(const KEPIDOMNode_var& node);
  std::vector<double> Numbers(const KEPIDOMNode_var& node);
  std::vector<int> Ints(const KEPIDOMNode_var& node);
  std::vector<std::string> Tokens(const KEPIDOMNode_var& node);
  // The source that the input of `semantic` in `container` (a child of parent) names.
  KEPIDOMNode_var Source(const KEPIDOMNode_var& parent, const char* container, const char* semantic);
  KEPIDOMNode_var Input(const KEPIDOMNode_var& container, const char* semantic);
  int AccessorInt(const KEPIDOMNode_var& source, const char* attribute);

  KEPIDOMNode_var collada;

 private:
  KEPIDOMDocument_var m_document;
  KEPMOXMLParserUtils m_utils;
};

struct DocJoint {
  std::string id;
  std::string sid;
  int parent;
  Matrix rest;
};

// The joints of the first JOINT root of the first scene that has one, in the order the import
// numbers them: parents first, children in document order.
std::vector<DocJoint> Joints(Document& doc);

// Per animated joint id, its key matrices (the last animation of a joint wins).
std::map<std::string, std::vector<Matrix>> Animations(Document& doc);

struct ExpectedMesh {
  std::vector<std::vector<double>> positions;  // per mesh vertex
  std::vector<std::vector<double>> normals;    // empty where none
  std::vector<std::vector<double>> texcoords;  // empty where none
  std::vector<std::vector<int>> faces;
  std::vector<std::vector<int>> mapping;  // per COLLADA position
};

// The split-vertex mesh of a geometry: a vertex per corner of every proper triangle, in order.
ExpectedMesh SplitMesh(Document& doc, const KEPIDOMNode_var& geometry);

}  // namespace kepmo_test

#endif
