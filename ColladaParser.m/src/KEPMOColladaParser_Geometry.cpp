// Geometry import: the geometries of a document become polyhedral bodies with their vertex
// mappings and texture names, stored in the document's skin container under the geometry id.
// Polygon lists are turned into triangle index text first; CreateMesh builds the body.
#include <charconv>
#include <climits>
#include <cstddef>
#include <new>
#include <optional>

#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

namespace {

// Failure points of the geometry reader.
constexpr int kLineLibrary = 1050;
constexpr int kLineGeometry = 1067;
constexpr int kLineNoMesh = 1075;
constexpr int kLinePositionSource = 1081;
constexpr int kLinePositionArray = 1087;
constexpr int kLinePositionData = 1098;
constexpr int kLineVertexNormalArray = 1108;
constexpr int kLineVertexNormalData = 1114;
constexpr int kLinePrimitiveNormalArray = 1131;
constexpr int kLinePrimitiveNormalData = 1141;
constexpr int kLineTexCoordArray = 1155;
constexpr int kLineTexCoordCount = 1160;
constexpr int kLineTexCoordStride = 1165;
constexpr int kLineTexCoordData = 1173;
constexpr int kLineOffset = 1197;
constexpr int kLineTrianglesNoCount = 1229;
constexpr int kLineTrianglesBadCount = 1233;
constexpr int kLineTrianglesNoP = 1238;
constexpr int kLineTrianglesPText = 1243;
constexpr int kLinePolylistNoCount = 1251;
constexpr int kLinePolylistBadCount = 1256;
constexpr int kLinePolylistNoP = 1262;
constexpr int kLinePolylistNoVcount = 1267;
constexpr int kLineVcountText = 1273;
constexpr int kLineVcountValues = 1279;
constexpr int kLinePolylistPText = 1291;
constexpr int kLinePolylistPValues = 1297;
constexpr int kLineBadVcount = 1344;
// A primitive with triangles but no usable VERTEX input (none, or a negative offset): its
// position indices would stay unwritten.
constexpr int kLineNoVertexInput = 1352;
constexpr int kLinePositionIndices = 1357;
// A position index outside 0 .. P - 1: construction would read outside the positions.
constexpr int kLinePositionIndexRange = 1359;
constexpr int kLineNoNormalData = 1365;
constexpr int kLineNormalIndices = 1370;
constexpr int kLineNormalIndexRange = 1378;
constexpr int kLineNoTexCoordData = 1394;
constexpr int kLineTexCoordIndices = 1399;
constexpr int kLineTexCoordIndexRange = 1407;
constexpr int kLineConstruction = 1424;
constexpr int kLineNoContainer = 1430;

// Corner texture coordinates are kept as (u, v) pairs, whatever the source's stride: the mesh
// takes only the first two values of a corner, and a wide stride must not multiply the storage
// by itself.
constexpr int kCornerTexCoordStride = 2;

// A whole text as one base-10 integer; the empty text reads as 0.
bool ReadWholeInt(const KEPUnicodeString& text, int& value) {
  value = 0;
  if (text.IsEmpty()) return true;
  const char* begin = text.ConvertToChar();
  return KEPMOXMLParserUtils::ConvertInt(begin, begin + text.GetLengthInChar(), value) != 0;
}

// The length of an element's text, which bounds how many numbers it can hold.
size_t NodeTextLength(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node) {
  KEPUnicodeString text;
  xml.GetNodeText(node, text);
  return text.Std().size();
}

// Gives up a layer's reference when the construction leaves, on every way out.
template <class Layer>
class LayerReference {
 public:
  LayerReference() = default;
  ~LayerReference() { Reset(); }
  LayerReference(const LayerReference&) = delete;
  LayerReference& operator=(const LayerReference&) = delete;
  Layer*& Out() { return m_layer; }
  Layer* Get() const { return m_layer; }
  void Reset() {
    if (m_layer) m_layer->Release();
    m_layer = nullptr;
  }

