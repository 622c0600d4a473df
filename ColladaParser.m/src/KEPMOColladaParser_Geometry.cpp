// Geometry import: the geometries of a document become polyhedral bodies with their vertex
// mappings and texture names, stored in the document's skin container under the geometry id.
// A polygon list is read as integers and split into triangles corner by corner (its triangle
// index text, ProcessNode_polylist, is not written on the way); BuildBody makes the body, as
// CreateMesh does for a direct caller.
#include <charconv>
#include <climits>
#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

using namespace kepmo::detail;

namespace {

// Each corner takes two texture values (u, v), whatever the source's stride: the mesh keeps
// only the first two. Their number, two per corner, must be an int.
constexpr int kCornerTexCoordStride = 2;

// A whole text as one base-10 integer; the empty text reads as 0.
bool ConvertIntText(const KEPUnicodeString& text, int& value) {
  value = 0;
  if (text.IsEmpty()) return true;
  const char* begin = text.ConvertToChar();
  return KEPMOXMLParserUtils::ConvertInt(begin, begin + text.GetLengthInChar(), value) != 0;
}

bool IsProper(int a, int b, int c) { return a != b && b != c && a != c; }

// Whether each of the first `count` indices lies in 0 .. limit - 1.
bool AllWithin(const int* indices, int count, int limit) {
  for (int j = 0; j < count; ++j)
    if (indices[j] < 0 || indices[j] >= limit) return false;
  return true;
}

// One vertex per position, in position order; triangles refer to them. False when a host call
// failed.
bool BuildSharedVertices(KEPMemAllocator& allocator, KEPIPolyMesh& mesh, KEPIPolyNormalLayer* normalLayer,
                         int positionCount, int triangleCount, const double* positions,
                         const int* triangleIndices, const CornerValues& cornerNormals,
                         const double* vertexNormals) {
  LayerReference<KEPIPolyPositionLayer> positionLayer;
  // Without a position layer the body is made with an empty mesh: no failure.
  if (mesh.GetPositionLayer(positionLayer.Out()) != 0 || !positionLayer.Get()) return true;

  Scratch<int> table(allocator, positionCount);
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
      for (int k = 0; k < 3; ++k) normalLayer->SetNormal(vertices[k], cornerNormals.At(3 * static_cast<size_t>(t) + k));
  }
  return true;
}

// Three new vertices per proper triangle, triangle by triangle, corner by corner; the mapping
// lists, per position, the vertices made from it. False when a host call failed.
bool BuildSplitVertices(KEPMemAllocator& allocator, KEPIPolyMesh& mesh, KEPIPolyNormalLayer* normalLayer,
                        KEPIPolyTexCoordLayer* texCoordLayer, int positionCount, int triangleCount,
                        const double* positions, const int* triangleIndices, const CornerValues& cornerNormals,
                        const double* vertexNormals, KEPRawCollint*& vertexMapping,
                        const CornerValues& cornerTexCoords) {
  // The mapping goes to the caller at once, so it is the caller's also when a host call fails.
  vertexMapping = new (std::nothrow) KEPRawCollint[static_cast<size_t>(positionCount)];
  if (!vertexMapping) return false;

  LayerReference<KEPIPolyPositionLayer> positionLayer;
  if (mesh.GetPositionLayer(positionLayer.Out()) != 0 || !positionLayer.Get()) return true;

  // Each list gets room for exactly the vertices its position will make, so that the lists of
  // a large mesh are not grown (and copied) vertex by vertex. Without the counting array the
  // lists simply grow.
  {
    Scratch<int> uses(allocator, positionCount);
    if (uses) {
      for (int t = 0; t < triangleCount; ++t) {
        const int* corners = triangleIndices + 3 * static_cast<size_t>(t);
        if (!IsProper(corners[0], corners[1], corners[2])) continue;
        for (int k = 0; k < 3; ++k) ++uses[static_cast<size_t>(corners[k])];
      }
      for (int p = 0; p < positionCount; ++p)
        if (uses[static_cast<size_t>(p)] > 0) vertexMapping[p].Reserve(uses[static_cast<size_t>(p)]);
    }
  }

  // A corner of one value (stride 1) has no second coordinate: v is then 0. Without a value
  // per corner (stride below 1) there is nothing to set.
  const bool texCoords = texCoordLayer && cornerTexCoords && cornerTexCoords.width >= 1;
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
      for (int k = 0; k < 3; ++k) normalLayer->SetNormal(vertices[k], cornerNormals.At(first + k));
    if (texCoords)
      for (int k = 0; k < 3; ++k) {
        const double* values = cornerTexCoords.At(first + k);
        texCoordLayer->SetTexCoord(vertices[k], values[0], cornerTexCoords.width >= 2 ? values[1] : 0.0);
      }
  }
  return true;
}

