/*
 * Loads a COLLADA document and derives from it what tests can expect of an import: the joint list,
 * the key matrices per joint and the split-vertex mesh. Child, Attr and Text reach the DOM through
 * m_utils, and the other lookups build on them. Source follows an input's reference to its source
 * element, and Numbers turns that element's float_array into doubles. Joints, Animations and
 * SplitMesh start from a loaded Document and keep nothing between calls.
 */
#include "DocumentModel.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "TestSupport.h"

namespace kepmo_test {

// EXPECT reports a failed load without ending the test, so the constructor finishes and collada
// stays null.
Document::Document(const std::string& path) : m_document(LoadDocument(path)) {
  if (!m_document.IsNull()) collada = Child(m_document, "COLLADA");
  EXPECT_FALSE(collada.IsNull()) << "cannot read " << path;
}

KEPIDOMNode_var Document::Child(const KEPIDOMNode_var& node, const char* name, int index) {
  return m_utils.FindNode(node, name, index, 0, nullptr);
}

// Asks for index 0, 1, 2 and so on until Child gives null, so no count is needed and an absent
// name gives an empty list.
std::vector<KEPIDOMNode_var> Document::Children(const KEPIDOMNode_var& node, const char* name) {
  std::vector<KEPIDOMNode_var> all;
  for (int i = 0;; ++i) {
    KEPIDOMNode_var c = Child(node, name, i);
    if (c.IsNull()) return all;
    all.push_back(c);
  }
}

std::string Document::Attr(const KEPIDOMNode_var& node, const char* name) {
  KEPUnicodeString text;
  m_utils.GetNodeAttribute(node, name, text);
  return text.Std();
}

std::string Document::Text(const KEPIDOMNode_var& node) {
  KEPUnicodeString text;
  m_utils.GetNodeText(node, text);
  return text.Std();
}

// A list that does not parse fails the test, but the values gathered in list are still returned.
std::vector<double> Document::Numbers(const KEPIDOMNode_var& node) {
  KEPRawColldouble list;
  EXPECT_TRUE(KEPMOXMLParserUtils::ParseDoubleList(Text(node).c_str(), list));
  return std::vector<double>(list.Data(), list.Data() + list.Size());
}

// A double holds every 32-bit int exactly, so going through Numbers loses nothing; a fraction
// would be cut off.
std::vector<int> Document::Ints(const KEPIDOMNode_var& node) {
  std::vector<int> out;
  for (double d : Numbers(node)) out.push_back(static_cast<int>(d));
  return out;
}

std::vector<std::string> Document::Tokens(const KEPIDOMNode_var& node) {
  KEPListValKEPUnicodeString list;
  KEPMOXMLParserUtils::Tokenize(Text(node).c_str(), ' ', list);
  std::vector<std::string> out;
  // This list type counts from 1, so Size() itself is a valid index.
  for (int i = 1; i <= list.Size(); ++i) out.push_back(list[i].Std());
  return out;
}

// Finds the input with this semantic in parent's container, drops the '#' of its reference, so
// "#pos" becomes "pos", and looks for that id among parent's own source children. If an id is
// repeated, the last one wins; without a match the result is null.
KEPIDOMNode_var Document::Source(const KEPIDOMNode_var& parent, const char* container, const char* semantic) {
  KEPIDOMNode_var input = Input(Child(parent, container), semantic);
  std::string ref = Attr(input, "source");
  if (!ref.empty() && ref[0] == '#') ref.erase(0, 1);
  KEPIDOMNode_var found;
  for (const KEPIDOMNode_var& s : Children(parent, "source"))
    if (Attr(s, "id") == ref) found = s;
  return found;
}

KEPIDOMNode_var Document::Input(const KEPIDOMNode_var& container, const char* semantic) {
  for (const KEPIDOMNode_var& in : Children(container, "input"))
    if (Attr(in, "semantic") == semantic) return in;
  return KEPIDOMNode_var();
}

int Document::AccessorInt(const KEPIDOMNode_var& source, const char* attribute) {
  return std::atoi(Attr(Child(Child(source, "technique_common"), "accessor"), attribute).c_str());
}

// The joints of the first JOINT root of the first scene that has one, in the order the import
// numbers them: parents first, children in document order.
std::vector<DocJoint> Joints(Document& doc) {
  std::vector<DocJoint> joints;
  // The lambda calls itself, which needs a named type; with auto it could not refer to itself.
  std::function<void(const KEPIDOMNode_var&, int)> visit = [&](const KEPIDOMNode_var& node, int parent) {
    Matrix m = kIdentityMatrix;
    // Several matrix elements are multiplied in document order; a node without one keeps the
    // identity.
    for (const KEPIDOMNode_var& matrix : doc.Children(node, "matrix")) m = Product(m, doc.Numbers(matrix));
    // The joint is added before its children are visited, so its index is known to them and a
    // parent's index is smaller than its children's.
    joints.push_back(DocJoint{doc.Attr(node, "id"), doc.Attr(node, "sid"), parent, Rigid(m)});
    const int self = static_cast<int>(joints.size()) - 1;
    for (const KEPIDOMNode_var& child : doc.Children(node, "node")) {
      // A plain NODE counts as a joint only if it has child nodes itself. A leaf NODE, such as one
      // that just places a mesh, is skipped, and so are other types with all that is below them.
      const std::string type = doc.Attr(child, "type");
      if (type == "JOINT" || (type == "NODE" && !doc.Child(child, "node").IsNull())) visit(child, self);
    }
  };
  for (const KEPIDOMNode_var& scene : doc.Children(doc.Child(doc.collada, "library_visual_scenes"), "visual_scene"))
    for (const KEPIDOMNode_var& root : doc.Children(scene, "node"))
      if (doc.Attr(root, "type") == "JOINT") {
        visit(root, -1);
        return joints;
      }
  return joints;
}

// Per animated joint id, its key matrices (the last animation of a joint wins).
std::map<std::string, std::vector<Matrix>> Animations(Document& doc) {
  std::map<std::string, std::vector<Matrix>> keys;
  for (const KEPIDOMNode_var& animation : doc.Children(doc.Child(doc.collada, "library_animations"), "animation")) {
    const std::string target = doc.Attr(doc.Child(animation, "channel"), "target");
    const std::vector<double> numbers = doc.Numbers(doc.Child(doc.Source(animation, "sampler", "OUTPUT"), "float_array"));
    std::vector<Matrix> matrices;
    // Takes whole groups of sixteen and ignores a remainder: 40 numbers give two matrices.
    for (size_t k = 0; k + 16 <= numbers.size(); k += 16)
      matrices.push_back(Rigid(Matrix(numbers.begin() + static_cast<long>(k), numbers.begin() + static_cast<long>(k) + 16)));
    // The joint id is the part before the '/': "Hips/matrix" gives "Hips". Without a '/', find
    // gives npos and the whole target is the key.
    keys[target.substr(0, target.find('/'))] = matrices;
  }
  return keys;
}

// The split-vertex mesh of a geometry: a vertex per corner of every proper triangle, in order.
ExpectedMesh SplitMesh(Document& doc, const KEPIDOMNode_var& geometry) {
  ExpectedMesh out;
  KEPIDOMNode_var mesh = doc.Child(geometry, "mesh");
  const std::vector<double> positions = doc.Numbers(doc.Child(doc.Source(mesh, "vertices", "POSITION"), "float_array"));
  const KEPIDOMNode_var vertexNormalSource = doc.Source(mesh, "vertices", "NORMAL");
  const std::vector<double> vertexNormals =
      vertexNormalSource.IsNull() ? std::vector<double>() : doc.Numbers(doc.Child(vertexNormalSource, "float_array"));
  const bool isTriangles = !doc.Child(mesh, "triangles").IsNull();
  const char* kind = isTriangles ? "triangles" : "polylist";
  KEPIDOMNode_var primitive = doc.Child(mesh, kind);
  int vertexOffset = -1, normalOffset = -1, texOffset = -1, stride = 0;
  for (const KEPIDOMNode_var& input : doc.Children(primitive, "input")) {
    const int offset = std::atoi(doc.Attr(input, "offset").c_str());
    const std::string semantic = doc.Attr(input, "semantic");
    if (semantic == "VERTEX") vertexOffset = offset;
    if (semantic == "NORMAL") normalOffset = offset;
    if (semantic == "TEXCOORD") texOffset = offset;
    // The stride is the highest offset plus one, not the number of inputs, because inputs can
    // share an offset: offsets 0, 1 and 1 give 2.
    stride = std::max(stride, offset + 1);
  }
  const std::vector<int> p = doc.Ints(doc.Child(primitive, "p"));
  std::vector<int> corners;  // index groups of the triangle corners, in order
  if (isTriangles) {
    for (int c = 0; c < static_cast<int>(p.size()) / stride; ++c) corners.push_back(c);
  } else {
    int c = 0;
    for (int n : doc.Ints(doc.Child(primitive, "vcount"))) {
      if (n == 3) corners.insert(corners.end(), {c, c + 1, c + 2});
      // A quad is cut along the diagonal between its second and fourth corners. Other polygons
      // give no triangle, but c still steps over them: vcount 3 5 4 gives 0 1 2, nothing for
      // corners 3 to 7, then 8 9 11 and 11 9 10.
      if (n == 4) corners.insert(corners.end(), {c, c + 1, c + 3, c + 3, c + 1, c + 2});
      c += n;
    }
  }
  const KEPIDOMNode_var normalSource = doc.Source(mesh, kind, "NORMAL");
  const std::vector<double> normals =
      normalSource.IsNull() ? std::vector<double>() : doc.Numbers(doc.Child(normalSource, "float_array"));
  const KEPIDOMNode_var texSource = doc.Source(mesh, kind, "TEXCOORD");
  const std::vector<double> uv = texSource.IsNull() ? std::vector<double>() : doc.Numbers(doc.Child(texSource, "float_array"));
  const int texStride = texSource.IsNull() ? 0 : doc.AccessorInt(texSource, "stride");

  // One list per original position; a position that no kept triangle uses keeps an empty list.
  out.mapping.resize(positions.size() / 3);
  // p holds one group of stride indices per corner: corner 4 with stride 3 and offset 1 reads
  // p[13].
  auto group = [&](int corner, int offset) { return p[static_cast<size_t>(corner * stride + offset)]; };
  for (size_t t = 0; t + 3 <= corners.size(); t += 3) {
    int pos[3];
    for (int k = 0; k < 3; ++k) pos[k] = group(corners[t + static_cast<size_t>(k)], vertexOffset);
    // Triangles that repeat a position index are dropped before a vertex is added, so numbering
    // has no gaps. Only indices are compared; different indices with equal coordinates stay.
    if (pos[0] == pos[1] || pos[1] == pos[2] || pos[0] == pos[2]) continue;
    std::vector<int> face;
    for (int k = 0; k < 3; ++k) {
      const int corner = corners[t + static_cast<size_t>(k)];
      const size_t pi = static_cast<size_t>(pos[k]);
      out.positions.push_back({positions[3 * pi], positions[3 * pi + 1], positions[3 * pi + 2]});
      // Normals given in the vertices element take precedence and follow the position index;
      // otherwise each corner uses its own normal index.
      if (!vertexNormals.empty()) {
        out.normals.push_back({vertexNormals[3 * pi], vertexNormals[3 * pi + 1], vertexNormals[3 * pi + 2]});
      } else if (normalOffset >= 0) {
        const size_t ni = static_cast<size_t>(group(corner, normalOffset));
        out.normals.push_back({normals[3 * ni], normals[3 * ni + 1], normals[3 * ni + 2]});
      } else {
        // An empty entry keeps normals as long as positions, so one index serves both; texcoords
        // does the same below.
        out.normals.emplace_back();
      }
      if (texOffset >= 0) {
        // The accessor's stride may exceed 2, and only the first two values are used: index 4 with
        // stride 3 reads uv[12] and uv[13].
        const size_t ti = static_cast<size_t>(group(corner, texOffset) * texStride);
        out.texcoords.push_back({uv[ti], uv[ti + 1]});
      } else {
        out.texcoords.emplace_back();
      }
      // Taken after the push, so vertices count from 1. Triangles 0 1 2 and 0 2 3 become faces 1 2
      // 3 and 4 5 6, and mapping[0] holds 1 and 4.
      const int vertex = static_cast<int>(out.positions.size());
      face.push_back(vertex);
      out.mapping[pi].push_back(vertex);
    }
    out.faces.push_back(face);
  }
  return out;
}

}  // namespace kepmo_test