 private:
  Layer* m_layer = nullptr;
};

bool IsProper(int a, int b, int c) { return a != b && b != c && a != c; }

// One vertex per position, in position order; triangles refer to them. False when a host call
// failed.
bool BuildSharedVertices(KEPMemAllocator& allocator, KEPIPolyMesh& mesh, KEPIPolyNormalLayer* normalLayer,
                         int positionCount, int triangleCount, const double* positions,
                         const int* triangleIndices, const double* cornerNormals,
                         const double* vertexNormals) {
  LayerReference<KEPIPolyPositionLayer> positionLayer;
  // Without a position layer the body is made with an empty mesh: no failure.
  if (mesh.GetPositionLayer(positionLayer.Out()) != 0 || !positionLayer.Get()) return true;

  KEPMOScratch<int> table(allocator, positionCount);
  if (!table) return false;
  for (int p = 0; p < positionCount; ++p) {
    int vertex = 0;
    if (mesh.AddVertex(vertex) != 0) return false;
    table[p] = vertex;
    const double* xyz = positions + 3 * static_cast<size_t>(p);
    if (positionLayer.Get()->SetPosition(vertex, xyz[0], xyz[1], xyz[2]) != 0) return false;
    if (vertexNormals && normalLayer) normalLayer->SetNormal(vertex, vertexNormals + 3 * static_cast<size_t>(p));
  }
  positionLayer.Reset();

  for (int t = 0; t < triangleCount; ++t) {
    const int* corners = triangleIndices + 3 * static_cast<size_t>(t);
    const int vertices[3] = {table[corners[0]], table[corners[1]], table[corners[2]]};
    if (!IsProper(vertices[0], vertices[1], vertices[2])) continue;
    int triangle = 0;
    if (mesh.AddTriangle(vertices, triangle) != 0) return false;
    // A shared vertex ends with the corner normal of the last proper triangle that uses it.
    if (normalLayer && !vertexNormals && cornerNormals)
      for (int k = 0; k < 3; ++k)
        normalLayer->SetNormal(vertices[k], cornerNormals + 3 * (3 * static_cast<size_t>(t) + k));
  }
  return true;
}

// Three new vertices per proper triangle, triangle by triangle, corner by corner; the mapping
// lists, per position, the vertices made from it. False when a host call failed.
bool BuildSplitVertices(KEPIPolyMesh& mesh, KEPIPolyNormalLayer* normalLayer,
                        KEPIPolyTexCoordLayer* texCoordLayer, int positionCount, int triangleCount,
                        const double* positions, const int* triangleIndices,
                        const double* cornerNormals, const double* vertexNormals,
                        KEPRawCollint*& vertexMapping, const double* cornerTexCoords,
                        int texCoordStride) {
  // The mapping goes to the caller at once, so it is the caller's also when a host call fails.
  vertexMapping = new (std::nothrow) KEPRawCollint[static_cast<size_t>(positionCount)];
  if (!vertexMapping) return false;

  LayerReference<KEPIPolyPositionLayer> positionLayer;
  if (mesh.GetPositionLayer(positionLayer.Out()) != 0 || !positionLayer.Get()) return true;

  for (int t = 0; t < triangleCount; ++t) {
    const size_t first = 3 * static_cast<size_t>(t);
    const int* corners = triangleIndices + first;
    // Skipped triangles still count in the corner numbering 3t + k.
    if (!IsProper(corners[0], corners[1], corners[2])) continue;
    int vertices[3];
    for (int k = 0; k < 3; ++k) {
      if (mesh.AddVertex(vertices[k]) != 0) return false;
      const double* xyz = positions + 3 * static_cast<size_t>(corners[k]);
      if (positionLayer.Get()->SetPosition(vertices[k], xyz[0], xyz[1], xyz[2]) != 0) return false;
      if (vertexNormals && normalLayer)
        normalLayer->SetNormal(vertices[k], vertexNormals + 3 * static_cast<size_t>(corners[k]));
      vertexMapping[corners[k]].Append(vertices[k]);
    }
    int triangle = 0;
    if (mesh.AddTriangle(vertices, triangle) != 0) return false;
    if (normalLayer && !vertexNormals && cornerNormals)
      for (int k = 0; k < 3; ++k) normalLayer->SetNormal(vertices[k], cornerNormals + 3 * (first + k));
    // A corner of one value (stride 1) has no second coordinate: v is then 0. Without a value
    // per corner (stride below 1) there is nothing to set.
    if (texCoordLayer && cornerTexCoords && texCoordStride >= 1)
      for (int k = 0; k < 3; ++k) {
        const double* values = cornerTexCoords + (first + k) * static_cast<size_t>(texCoordStride);
        texCoordLayer->SetTexCoord(vertices[k], values[0], texCoordStride >= 2 ? values[1] : 0.0);
      }
  }
  return true;
}

}  // namespace