// A polygon list as the polygon-list step reads it: every check and failure point of that
// step, up to the polygons' corner counts. Gives true with the vcount values, all integers of
// p (V * stride) and T; false when a failure point has been written.
struct PolygonList {
  std::optional<Scratch<int>> vcounts;
  std::optional<Scratch<int>> indices;
  int polygonCount = 0;
  int indexCount = 0;  // V * stride
  int triangleCount = 0;
};

bool ReadPolygonList(KEPMOXMLParserUtils& xml, KEPMemAllocator& allocator, const KEPIDOMNode_var& polylist,
                     int stride, PolygonList& out) {
  auto fail = [&xml](Failure point) { return Fail(xml, point) != 0; };

  KEPUnicodeString countText;
  if (!xml.GetNodeAttribute(polylist, "count", countText)) return fail(Failure::PolylistNoCount);
  int polygonCount = 0;
  if (!ConvertIntText(countText, polygonCount)) return fail(Failure::PolylistBadCount);
  KEPIDOMNode_var p = xml.FindNode(polylist, "p", 0, 0, nullptr);
  if (p.IsNull()) return fail(Failure::PolylistNoP);
  KEPIDOMNode_var vcount = xml.FindNode(polylist, "vcount", 0, 0, nullptr);
  if (vcount.IsNull()) return fail(Failure::PolylistNoVcount);

  NodeText vcountText;
  if (!vcountText.Read(xml, vcount)) return fail(Failure::PolylistVcountText);
  // One integer per polygon. A negative count is refused as it stands.
  if (polygonCount < 0) return fail(Failure::PolylistVcountValues);
  if (!ReadIntegerList(xml, allocator, vcountText, polygonCount, out.vcounts))
    return fail(Failure::PolylistVcountValues);
  const int* vcounts = out.vcounts->Get();

  // V, the corner total. A negative vcount fails with the others that are not 3 or 4, once p
  // is read (no corner is read before); only a negative total, which sizes no array, is
  // refused here.
  long long cornerTotal = 0;
  for (int i = 0; i < polygonCount; ++i) cornerTotal += vcounts[i];
  if (cornerTotal < 0) return fail(Failure::PolylistBadVcount);

  NodeText pText;
  if (!pText.Read(xml, p)) return fail(Failure::PolylistPText);
  int indexCount = 0;
  if (!CheckedProduct(cornerTotal, stride, indexCount)) return fail(Failure::PolylistPValues);
  if (!ReadIntegerList(xml, allocator, pText, indexCount, out.indices)) return fail(Failure::PolylistPValues);

  // Triangles and quadrilaterals only.
  long long triangles = 0;
  for (int i = 0; i < polygonCount; ++i) {
    if (vcounts[i] != 3 && vcounts[i] != 4) return fail(Failure::PolylistBadVcount);
    triangles += vcounts[i] - 2;
  }
  out.polygonCount = polygonCount;
  out.indexCount = indexCount;
  // At most two triangles per polygon and polygonCount is an int; the mesh step checks 3T.
  out.triangleCount = triangles > INT_MAX ? INT_MAX : static_cast<int>(triangles);
  return true;
}

// Calls `corner(group)` for the index group of every triangle corner of a polygon list, in
// triangle order: a triangle (c, c + 1, c + 2) as it is, a quadrilateral split along the
// diagonal from its second to its fourth corner into (c, c + 1, c + 3) and (c + 3, c + 1,
// c + 2), both keeping the polygon's winding.
template <class Corner>
void ForEachTriangleCorner(const PolygonList& list, int stride, Corner corner) {
  const int* vcounts = list.vcounts->Get();
  long long c = 0;
  for (int i = 0; i < list.polygonCount; ++i) {
    if (vcounts[i] == 3) {
      corner(c), corner(c + 1), corner(c + 2);
    } else {
      corner(c), corner(c + 1), corner(c + 3), corner(c + 3), corner(c + 1), corner(c + 2);
    }
    // With no index groups (stride 0) nothing is read, so the corner number need not advance.
    if (stride >= 1) c += vcounts[i];
  }
}

}  // namespace

// ---- Body construction ------------------------------------------------------------------

KEPPolyBody* kepmo::detail::BuildBody(KEPMemAllocator& allocator, int positionCount, int triangleCount,
                                      const double* positions, const int* triangleIndices,
                                      const CornerValues& cornerNormals, const double* vertexNormals,
                                      unsigned char generateTexCoords, KEPRawCollint*& vertexMapping,
                                      const CornerValues& cornerTexCoords) {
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
      built = BuildSplitVertices(allocator, *mesh, normalLayer.Get(), texCoordLayer.Get(), positionCount,
                                 triangleCount, positions, triangleIndices, cornerNormals, vertexNormals,
                                 vertexMapping, cornerTexCoords);
    else
      built = BuildSharedVertices(allocator, *mesh, normalLayer.Get(), positionCount, triangleCount, positions,
                                  triangleIndices, cornerNormals, vertexNormals);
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

// ---- Library and geometry ---------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_library_geometries(KEPIDOMNode_var node,
                                                                 const KEPUnicodeString& fileId) {
  KEPIDOMNode_var library = m_xml.FindNode(node, "library_geometries", 0, 0, nullptr);
  if (library.IsNull()) return 1;
  for (int index = 0;; ++index) {
    unsigned char done = 0;
    if (!ProcessNode_geometry(library, index, done, fileId)) return Fail(m_xml, Failure::GeometryFailed);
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
  if (!ProcessNode_mesh(geometry, fileId, geometryId)) return Fail(m_xml, Failure::MeshFailed);
  return 1;
}

// ---- Mesh -------------------------------------------------------------------------------

// The mesh step, as the steps below read it, in this order: the mesh element, its positions
// (with per-position normals), the primitive and its sources, the offsets of its inputs, the
// index list, the corner indices out of it (positions, normals, texture coordinates, each
// judged where its own reading stands), the storage counted against the memory limit, and the
// body built and stored. Each step gives false once it has written its failure points; the
// arrays live as long as the reading, and go back when the mesh step ends, on every way out.
struct KEPMOColladaParser::MeshReading {
  MeshReading(KEPMOColladaParser& reader, const KEPIDOMNode_var& meshElement)
      : parser(reader), xml(reader.m_xml), allocator(reader.m_factory->GetAllocator()), mesh(meshElement) {}

  unsigned char ReadPositions();
  unsigned char ReadPrimitiveSources();
  unsigned char ReadInputOffsets();
  unsigned char ReadIndexList();
  unsigned char ExtractCornerIndices();
  unsigned char CheckCornerPositions();
  unsigned char ReadCornerNormals();
  unsigned char ReadCornerTexCoords();
  unsigned char ReserveMesh(const KEPUnicodeString& geometryId);
  unsigned char BuildAndStore(const KEPUnicodeString& fileId, const KEPUnicodeString& geometryId);

  // count * perItem doubles from a float_array. The request is checked against the length of
  // the text before anything is allocated; a refused allocation reaches the reader as a null
  // buffer, which it rejects.
  bool ReadFloats(const KEPIDOMNode_var& floatArray, long long count, int perItem,
                  std::optional<Scratch<double>>& values);
  // What the extraction of one component would have reported (the points of the shared
  // integer reader, ProcessNode_IntegersFromNode), with the step's own point after.
  bool Extracted(const IndexComponent& component, Failure point);
  unsigned char Fail(Failure point) { return kepmo::detail::Fail(xml, point); }

  KEPMOColladaParser& parser;
  KEPMOXMLParserUtils& xml;
  KEPMemAllocator& allocator;
  const KEPIDOMNode_var mesh;

  int positionCount = 0;
  std::optional<Scratch<double>> positions;
  std::optional<Scratch<double>> vertexNormals;

  // The primitive. A mesh that holds both a triangles and a polylist element is read from its
  // triangles alone: offsets, sources, index text and triangle count then all come from the
  // same element, and the polylist is not looked at.
  KEPIDOMNode_var triangles;
  KEPIDOMNode_var polylist;
  KEPIDOMNode_var primitive;
  const char* primitiveName = "triangles";

  std::optional<Scratch<double>> primitiveNormals;
  int normalCount = 0;
  std::optional<Scratch<double>> texCoordData;
  int texCoordCount = 0;
  int texCoordStride = 0;

  int vertexOffset = -1;
  int normalOffset = -1;
  int texCoordOffset = -1;
  int stride = 0;  // the largest offset + 1

  // The index list: the text of the triangles' p, or the polygon list read as integers.
  NodeText indexText;
  PolygonList polygons;
  int triangleCount = 0;
  int cornerCount = 0;

  std::optional<Scratch<int>> positionIndices;
  std::optional<Scratch<int>> normalIndices;
  std::optional<Scratch<int>> texIndices;
  IndexComponent components[3];  // positions, normals, texture coordinates
  bool countMatches = true;

  CornerValues cornerNormals;
  CornerValues cornerTexCoords;
};

bool KEPMOColladaParser::MeshReading::ReadFloats(const KEPIDOMNode_var& floatArray, long long count, int perItem,
                                                 std::optional<Scratch<double>>& values) {
  // A negative count, or one whose numbers leave the range of int, is refused as it stands.
  int n = 0;
  if (!CheckedProduct(count, perItem, n)) return false;
  // More numbers than the text can hold: nothing is allocated for them, and the reader, which
  // stores nothing for such a count, fails as it does for any other wrong number count.
  NodeText text;
  text.Read(xml, floatArray);
  if (!CountFits(n, 1, text.Length())) {
    double none = 0;
    parser.ProcessNode_PositionFromFloatData(floatArray, &none, n);
    return false;
  }
  values.emplace(allocator, n, Unset{});
  return parser.ProcessNode_PositionFromFloatData(floatArray, values->Get(), n) != 0;
}

// Positions, and the per-position normals read with the position count. A count that cannot
// be read leaves what the reader stored (or 0).
unsigned char KEPMOColladaParser::MeshReading::ReadPositions() {
  KEPIDOMNode_var positionSource;
  if (!parser.ProcessNode_FindSource(mesh, "vertices", "POSITION", positionSource, 0))
    return Fail(Failure::PositionSource);
  KEPIDOMNode_var positionArray = xml.FindNode(positionSource, "float_array", 0, 0, nullptr);
  if (positionArray.IsNull()) return Fail(Failure::PositionArray);
  parser.GetSourceNodeCount(positionSource, positionCount);
  if (!ReadFloats(positionArray, positionCount, 3, positions)) return Fail(Failure::PositionData);

  KEPIDOMNode_var vertexNormalSource;
  if (parser.ProcessNode_FindSource(mesh, "vertices", "NORMAL", vertexNormalSource, 1)) {
    KEPIDOMNode_var normalArray = xml.FindNode(vertexNormalSource, "float_array", 0, 0, nullptr);
    if (normalArray.IsNull()) return Fail(Failure::VertexNormalArray);
    if (!ReadFloats(normalArray, positionCount, 3, vertexNormals)) return Fail(Failure::VertexNormalData);
  }
  return 1;
}

// The primitive's normals and, only when texture coordinates are generated, its texture
// source. A false look-up only means that there is no such source (also when the look-up
// wrote a failure point of its own); an input without data fails with the corners.
unsigned char KEPMOColladaParser::MeshReading::ReadPrimitiveSources() {
  triangles = xml.FindNode(mesh, "triangles", 0, 0, nullptr);
  if (triangles.IsNull()) polylist = xml.FindNode(mesh, "polylist", 0, 0, nullptr);
  primitive = triangles.IsNull() ? polylist : triangles;
  primitiveName = triangles.IsNull() ? "polylist" : "triangles";

  KEPIDOMNode_var primitiveNormalSource;
  if (!primitive.IsNull() && parser.ProcessNode_FindSource(mesh, primitiveName, "NORMAL", primitiveNormalSource, 1)) {
    KEPIDOMNode_var normalArray = xml.FindNode(primitiveNormalSource, "float_array", 0, 0, nullptr);
    if (normalArray.IsNull()) return Fail(Failure::PrimitiveNormalArray);
    parser.GetSourceNodeCount(primitiveNormalSource, normalCount);
    if (!ReadFloats(normalArray, normalCount, 3, primitiveNormals)) return Fail(Failure::PrimitiveNormalData);
  }

  KEPIDOMNode_var texCoordSource;
  if (parser.m_generateTexCoords && !primitive.IsNull() &&
      parser.ProcessNode_FindSource(mesh, primitiveName, "TEXCOORD", texCoordSource, 1)) {
    KEPIDOMNode_var texCoordArray = xml.FindNode(texCoordSource, "float_array", 0, 0, nullptr);
    if (texCoordArray.IsNull()) return Fail(Failure::TexCoordArray);
    if (!parser.GetSourceNodeCount(texCoordSource, texCoordCount)) return Fail(Failure::TexCoordCount);
    if (!parser.GetSourceNodeStride(texCoordSource, texCoordStride) || texCoordStride < 1)
      return Fail(Failure::TexCoordStride);
    if (!ReadFloats(texCoordArray, texCoordCount, texCoordStride, texCoordData)) return Fail(Failure::TexCoordData);
  }
  return 1;
}

// Offsets of the primitive's inputs; the index stride is the largest offset + 1.
unsigned char KEPMOColladaParser::MeshReading::ReadInputOffsets() {
  int largestOffset = -1;
  for (int position = -1;;) {
    KEPIDOMNode_var input = xml.FindNode(primitive, "input", 0, position + 1, &position);
    if (input.IsNull()) break;
    KEPUnicodeString offsetText;
    xml.GetNodeAttribute(input, "offset", offsetText);
    int offset = 0;
    // The largest int is refused too: the stride (offset + 1) must be an int.
    if (offsetText.IsEmpty() || !ConvertIntText(offsetText, offset) || offset == INT_MAX)
      return Fail(Failure::PrimitiveOffset);
    KEPUnicodeString semantic;
    xml.GetNodeAttribute(input, "semantic", semantic);
    if (semantic == "VERTEX") vertexOffset = offset;
    else if (semantic == "NORMAL") normalOffset = offset;
    else if (semantic == "TEXCOORD") texCoordOffset = offset;
    if (offset > largestOffset) largestOffset = offset;
  }
  stride = largestOffset + 1;
  return 1;
}

// The triangle count T, and the index list: the text of the triangles' p, or the polygon
// list read as integers (its triangle index text is never written out: the corners'
// integers are taken from the list directly, as the text would give them).
unsigned char KEPMOColladaParser::MeshReading::ReadIndexList() {
  if (!triangles.IsNull()) {
    KEPUnicodeString countText;
    if (!xml.GetNodeAttribute(triangles, "count", countText)) return Fail(Failure::TrianglesNoCount);
    if (!ConvertIntText(countText, triangleCount)) return Fail(Failure::TrianglesBadCount);
    KEPIDOMNode_var p = xml.FindNode(triangles, "p", 0, 0, nullptr);
    if (p.IsNull()) return Fail(Failure::TrianglesNoP);
    if (!indexText.Read(xml, p)) return Fail(Failure::TrianglesPText);
  } else if (!polylist.IsNull()) {
    if (!ReadPolygonList(xml, allocator, polylist, stride, polygons)) return 0;
    triangleCount = polygons.triangleCount;
  }
  return 1;
}

// The three index components come out of one pass over the list. Each is then judged where
// its own extraction stood, with the failure points that extraction would have written, so
// that the checks between them (position range, normal data, ...) keep their order. A normal
// or texture component is extracted only when its step is going to read it.
unsigned char KEPMOColladaParser::MeshReading::ExtractCornerIndices() {
  // Without a usable VERTEX input the position indices would stay unwritten.
  if (triangleCount > 0 && (vertexOffset < 0 || vertexOffset >= stride)) return Fail(Failure::NoVertexInput);
  // The triangle index text holds 3T groups of `stride` integers; written out from a polygon
  // list, it would always have room for them when their number is an int. A negative T, or
  // more integers than an int counts, is refused as it stands. A p text too short for them is
  // refused before anything is allocated, after the integer reader's own failure (it counts
  // the tokens before it stores any, so room for one value is enough).
  int listCount = 0;
  if (!CheckedProduct(triangleCount, 3LL * stride, listCount)) return Fail(Failure::PositionIndices);
  cornerCount = 3 * triangleCount;  // checked just above (stride >= 1 when T > 0)
  if (!polygons.vcounts && !CountFits(listCount, 1, indexText.Length())) {
    int none = 0;
    IntegersFromText(xml, indexText.Data(), indexText.Length(), &none, cornerCount, vertexOffset, stride);
    return Fail(Failure::PositionIndices);
  }

  const bool readNormals = normalOffset >= 0 && primitiveNormals;
  const bool readTexCoords = parser.m_generateTexCoords && texCoordOffset >= 0 && texCoordData;
  positionIndices.emplace(allocator, cornerCount, Unset{});
  if (readNormals) normalIndices.emplace(allocator, cornerCount, Unset{});
  if (readTexCoords) texIndices.emplace(allocator, cornerCount, Unset{});
  components[0].values = positionIndices->Get();
  components[1].values = normalIndices ? normalIndices->Get() : nullptr;
  components[2].values = texIndices ? texIndices->Get() : nullptr;
  const int offsets[3] = {vertexOffset, normalOffset, texCoordOffset};
  for (int c = 0; c < 3; ++c)
    if (components[c].values) components[c].offset = offsets[c];
  if (polygons.vcounts) {
    // Every group of the list was read as integers already.
    const int* groups = polygons.indices->Get();
    const int groupStride = stride;
    const IndexComponent* const wanted = components;
    size_t j = 0;
    ForEachTriangleCorner(polygons, groupStride, [&](long long group) {
      for (int c = 0; c < 3; ++c) {
        const IndexComponent& component = wanted[c];
        if (component.values && component.offset >= 0 && component.offset < groupStride)
          component.values[j] = groups[static_cast<size_t>(group) * static_cast<size_t>(groupStride) +
                                       static_cast<size_t>(component.offset)];
      }
      ++j;
    });
  } else {
    countMatches =
        ExtractIndexComponents(indexText.Data(), indexText.Length(), cornerCount, stride, components, 3);
  }
  return 1;
}

bool KEPMOColladaParser::MeshReading::Extracted(const IndexComponent& component, Failure point) {
  Failure inner;
  if (!component.values) inner = Failure::IntegersNoBuffer;
  else if (!countMatches) inner = Failure::IntegersCount;
  else if (component.badToken) inner = Failure::IntegersNotInteger;
  else return true;
  Fail(inner);
  Fail(point);
  return false;
}

// The position indices, judged: an index outside the positions would make construction read
// past them.
unsigned char KEPMOColladaParser::MeshReading::CheckCornerPositions() {
  if (!Extracted(components[0], Failure::PositionIndices)) return 0;
  if (!AllWithin(positionIndices->Get(), cornerCount, positionCount)) return Fail(Failure::PositionIndexRange);
  return 1;
}

// Corner normals: each corner's normal is the primitive normal its index names.
unsigned char KEPMOColladaParser::MeshReading::ReadCornerNormals() {
  if (normalOffset < 0) return 1;
  if (!primitiveNormals) return Fail(Failure::NoNormalData);
  int normalValues = 0;
  if (!CheckedProduct(triangleCount, 9, normalValues)) return Fail(Failure::NormalIndices);
  if (!Extracted(components[1], Failure::NormalIndices)) return 0;
  if (!AllWithin(normalIndices->Get(), cornerCount, normalCount)) return Fail(Failure::NormalIndexRange);
  cornerNormals.data = primitiveNormals->Get();
  cornerNormals.indices = normalIndices->Get();
  cornerNormals.width = 3;
  return 1;
}

// Corner texture coordinates: the (u, v) of the texture element each corner's index names. A
// source of stride 1 has no v: it is 0.
unsigned char KEPMOColladaParser::MeshReading::ReadCornerTexCoords() {
  if (!parser.m_generateTexCoords || texCoordOffset < 0) return 1;
  if (!texCoordData) return Fail(Failure::NoTexCoordData);
  int texValues = 0;
  if (!CheckedProduct(cornerCount, kCornerTexCoordStride, texValues)) return Fail(Failure::TexCoordIndices);
  if (!Extracted(components[2], Failure::TexCoordIndices)) return 0;
  if (!AllWithin(texIndices->Get(), cornerCount, texCoordCount)) return Fail(Failure::TexCoordIndexRange);
  cornerTexCoords.data = texCoordData->Get();
  cornerTexCoords.indices = texIndices->Get();
  cornerTexCoords.width = static_cast<size_t>(texCoordStride);
  return 1;
}

// What construction will make, counted before it makes it: a vertex per corner (or per
// position) with the layers given values, the triangles, and the vertex mapping.
unsigned char KEPMOColladaParser::MeshReading::ReserveMesh(const KEPUnicodeString& geometryId) {
  const bool generateTexCoords = parser.m_generateTexCoords;
  const long long vertices = generateTexCoords ? static_cast<long long>(cornerCount) : positionCount;
  size_t meshBytes = KEPIPolyMesh::StorageBytesFor(vertices > INT_MAX ? INT_MAX : static_cast<int>(vertices),
                                                   triangleCount, cornerNormals || vertexNormals,
                                                   generateTexCoords && cornerTexCoords);
  meshBytes += sizeof(KEPPolyBody) + sizeof(KEPPolyFace);
  if (generateTexCoords && positionCount > 0)
    meshBytes += static_cast<size_t>(positionCount) * sizeof(KEPRawCollint) +
                 static_cast<size_t>(cornerCount) * sizeof(int);
  if (!parser.m_meter.Reserve(meshBytes, 0)) {
    parser.m_meter.Report("the mesh of geometry \"" + geometryId.Std() + "\"", meshBytes);
    return Fail(Failure::MeshMemory);
  }
  return 1;
}

// Construction, as CreateMesh makes it, with the corner values read through their indices;
// then the container takes over the body and the mapping, and the texture name.
unsigned char KEPMOColladaParser::MeshReading::BuildAndStore(const KEPUnicodeString& fileId,
                                                            const KEPUnicodeString& geometryId) {
  KEPRawCollint* vertexMapping = nullptr;
  KEPPolyBody* body = nullptr;
  if (positionCount > 0 && triangleCount > 0 && triangleCount <= INT_MAX / 3)
    body = BuildBody(allocator, positionCount, triangleCount, positions->Get(), positionIndices->Get(),
                     cornerNormals, vertexNormals ? vertexNormals->Get() : nullptr, parser.m_generateTexCoords,
                     vertexMapping, cornerTexCoords);
  if (!body) {
    delete[] vertexMapping;  // made before a host call failed: still ours
    return Fail(Failure::MeshConstruction);
  }

  KEPMOColladaParserSkin* skin = parser.GetOrCreateParserSkin(fileId);
  if (!skin) {
    body->Release();
    delete[] vertexMapping;
    return Fail(Failure::MeshNoContainer);
  }
  skin->SetMesh(geometryId, body);
  // A new entry may find no room in the container (its lists could not grow): the container
  // has given the body up then, and the geometry is not stored. (An entry that was there
  // already takes the body in place.)
  if (skin->GetSkinIndex(geometryId) < 0) {
    delete[] vertexMapping;
    return Fail(Failure::MeshNoContainer);
  }
  skin->SetVertexMapping(geometryId, vertexMapping);

  // The texture name, from an extra of the mesh only.
  KEPIDOMNode_var texture = parser.Find_technique(mesh, "Velmora", "texture");
  if (!texture.IsNull()) {
    KEPUnicodeString name;
    xml.GetNodeText(texture, name);  // an unreadable text stores the empty name
    skin->SetTexture(geometryId, name);
  }
  return 1;
}

unsigned char KEPMOColladaParser::ProcessNode_mesh(KEPIDOMNode_var geometry, const KEPUnicodeString& fileId,
                                                   const KEPUnicodeString& geometryId) {
  KEPIDOMNode_var mesh = m_xml.FindNode(geometry, "mesh", 0, 0, nullptr);
  if (mesh.IsNull()) {
    ReportExpecting(geometry, "mesh");
    return Fail(m_xml, Failure::NoMesh);
  }
  MeshReading reading(*this, mesh);
  return reading.ReadPositions() && reading.ReadPrimitiveSources() && reading.ReadInputOffsets() &&
         reading.ReadIndexList() && reading.ExtractCornerIndices() && reading.CheckCornerPositions() &&
         reading.ReadCornerNormals() && reading.ReadCornerTexCoords() && reading.ReserveMesh(geometryId) &&
         reading.BuildAndStore(fileId, geometryId);
}

// ---- Polygon lists ----------------------------------------------------------------------

unsigned char KEPMOColladaParser::ProcessNode_polylist(KEPIDOMNode_var polylist, int stride,
                                                       KEPUnicodeString& text, int& triangleCount) {
  PolygonList polygons;
  if (!ReadPolygonList(m_xml, m_factory->GetAllocator(), polylist, stride, polygons)) return 0;

  triangleCount = 0;
  text.Clear();
  // A quadrilateral's six groups take about one and a half times the room of its four.
  text.Reserve(static_cast<size_t>(polygons.indexCount) * 3 + static_cast<size_t>(polygons.polygonCount));
  int* indices = polygons.indices->Get();
  const int* vcounts = polygons.vcounts->Get();
  long long corner = 0;  // below V, and V * stride is an int when stride >= 1
  for (int i = 0; i < polygons.polygonCount; ++i) {
    if (i > 0) text += " ";
    const int corners = vcounts[i];
    const int order3[3] = {0, 1, 2};
    const int order4[6] = {0, 1, 3, 3, 1, 2};
    const int* order = corners == 3 ? order3 : order4;
    for (int k = 0; k < (corners == 3 ? 3 : 6); ++k) {
      if (k > 0) text += " ";
      AppendPrimitiveText(text, indices, static_cast<int>(corner) + order[k], stride);
    }
    if (stride >= 1) corner += corners;
  }
  triangleCount = polygons.triangleCount;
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

  CornerValues normals;
  normals.data = cornerNormals;
  normals.width = 3;
  CornerValues texCoords;
  texCoords.data = cornerTexCoords;
  texCoords.width = texCoordStride > 0 ? static_cast<size_t>(texCoordStride) : 0;
  return BuildBody(m_factory->GetAllocator(), positionCount, triangleCount, positions, triangleIndices, normals,
                   vertexNormals, generateTexCoords, vertexMapping, texCoords);
}