// ---- Library and geometry ---------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_library_geometries(KEPIDOMNode_var node,
                                                                 const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(node, "library_geometries", 0, 0, nullptr);
  if (library.IsNull()) return 1;
  for (int index = 0;; ++index) {
    unsigned char done = 0;
    if (!ProcessNode_geometry(library, index, done, fileId))
      return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineLibrary);
    if (done) break;
  }
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_geometry(KEPIDOMNode_var library, int index,
                                                       unsigned char& done,
                                                       const KEPUnicodeString& fileId) {
  done = 0;
  KEPIDOMNode_var geometry = m_xml.FindNode(library, "geometry", index, 0, nullptr);
  if (geometry.IsNull()) {
    done = 1;
    return 1;
  }
  KEPUnicodeString geometryId;
  m_xml.GetNodeAttribute(geometry, "id", geometryId);  // a missing id is the empty skin id
  if (!ProcessNode_mesh(geometry, fileId, geometryId))
    return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, kLineGeometry);
  return 1;
}

// ---- Mesh -------------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_mesh(KEPIDOMNode_var geometry, const KEPUnicodeString& fileId,
                                                   const KEPUnicodeString& geometryId) {
  KEPMemAllocator& allocator = m_factory->GetAllocator();
  auto fail = [this](int line) { return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, line); };
  // count * perItem doubles from a float_array. The request is checked against the length of
  // the text before anything is allocated; a refused allocation reaches the reader as a null
  // buffer, which it rejects.
  auto readFloats = [this, &allocator](const KEPIDOMNode_var& floatArray, long long count, int perItem,
                                       std::optional<KEPMOScratch<double>>& values) -> bool {
    int n = 0;
    if (!KEPMOCountFits(count, perItem, NodeTextLength(m_xml, floatArray)) ||
        !KEPMOCheckedProduct(count, perItem, n))
      return false;
    values.emplace(allocator, n);
    return ProcessNode_PositionFromFloatData(floatArray, values->Get(), n) != 0;
  };

  KEPIDOMNode_var mesh = m_xml.FindNode(geometry, "mesh", 0, 0, nullptr);
  if (mesh.IsNull()) {
    ReportExpecting(geometry, "mesh");
    return fail(kLineNoMesh);
  }

  // Positions. A count that cannot be read leaves what the reader stored (or 0).
  KEPIDOMNode_var positionSource;
  if (!ProcessNode_FindSource(mesh, "vertices", "POSITION", positionSource, 0)) return fail(kLinePositionSource);
  KEPIDOMNode_var positionArray = m_xml.FindNode(positionSource, "float_array", 0, 0, nullptr);
  if (positionArray.IsNull()) return fail(kLinePositionArray);
  int positionCount = 0;
  GetSourceNodeCount(positionSource, positionCount);
  std::optional<KEPMOScratch<double>> positions;
  if (!readFloats(positionArray, positionCount, 3, positions)) return fail(kLinePositionData);

  // Per-position normals, read with the position count.
  std::optional<KEPMOScratch<double>> vertexNormals;
  KEPIDOMNode_var vertexNormalSource;
  if (ProcessNode_FindSource(mesh, "vertices", "NORMAL", vertexNormalSource, 1)) {
    KEPIDOMNode_var normalArray = m_xml.FindNode(vertexNormalSource, "float_array", 0, 0, nullptr);
    if (normalArray.IsNull()) return fail(kLineVertexNormalArray);
    if (!readFloats(normalArray, positionCount, 3, vertexNormals)) return fail(kLineVertexNormalData);
  }

  // The primitive. A mesh that holds both a triangles and a polylist element is read from its
  // triangles alone: offsets, sources, index text and triangle count then all come from the
  // same element, and the polylist is not looked at.
  KEPIDOMNode_var triangles = m_xml.FindNode(mesh, "triangles", 0, 0, nullptr);
  KEPIDOMNode_var polylist;
  if (triangles.IsNull()) polylist = m_xml.FindNode(mesh, "polylist", 0, 0, nullptr);
  const KEPIDOMNode_var primitive = triangles.IsNull() ? polylist : triangles;
  const char* primitiveName = triangles.IsNull() ? "polylist" : "triangles";

  // Primitive normals. A false look-up only means that there is no such source (also when the
  // look-up wrote a failure point of its own); a NORMAL input without data fails below.
  std::optional<KEPMOScratch<double>> primitiveNormals;
  int normalCount = 0;
  KEPIDOMNode_var primitiveNormalSource;
  if (!primitive.IsNull() && ProcessNode_FindSource(mesh, primitiveName, "NORMAL", primitiveNormalSource, 1)) {
    KEPIDOMNode_var normalArray = m_xml.FindNode(primitiveNormalSource, "float_array", 0, 0, nullptr);
    if (normalArray.IsNull()) return fail(kLinePrimitiveNormalArray);
    GetSourceNodeCount(primitiveNormalSource, normalCount);
    if (!readFloats(normalArray, normalCount, 3, primitiveNormals)) return fail(kLinePrimitiveNormalData);
  }

  // Texture source, only when texture coordinates are generated.
  std::optional<KEPMOScratch<double>> texCoordData;
  int texCoordCount = 0;
  int texCoordStride = 0;
  KEPIDOMNode_var texCoordSource;
  if (m_generateTexCoords && !primitive.IsNull() &&
      ProcessNode_FindSource(mesh, primitiveName, "TEXCOORD", texCoordSource, 1)) {
    KEPIDOMNode_var texCoordArray = m_xml.FindNode(texCoordSource, "float_array", 0, 0, nullptr);
    if (texCoordArray.IsNull()) return fail(kLineTexCoordArray);
    if (!GetSourceNodeCount(texCoordSource, texCoordCount)) return fail(kLineTexCoordCount);
    if (!GetSourceNodeStride(texCoordSource, texCoordStride) || texCoordStride < 1)
      return fail(kLineTexCoordStride);
    if (!readFloats(texCoordArray, texCoordCount, texCoordStride, texCoordData)) return fail(kLineTexCoordData);
  }

  // Offsets of the primitive's inputs; the index stride is the largest offset + 1.
  int vertexOffset = -1;
  int normalOffset = -1;
  int texCoordOffset = -1;
  int largestOffset = -1;
  for (int position = -1;;) {
    KEPIDOMNode_var input = m_xml.FindNode(primitive, "input", 0, position + 1, &position);
    if (input.IsNull()) break;
    KEPUnicodeString offsetText;
    m_xml.GetNodeAttribute(input, "offset", offsetText);
    int offset = 0;
    // The largest int is refused too: the stride (offset + 1) must be an int.
    if (offsetText.IsEmpty() || !ReadWholeInt(offsetText, offset) || offset == INT_MAX)
      return fail(kLineOffset);
    KEPUnicodeString semantic;
    m_xml.GetNodeAttribute(input, "semantic", semantic);
    if (semantic == "VERTEX") vertexOffset = offset;
    else if (semantic == "NORMAL") normalOffset = offset;
    else if (semantic == "TEXCOORD") texCoordOffset = offset;
    if (offset > largestOffset) largestOffset = offset;
  }
  const int stride = largestOffset + 1;

  // The triangle index text and the triangle count T.
  KEPUnicodeString indexText;
  int triangleCount = 0;
  if (!triangles.IsNull()) {
    KEPUnicodeString countText;
    if (!m_xml.GetNodeAttribute(triangles, "count", countText)) return fail(kLineTrianglesNoCount);
    if (!ReadWholeInt(countText, triangleCount)) return fail(kLineTrianglesBadCount);
    KEPIDOMNode_var p = m_xml.FindNode(triangles, "p", 0, 0, nullptr);
    if (p.IsNull()) return fail(kLineTrianglesNoP);
    if (!m_xml.GetNodeText(p, indexText)) return fail(kLineTrianglesPText);
  } else if (!polylist.IsNull()) {
    if (!ProcessNode_polylist(polylist, stride, indexText, triangleCount)) return 0;
  }

  // Position indices. Without a usable VERTEX input they would stay unwritten; an index outside
  // the positions would make construction read past them. Both are refused here.
  if (triangleCount > 0 && (vertexOffset < 0 || vertexOffset >= stride)) return fail(kLineNoVertexInput);
  if (!KEPMOCountFits(triangleCount, 3LL * stride, indexText.Std().size())) return fail(kLinePositionIndices);
  const int cornerCount = 3 * triangleCount;  // checked just above
  KEPMOScratch<int> positionIndices(allocator, cornerCount);
  if (!ProcessNode_IntegersFromNode(indexText, positionIndices.Get(), cornerCount, vertexOffset, stride))
    return fail(kLinePositionIndices);
  for (int j = 0; j < cornerCount; ++j)
    if (positionIndices[j] < 0 || positionIndices[j] >= positionCount) return fail(kLinePositionIndexRange);

  // Corner normals.
  std::optional<KEPMOScratch<double>> cornerNormals;
  if (normalOffset >= 0) {
    if (!primitiveNormals) return fail(kLineNoNormalData);
    int normalValues = 0;
    if (!KEPMOCheckedProduct(triangleCount, 9, normalValues)) return fail(kLineNormalIndices);
    KEPMOScratch<int> normalIndices(allocator, cornerCount);
    if (!ProcessNode_IntegersFromNode(indexText, normalIndices.Get(), cornerCount, normalOffset, stride))
      return fail(kLineNormalIndices);
    cornerNormals.emplace(allocator, normalValues);
    if (!*cornerNormals) return fail(kLineNormalIndices);  // the allocator refused
    const double* data = primitiveNormals->Get();
    double* out = cornerNormals->Get();
    for (int j = 0; j < cornerCount; ++j) {
      const int i = normalIndices[j];
      if (i < 0 || i >= normalCount) return fail(kLineNormalIndexRange);
      for (int c = 0; c < 3; ++c) out[3 * static_cast<size_t>(j) + c] = data[3 * static_cast<size_t>(i) + c];
    }
    normalIndices.Reset();
    primitiveNormals.reset();
  }

  // Corner texture coordinates, as (u, v) per corner. A source of stride 1 has no v: it is 0.
  std::optional<KEPMOScratch<double>> cornerTexCoords;
  if (m_generateTexCoords && texCoordOffset >= 0) {
    if (!texCoordData) return fail(kLineNoTexCoordData);
    int texValues = 0;
    if (!KEPMOCheckedProduct(cornerCount, kCornerTexCoordStride, texValues)) return fail(kLineTexCoordIndices);
    KEPMOScratch<int> texIndices(allocator, cornerCount);
    if (!ProcessNode_IntegersFromNode(indexText, texIndices.Get(), cornerCount, texCoordOffset, stride))
      return fail(kLineTexCoordIndices);
    cornerTexCoords.emplace(allocator, texValues);
    if (!*cornerTexCoords) return fail(kLineTexCoordIndices);  // the allocator refused
    const double* data = texCoordData->Get();
    double* out = cornerTexCoords->Get();
    const size_t sourceStride = static_cast<size_t>(texCoordStride);
    for (int j = 0; j < cornerCount; ++j) {
      const int i = texIndices[j];
      if (i < 0 || i >= texCoordCount) return fail(kLineTexCoordIndexRange);
      const double* values = data + static_cast<size_t>(i) * sourceStride;
      out[2 * static_cast<size_t>(j)] = values[0];
      out[2 * static_cast<size_t>(j) + 1] = sourceStride >= 2 ? values[1] : 0.0;
    }
    texIndices.Reset();
    texCoordData.reset();
  }

  // Construction.
  KEPRawCollint* vertexMapping = nullptr;
  KEPPolyBody* body = CreateMesh(positionCount, triangleCount, positions->Get(), positionIndices.Get(),
                                 cornerNormals ? cornerNormals->Get() : nullptr,
                                 vertexNormals ? vertexNormals->Get() : nullptr, m_generateTexCoords,
                                 vertexMapping, cornerTexCoords ? cornerTexCoords->Get() : nullptr,
                                 cornerTexCoords ? kCornerTexCoordStride : texCoordStride);
  if (!body) {
    delete[] vertexMapping;  // made before a host call failed: still ours
    return fail(kLineConstruction);
  }

  // Storing: the container takes over the body and the mapping.
  KEPMOColladaParserSkin* skin = GetOrCreateParserSkin(fileId);
  if (!skin) {
    body->Release();
    delete[] vertexMapping;
    return fail(kLineNoContainer);
  }
  skin->SetMesh(geometryId, body);
  skin->SetVertexMapping(geometryId, vertexMapping);

  // The texture name, from an extra of the mesh only.
  KEPIDOMNode_var texture = Find_technique(mesh, "Velmora", "texture");
  if (!texture.IsNull()) {
    KEPUnicodeString name;
    m_xml.GetNodeText(texture, name);  // an unreadable text stores the empty name
    skin->SetTexture(geometryId, name);
  }
  return 1;
}

// ---- Polygon lists ----------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_polylist(KEPIDOMNode_var polylist, int stride,
                                                       KEPUnicodeString& text, int& triangleCount) {
  KEPMemAllocator& allocator = m_factory->GetAllocator();
  auto fail = [this](int line) { return m_xml.ReturnError(KEPMO_PARSER_SOURCE_PATH, line); };

  KEPUnicodeString countText;
  if (!m_xml.GetNodeAttribute(polylist, "count", countText)) return fail(kLinePolylistNoCount);
  int polygonCount = 0;
  if (!ReadWholeInt(countText, polygonCount)) return fail(kLinePolylistBadCount);
  KEPIDOMNode_var p = m_xml.FindNode(polylist, "p", 0, 0, nullptr);
  if (p.IsNull()) return fail(kLinePolylistNoP);
  KEPIDOMNode_var vcount = m_xml.FindNode(polylist, "vcount", 0, 0, nullptr);
  if (vcount.IsNull()) return fail(kLinePolylistNoVcount);

  KEPUnicodeString vcountText;
  if (!m_xml.GetNodeText(vcount, vcountText)) return fail(kLineVcountText);
  // One integer per polygon: a count the text cannot hold (or a negative one) is refused before
  // anything is allocated.
  if (!KEPMOCountFits(polygonCount, 1, vcountText.Std().size())) return fail(kLineVcountValues);
  KEPMOScratch<int> vcounts(allocator, polygonCount);
  if (!ProcessNode_IntegersFromNode(vcountText, vcounts.Get(), polygonCount, 0, 1)) return fail(kLineVcountValues);

  // V, the corner total. A negative vcount would make V smaller than the corners that the
  // polygons before it read, so it is refused here, before p is read.
  long long cornerTotal = 0;
  for (int i = 0; i < polygonCount; ++i) {
    if (vcounts[i] < 0) return fail(kLineBadVcount);
    cornerTotal += vcounts[i];
  }

  KEPUnicodeString pText;
  if (!m_xml.GetNodeText(p, pText)) return fail(kLinePolylistPText);
  int indexCount = 0;
  if (!KEPMOCountFits(cornerTotal, stride, pText.Std().size()) ||
      !KEPMOCheckedProduct(cornerTotal, stride, indexCount))
    return fail(kLinePolylistPValues);
  KEPMOScratch<int> indices(allocator, indexCount);
  if (!ProcessNode_IntegersFromNode(pText, indices.Get(), indexCount, 0, 1)) return fail(kLinePolylistPValues);
  pText.Clear();

  triangleCount = 0;
  text.Clear();
  // A quadrilateral's six groups take about one and a half times the room of its four.
  text.Reserve(static_cast<size_t>(indexCount) * 3 + static_cast<size_t>(polygonCount));
  long long triangles = 0;
  int corner = 0;  // below V, and V * stride is an int when stride >= 1
  for (int i = 0; i < polygonCount; ++i) {
    if (i > 0) text += " ";
    const int corners = vcounts[i];
    if (corners - 2 > 0) triangles += corners - 2;
    if (corners == 3) {
      AppendPrimitiveText(text, indices.Get(), corner, stride);
      text += " ";
      AppendPrimitiveText(text, indices.Get(), corner + 1, stride);
      text += " ";
      AppendPrimitiveText(text, indices.Get(), corner + 2, stride);
    } else if (corners == 4) {
      // Split along the diagonal from the second to the fourth corner; both triangles keep the
      // polygon's winding.
      const int order[6] = {0, 1, 3, 3, 1, 2};
      for (int k = 0; k < 6; ++k) {
        if (k > 0) text += " ";
        AppendPrimitiveText(text, indices.Get(), corner + order[k], stride);
      }
    } else {
      return fail(kLineBadVcount);
    }
    // With no index groups (stride 0) nothing is read, so the corner number need not advance.
    if (stride >= 1) corner += corners;
  }
  // At most two triangles per polygon and polygonCount is an int; the mesh step checks 3T.
  triangleCount = triangles > INT_MAX ? INT_MAX : static_cast<int>(triangles);
  return 1;
}

void KEPMOColladaParser::AppendPrimitiveText(KEPUnicodeString& text, int* indices, int corner, int stride) {
  if (stride < 1) return;
  // Decimal as "%d" gives it, written straight into the text.
  std::string& out = text.Std();
  const int* group = indices + static_cast<size_t>(corner) * static_cast<size_t>(stride);
  char digits[16];
  for (int k = 0; k < stride; ++k) {
    if (k > 0) out += ' ';
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, group[k]);
    out.append(digits, static_cast<size_t>(r.ptr - digits));
  }
}

// ---- Construction -----------------------------------------------------------------------

KEPPolyBody* KEPMOColladaParser::CreateMesh(int positionCount, int triangleCount, double* const positions,
                                            int* const triangleIndices, double* const cornerNormals,
                                            double* const vertexNormals, unsigned char generateTexCoords,
                                            KEPRawCollint*& vertexMapping, double* const cornerTexCoords,
                                            int texCoordStride) {
  if (positionCount <= 0 || triangleCount <= 0 || !positions || !triangleIndices) return nullptr;
  // Every corner must name a position; the reader refuses other indices with a failure line of
  // its own, and a direct caller gets null here before any host call.
  if (triangleCount > INT_MAX / 3) return nullptr;
  const int cornerCount = 3 * triangleCount;
  for (int j = 0; j < cornerCount; ++j)
    if (triangleIndices[j] < 0 || triangleIndices[j] >= positionCount) return nullptr;

  KEPIPolyFactory* factory = KEPPolyFactoryRetriever::GetPolyFactory();
  if (!factory) return nullptr;
  const bool normals = cornerNormals || vertexNormals;
  if (normals) factory->EnableNormals(true);
  KEPIPolyMesh* mesh = factory->CreatePolyMesh();
  if (!mesh) return nullptr;

  bool built = false;
  {
    // Declared in this order so that the texture-coordinate layer goes first, then the normal
    // layer, on every way out.
    LayerReference<KEPIPolyNormalLayer> normalLayer;
    LayerReference<KEPIPolyTexCoordLayer> texCoordLayer;
    if (normals) mesh->GetNormalLayer(normalLayer.Out());
    if (cornerTexCoords) mesh->GetTexCoordLayer(texCoordLayer.Out());
    if (generateTexCoords)
      built = BuildSplitVertices(*mesh, normalLayer.Get(), texCoordLayer.Get(), positionCount, triangleCount,
                                 positions, triangleIndices, cornerNormals, vertexNormals, vertexMapping,
                                 cornerTexCoords, texCoordStride);
    else
      built = BuildSharedVertices(m_factory->GetAllocator(), *mesh, normalLayer.Get(), positionCount,
                                  triangleCount, positions, triangleIndices, cornerNormals, vertexNormals);
  }
  if (!built) {
    mesh->Release();
    return nullptr;
  }

  KEPPolyBody* body = new KEPPolyBody();
  body->MakeFace(mesh);  // the face keeps the mesh alive
  mesh->Release();
  return body;
}
