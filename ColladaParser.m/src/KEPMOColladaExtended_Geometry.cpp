// Extended import: geometries. Every primitive kind that makes faces (triangles, polylist with
// any corner counts, polygons, tristrips, trifans), several primitives per mesh, the inputs of
// vertices (POSITION, NORMAL, TEXCOORD) and of each primitive, sources read through their
// accessors. The primitives of a mesh become one list of triangles, in document order, and one
// body is built from it with the default import's construction (BuildBody), so that a document
// the default import reads gives the same body in both modes.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "KEPMOColladaExtended.h"
#include "KEPMOColladaTriangulate.h"

using namespace kepmo::detail;

namespace {

// A growable array of plain values on the host allocator (so that the memory limit sees it);
// growth doubles, and a refused growth leaves the array as it was.
template <class T>
class Buffer {
 public:
  explicit Buffer(KEPMemAllocator& allocator) : m_allocator(allocator) {}
  ~Buffer() { m_allocator.Free(m_items); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  T* Get() const { return m_items; }
  T* End() const { return m_items + m_size; }
  size_t Size() const { return m_size; }
  T& operator[](size_t i) const { return m_items[i]; }
  // Room for `more` values past the size.
  bool Grow(size_t more) {
    if (more <= m_capacity - m_size) return true;
    const size_t most = SIZE_MAX / sizeof(T);
    if (more > most - m_size) return false;
    const size_t wanted = m_size + more;
    size_t capacity = m_capacity <= most / 2 ? 2 * m_capacity : most;
    if (capacity < wanted) capacity = wanted;
    T* items = static_cast<T*>(m_allocator.Allocate(capacity * sizeof(T)));
    if (!items && capacity > wanted) {
      capacity = wanted;
      items = static_cast<T*>(m_allocator.Allocate(capacity * sizeof(T)));
    }
    if (!items) return false;
    if (m_size > 0) std::memcpy(items, m_items, m_size * sizeof(T));
    m_allocator.Free(m_items);
    m_items = items;
    m_capacity = capacity;
    return true;
  }
  // Within the room grown for.
  void Push(T value) { m_items[m_size++] = value; }
  void SetSize(size_t size) { m_size = size; }

 private:
  KEPMemAllocator& m_allocator;
  T* m_items = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// An input of a primitive or of vertices: its offset in the index groups (-1 when there is no
// such input) and the source it names.
struct Input {
  int offset = -1;
  KEPIDOMNode_var source;
  std::string reference;
  bool hasSet = false;
  int set = 0;
};

enum class PrimitiveKind { Triangles, Polylist, Polygons, Tristrips, Trifans, Lines, Other };

PrimitiveKind KindOf(const std::string& name) {
  if (name == "triangles") return PrimitiveKind::Triangles;
  if (name == "polylist") return PrimitiveKind::Polylist;
  if (name == "polygons") return PrimitiveKind::Polygons;
  if (name == "tristrips") return PrimitiveKind::Tristrips;
  if (name == "trifans") return PrimitiveKind::Trifans;
  if (name == "lines" || name == "linestrips") return PrimitiveKind::Lines;
  return PrimitiveKind::Other;
}

// The merged corner values (normals, texture coordinates) of a mesh: the entries of every
// source its primitives use, `width` doubles each, each source read once.
struct MergedValues {
  explicit MergedValues(KEPMemAllocator& allocator, size_t valueWidth) : data(allocator), width(valueWidth) {}
  Buffer<double> data;
  size_t width;
  struct Range {
    int base = 0;
    int count = 0;
  };
  std::unordered_map<void*, Range> ranges;  // by the source element
  int Entries() const { return static_cast<int>(data.Size() / width); }
};

// A p text of a polygons, tristrips or trifans element read with others: the texts of such an
// element are many and short, so their tokens are counted and extracted side by side, a batch
// at a time, each text by the same reader as a long one, and then checked and triangulated in
// document order.
struct PendingText {
  const char* data;
  size_t length;
  int tokens;
  int first;      // its first corner in the corner arrays
  unsigned bad;   // the components that met a token that is not an integer
  bool whole;     // the extraction found the tokens counted
};

// Texts up to this length are batched: shorter than those the reader converts in pieces side
// by side itself, and far from the bulk texts whose views the XML layer may take back when the
// next one is asked for (the view of a short text stays valid while the document lives).
constexpr size_t kBatchedTextMost = 16 << 10;
constexpr size_t kBatchTexts = 16384;
constexpr size_t kBatchChars = 8 << 20;
// Fewer texts than this per piece are not worth a thread.
constexpr size_t kTextsPerPiece = 512;

}  // namespace

// ---- One mesh -----------------------------------------------------------------------------

// The mesh's reading, step by step: the sources of vertices, then every primitive in document
// order (its inputs, its sources, its index groups, checked, then its triangles appended to the
// mesh's lists), then the storage counted against the memory limit, the body and its entry in
// the container. Each step gives false once it has written its failure points.
struct KEPMOColladaParser::ExtendedReading::MeshBuild {
  MeshBuild(ExtendedReading& owner, const KEPIDOMNode_var& meshElement, const KEPUnicodeString& id)
      : reading(owner),
        parser(owner.parser),
        xml(owner.xml),
        allocator(owner.allocator),
        mesh(meshElement),
        entryId(id),
        generateTexCoords(owner.parser.m_generateTexCoords != 0),
        positions(allocator),
        vertexNormals(allocator),
        normals(allocator, 3),
        texCoords(allocator, 2),
        triPositions(allocator),
        triNormals(allocator),
        triTexCoords(allocator),
        cornerPositions(allocator),
        cornerNormals(allocator),
        cornerTexCoords(allocator),
        polygonTriangles(allocator),
        triangulator(allocator),
        pending(allocator) {}

  unsigned char Fail(Failure point) { return kepmo::detail::Fail(xml, point); }

  void IndexSources();
  unsigned char ReadVertices();
  unsigned char ReadSource(const KEPIDOMNode_var& source, size_t width, Buffer<double>& into, int& count);
  unsigned char ReadMergedSource(const Input& input, MergedValues& merged, MergedValues::Range& range);
  unsigned char ReadPrimitives();
  unsigned char ReadPrimitive(const KEPIDOMNode_var& element, PrimitiveKind kind);
  unsigned char ReadInputs(const KEPIDOMNode_var& element);
  unsigned char OpenIndexText(const KEPIDOMNode_var& p, int count, NodeText& text);
  unsigned char ExtractCorners(const NodeText& text, int count, int* positionOut, int* normalOut, int* texOut);
  unsigned char CheckCorners(int* positionOut, int* normalOut, int* texOut, int count);
  unsigned char ReadCornersOfText(const KEPIDOMNode_var& p, int& count, bool append = false);
  unsigned char ReadPolygonWithHoles(const KEPIDOMNode_var& ph);
  unsigned char QueueText(const KEPIDOMNode_var& p, PrimitiveKind kind);
  unsigned char FlushTexts(PrimitiveKind kind);
  unsigned char AppendCorners(PrimitiveKind kind, int first, int count);
  bool ActivateNormals();
  bool ActivateTexCoords();
  bool AppendCorner(int corner);
  unsigned char AppendPolygon(int first, int count);
  unsigned char AppendStrip(int first, int count, bool fan);
  unsigned char FillGaps();
  unsigned char ReserveMesh(int triangleCount);
  unsigned char BuildAndStore(int triangleCount);
  unsigned char Run();

  ExtendedReading& reading;
  KEPMOColladaParser& parser;
  KEPMOXMLParserUtils& xml;
  KEPMemAllocator& allocator;
  const KEPIDOMNode_var mesh;
  const KEPUnicodeString& entryId;
  const bool generateTexCoords;

  std::unordered_map<std::string, KEPIDOMNode_var> sourceById;
  std::unordered_map<std::string, KEPIDOMNode_var> arrayById;  // the float_array of each source

  // The positions (3 each), and what vertices gives per position.
  Buffer<double> positions;
  int positionCount = 0;
  Buffer<double> vertexNormals;
  bool hasVertexNormals = false;
  int vertexTexBase = -1;  // entry of position 0's texture coordinates in texCoords, or -1

  MergedValues normals;
  MergedValues texCoords;

  // The mesh's triangles, three corners each: position, and (while active) normal and texture
  // entries in the merged values, -1 where a corner has none.
  Buffer<int> triPositions;
  Buffer<int> triNormals;
  Buffer<int> triTexCoords;
  bool normalsActive = false;
  bool texActive = false;
  bool normalGaps = false;
  bool texGaps = false;

  // The primitive being read: its inputs, and the index groups of its corners.
  Input vertexInput, normalInput, texInput;
  int stride = 0;
  MergedValues::Range normalRange, texRange;
  Buffer<int> cornerPositions;
  Buffer<int> cornerNormals;
  Buffer<int> cornerTexCoords;
  Buffer<int> polygonTriangles;
  PolygonTriangulator triangulator;
  bool linesSkipped = false;
  int holesLeftOut = 0;  // holes of the polygons element being read that could not be bridged
  // The short p texts of a polygons, tristrips or trifans element waiting to be read together.
  Buffer<PendingText> pending;
  size_t pendingChars = 0;
};

void KEPMOColladaParser::ExtendedReading::MeshBuild::IndexSources() {
  // Of several sources with one id the last one counts, as in the default import.
  int position = -1;
  KEPUnicodeString id;
  for (;;) {
    KEPIDOMNode_var source = xml.FindNode(mesh, "source", 0, position + 1, &position);
    if (source.IsNull()) break;
    if (xml.GetNodeAttribute(source, "id", id)) sourceById[id.Std()] = source;
    KEPIDOMNode_var floatArray = xml.FindNode(source, "float_array", 0, 0, nullptr);
    if (!floatArray.IsNull() && xml.GetNodeAttribute(floatArray, "id", id)) arrayById[id.Std()] = floatArray;
  }
}

namespace {

// The source an input names: "#id" (or a bare id) among the mesh's sources.
bool ResolveSource(const std::unordered_map<std::string, KEPIDOMNode_var>& sources, Input& input) {
  const std::string& ref = input.reference;
  const auto found = sources.find(!ref.empty() && ref[0] == '#' ? ref.substr(1) : ref);
  if (found == sources.end()) return false;
  input.source = found->second;
  return true;
}

}  // namespace

// `count` entries of `width` values from a source through its accessor, as COLLADA defines
// it: entry e's values begin at number offset + e x stride of the array the accessor's source
// names (the source's own float_array when it names none of the mesh's), and its named params,
// in their order, say which of the stride's numbers are read (params without a name are
// skipped; without params, the first numbers). Values the params do not give are 0 (2D
// positions lie in z = 0, a texture source of stride 1 has v = 0). The array must hold the
// numbers the accessor reads; numbers past them are not read. The request is checked against
// the length of the array's text before anything is allocated, and the numbers are converted by
// the shared reader (side by side for a long text).
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadSource(const KEPIDOMNode_var& source,
                                                                        size_t width, Buffer<double>& into,
                                                                        int& count) {
  KEPIDOMNode_var technique = xml.FindNode(source, "technique_common", 0, 0, nullptr);
  KEPIDOMNode_var accessor = technique.IsNull() ? technique : xml.FindNode(technique, "accessor", 0, 0, nullptr);
  if (accessor.IsNull()) return Fail(Failure::ExtendedNoAccessor);
  count = 0;
  if (!xml.GetNodeIntAttribute(accessor, "count", count) || count < 0) return Fail(Failure::ExtendedAccessorCount);
  KEPUnicodeString text;
  int sourceStride = 1, first = 0;
  if (xml.GetNodeAttribute(accessor, "stride", text) &&
      (!xml.GetNodeIntAttribute(accessor, "stride", sourceStride) || sourceStride < 1))
    return Fail(Failure::ExtendedAccessorStride);
  if (xml.GetNodeAttribute(accessor, "offset", text) && (!xml.GetNodeIntAttribute(accessor, "offset", first) || first < 0))
    return Fail(Failure::ExtendedAccessorOffset);

  // The numbers of an entry that are read, in order: at most `width` of them.
  int picked[4] = {0, 1, 2, 3};
  size_t pickedCount = 0;
  int params = 0;
  for (int at = -1;; ++params) {
    KEPIDOMNode_var param = xml.FindNode(accessor, "param", 0, at + 1, &at);
    if (param.IsNull()) break;
    KEPUnicodeString name;
    if (xml.GetNodeAttribute(param, "name", name) && !name.IsEmpty() && pickedCount < width)
      picked[pickedCount++] = params;
  }
  if (params > sourceStride) return Fail(Failure::ExtendedAccessorStride);
  if (params == 0) pickedCount = static_cast<size_t>(sourceStride) < width ? static_cast<size_t>(sourceStride) : width;

  KEPIDOMNode_var floatArray;
  KEPUnicodeString reference;
  if (xml.GetNodeAttribute(accessor, "source", reference)) {
    const std::string& ref = reference.Std();
    const auto found = arrayById.find(!ref.empty() && ref[0] == '#' ? ref.substr(1) : ref);
    if (found != arrayById.end()) floatArray = found->second;
  }
  if (floatArray.IsNull()) floatArray = xml.FindNode(source, "float_array", 0, 0, nullptr);
  if (floatArray.IsNull()) return Fail(Failure::ExtendedNoFloatArray);

  // The numbers read: up to the last one the last entry reads.
  const long long last = count == 0 ? 0
                                    : static_cast<long long>(first) +
                                          static_cast<long long>(count - 1) * sourceStride +
                                          (pickedCount > 0 ? picked[pickedCount - 1] + 1 : 0);
  int numbers = 0;
  if (!CheckedProduct(last, 1, numbers)) return Fail(Failure::ExtendedSourceData);
  NodeText arrayText;
  if (!arrayText.Read(xml, floatArray) || !CountFits(numbers, 1, arrayText.Length()))
    return Fail(Failure::ExtendedSourceData);
  // An array that holds more numbers than its count is its first `count` numbers: an accessor
  // that reads past them reads past the array. The array's own count is not checked otherwise
  // (the accessor says what is read).
  int declared = -1;
  KEPUnicodeString countText;
  if (xml.GetNodeAttribute(floatArray, "count", countText) &&
      !(xml.GetNodeIntAttribute(floatArray, "count", declared) && declared >= 0))
    declared = -1;
  if (declared >= 0 && numbers > declared) return Fail(Failure::ExtendedSourceData);
  // The numbers are converted from the whole text (which counts them all); only when a word
  // past the count stops that are they converted again from the count's part of the text.
  auto convert = [&](double* to, int& found) {
    if (KEPMOXMLParserUtils::ParseDoubleArray(arrayText.Data(), arrayText.Length(), to, numbers, found)) {
      long long read = found;
      if (declared >= 0) ArrayValuesRead(xml, floatArray, found, false, read);
      return true;
    }
    if (declared < 0) return false;
    const size_t length = LeadingTokensLength(arrayText.Data(), arrayText.Length(), declared);
    if (!KEPMOXMLParserUtils::ParseDoubleArray(arrayText.Data(), length, to, numbers, found) || found < declared)
      return false;
    long long read = found;
    ArrayValuesRead(xml, floatArray, KEPMOXMLParserUtils::CountTokens(arrayText.Data(), arrayText.Length()), false,
                    read);
    return true;
  };
  const size_t entries = static_cast<size_t>(count);
  if (!into.Grow(entries * width)) return Fail(Failure::ExtendedWorkingArrays);
  double* out = into.End();
  int found = 0;
  // Entries laid out as they are kept: converted in place.
  const bool asKept = first == 0 && static_cast<size_t>(sourceStride) == width && pickedCount == width &&
                      (params == 0 || (picked[0] == 0 && picked[width - 1] == static_cast<int>(width) - 1));
  if (asKept) {
    if (!convert(out, found) || found < numbers) return Fail(Failure::ExtendedSourceData);
  } else {
    Scratch<double> values(allocator, numbers > 0 ? numbers : 1, Unset{});
    if (!values) return Fail(Failure::ExtendedWorkingArrays);
    if (!convert(values.Get(), found) || found < numbers) return Fail(Failure::ExtendedSourceData);
    for (size_t e = 0; e < entries; ++e) {
      const double* in = values.Get() + static_cast<size_t>(first) + e * static_cast<size_t>(sourceStride);
      for (size_t k = 0; k < width; ++k) out[e * width + k] = k < pickedCount ? in[picked[k]] : 0.0;
    }
  }
  into.SetSize(into.Size() + entries * width);
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadMergedSource(const Input& input,
                                                                              MergedValues& merged,
                                                                              MergedValues::Range& range) {
  void* key = input.source->GetImpl();
  const auto found = merged.ranges.find(key);
  if (found != merged.ranges.end()) {
    range = found->second;
    return 1;
  }
  range.base = merged.Entries();
  if (!ReadSource(input.source, merged.width, merged.data, range.count)) return 0;
  // The merged entries are indexed by int.
  if (merged.data.Size() / merged.width > static_cast<size_t>(INT_MAX) - 1) return Fail(Failure::ExtendedSourceData);
  merged.ranges[key] = range;
  return 1;
}

// vertices: POSITION, and per position NORMAL and TEXCOORD (the first of each).
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadVertices() {
  KEPIDOMNode_var vertices = xml.FindNode(mesh, "vertices", 0, 0, nullptr);
  if (vertices.IsNull()) return Fail(Failure::ExtendedNoVertices);
  Input position, normal, texCoord;
  for (int at = -1;;) {
    KEPIDOMNode_var input = xml.FindNode(vertices, "input", 0, at + 1, &at);
    if (input.IsNull()) break;
    KEPUnicodeString semantic, source;
    xml.GetNodeAttribute(input, "semantic", semantic);
    xml.GetNodeAttribute(input, "source", source);
    Input* target = semantic == "POSITION" ? &position
                    : semantic == "NORMAL" ? &normal
                    : semantic == "TEXCOORD" ? &texCoord
                                             : nullptr;
    if (!target || target->offset >= 0) continue;
    target->offset = 0;
    target->reference = source.Std();
  }
  if (position.offset < 0) return Fail(Failure::ExtendedNoPositionInput);
  if (!ResolveSource(sourceById, position)) return Fail(Failure::ExtendedNoSource);
  if (!ReadSource(position.source, 3, positions, positionCount)) return 0;

  if (normal.offset >= 0) {
    if (!ResolveSource(sourceById, normal)) return Fail(Failure::ExtendedNoSource);
    int count = 0;
    if (!ReadSource(normal.source, 3, vertexNormals, count)) return 0;
    if (count < positionCount) return Fail(Failure::ExtendedPerPositionCount);
    hasVertexNormals = true;
  }
  if (texCoord.offset >= 0 && generateTexCoords) {
    if (!ResolveSource(sourceById, texCoord)) return Fail(Failure::ExtendedNoSource);
    MergedValues::Range range;
    if (!ReadMergedSource(texCoord, texCoords, range)) return 0;
    if (range.count < positionCount) return Fail(Failure::ExtendedPerPositionCount);
    vertexTexBase = range.base;
    if (!ActivateTexCoords()) return Fail(Failure::ExtendedWorkingArrays);
  }
  return 1;
}

// The inputs of a primitive: VERTEX and NORMAL (the first of each), TEXCOORD (the lowest set;
// an input without a set counts as set 0, and of equal sets the first), and the index stride,
// the largest offset + 1: COLOR and every other input only widen it.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadInputs(const KEPIDOMNode_var& element) {
  vertexInput = Input();
  normalInput = Input();
  texInput = Input();
  int largest = -1;
  for (int at = -1;;) {
    KEPIDOMNode_var input = xml.FindNode(element, "input", 0, at + 1, &at);
    if (input.IsNull()) break;
    int offset = 0;
    if (!xml.GetNodeIntAttribute(input, "offset", offset) || offset < 0 || offset == INT_MAX)
      return Fail(Failure::ExtendedInputOffset);
    if (offset > largest) largest = offset;
    KEPUnicodeString semantic, source;
    xml.GetNodeAttribute(input, "semantic", semantic);
    xml.GetNodeAttribute(input, "source", source);
    Input read;
    read.offset = offset;
    read.reference = source.Std();
    int set = 0;
    read.hasSet = xml.GetNodeIntAttribute(input, "set", set) != 0;
    read.set = read.hasSet ? set : 0;
    if (semantic == "VERTEX") {
      if (vertexInput.offset < 0) vertexInput = read;
    } else if (semantic == "NORMAL") {
      if (normalInput.offset < 0) normalInput = read;
    } else if (semantic == "TEXCOORD") {
      if (texInput.offset < 0 || read.set < texInput.set) texInput = read;
    }
  }
  stride = largest + 1;

  normalRange = MergedValues::Range();
  texRange = MergedValues::Range();
  if (normalInput.offset >= 0) {
    if (!ResolveSource(sourceById, normalInput)) return Fail(Failure::ExtendedNoSource);
    if (!ReadMergedSource(normalInput, normals, normalRange)) return 0;
  }
  if (!generateTexCoords) texInput = Input();
  if (texInput.offset >= 0) {
    if (!ResolveSource(sourceById, texInput)) return Fail(Failure::ExtendedNoSource);
    if (!ReadMergedSource(texInput, texCoords, texRange)) return 0;
  }
  return 1;
}

// The p text of `count` corners, checked before anything is allocated for them: a VERTEX
// input when there are corners, and room in the text for their integers.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::OpenIndexText(const KEPIDOMNode_var& p, int count,
                                                                           NodeText& text) {
  if (count > 0 && vertexInput.offset < 0) return Fail(Failure::ExtendedNoVertexInput);
  if (!text.Read(xml, p)) return Fail(Failure::ExtendedIndexList);
  int integers = 0;
  if (!CheckedProduct(count, stride, integers) || !CountFits(integers, 1, text.Length()))
    return Fail(Failure::ExtendedIndexList);
  return 1;
}

// The index groups of `count` corners from an opened p text into the given arrays (one value
// per corner; a null array is not read), in one pass, checked against the positions and the
// primitive's sources; the normal and texture indices become entries of the merged values.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ExtractCorners(const NodeText& text, int count,
                                                                            int* positionOut, int* normalOut,
                                                                            int* texOut) {
  if (count == 0)
    return KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length()) == 0 ? 1 : Fail(Failure::ExtendedIndexList);
  IndexComponent components[3];
  components[0].offset = vertexInput.offset;
  components[0].values = positionOut;
  int used = 1;
  if (normalOut) {
    components[used].offset = normalInput.offset;
    components[used++].values = normalOut;
  }
  if (texOut) {
    components[used].offset = texInput.offset;
    components[used++].values = texOut;
  }
  if (!ExtractIndexComponents(text.Data(), text.Length(), count, stride, components, used))
    return Fail(Failure::ExtendedIndexList);
  for (int c = 0; c < used; ++c)
    if (components[c].badToken) return Fail(Failure::ExtendedIndexList);
  return CheckCorners(positionOut, normalOut, texOut, count);
}

// The corners' indices checked against the positions and the primitive's sources; the normal
// and texture indices become entries of the merged values.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::CheckCorners(int* positionOut, int* normalOut,
                                                                          int* texOut, int count) {
  const size_t n = static_cast<size_t>(count);
  for (size_t j = 0; j < n; ++j)
    if (positionOut[j] < 0 || positionOut[j] >= positionCount) return Fail(Failure::ExtendedPositionIndexRange);
  if (normalOut)
    for (size_t j = 0; j < n; ++j) {
      if (normalOut[j] < 0 || normalOut[j] >= normalRange.count) return Fail(Failure::ExtendedNormalIndexRange);
      normalOut[j] += normalRange.base;
    }
  if (texOut)
    for (size_t j = 0; j < n; ++j) {
      if (texOut[j] < 0 || texOut[j] >= texRange.count) return Fail(Failure::ExtendedTexCoordIndexRange);
      texOut[j] += texRange.base;
    }
  return 1;
}

// The corners of one p of a polygons, tristrips or trifans element, as many as its text holds
// whole index groups, into the corner arrays.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadCornersOfText(const KEPIDOMNode_var& p,
                                                                               int& count, bool append) {
  count = 0;
  NodeText text;
  if (!text.Read(xml, p)) return Fail(Failure::ExtendedIndexList);
  const int tokens = KEPMOXMLParserUtils::CountTokens(text.Data(), text.Length());
  if (tokens == 0) return 1;
  if (stride < 1 || vertexInput.offset < 0) return Fail(Failure::ExtendedNoVertexInput);
  if (tokens % stride != 0) return Fail(Failure::ExtendedIndexList);
  count = tokens / stride;
  const size_t n = static_cast<size_t>(count);
  const size_t at = append ? cornerPositions.Size() : 0;
  if (!append) {
    cornerPositions.SetSize(0);
    cornerNormals.SetSize(0);
    cornerTexCoords.SetSize(0);
  }
  const bool withNormals = normalInput.offset >= 0, withTex = texInput.offset >= 0;
  if (!cornerPositions.Grow(n) || (withNormals && !cornerNormals.Grow(n)) || (withTex && !cornerTexCoords.Grow(n)))
    return Fail(Failure::ExtendedWorkingArrays);
  if (!ExtractCorners(text, count, cornerPositions.Get() + at, withNormals ? cornerNormals.Get() + at : nullptr,
                      withTex ? cornerTexCoords.Get() + at : nullptr))
    return 0;
  // Appended corners (the rings of a polygon with holes) are counted in the arrays' sizes.
  if (append) {
    cornerPositions.SetSize(at + n);
    if (withNormals) cornerNormals.SetSize(at + n);
    if (withTex) cornerTexCoords.SetSize(at + n);
  }
  return 1;
}

// A ph: its p the outer ring, each h a hole, all of them into the corner arrays one after the
// other, triangulated together so that the holes stay open. A ph without p gives no polygon.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadPolygonWithHoles(const KEPIDOMNode_var& ph) {
  KEPIDOMNode_var outer = xml.FindNode(ph, "p", 0, 0, nullptr);
  if (outer.IsNull()) return 1;
  cornerPositions.SetSize(0);
  cornerNormals.SetSize(0);
  cornerTexCoords.SetSize(0);
  Buffer<int> ends(allocator);
  int count = 0;
  if (!ReadCornersOfText(outer, count, true)) return 0;
  if (!ends.Grow(1)) return Fail(Failure::ExtendedWorkingArrays);
  ends.Push(count);
  for (int at = -1;;) {
    KEPIDOMNode_var h = xml.FindNode(ph, "h", 0, at + 1, &at);
    if (h.IsNull()) break;
    if (!ReadCornersOfText(h, count, true)) return 0;
    // Corners and bridges together stay within int, as the triangles of the mesh must.
    if (cornerPositions.Size() + 2 * ends.Size() > static_cast<size_t>(INT_MAX / 3))
      return Fail(Failure::ExtendedTooManyTriangles);
    if (!ends.Grow(1)) return Fail(Failure::ExtendedWorkingArrays);
    ends.Push(static_cast<int>(cornerPositions.Size()));
  }
  const size_t corners = cornerPositions.Size() + 2 * (ends.Size() - 1);
  if (ends[0] < 3 || corners < 3) return 1;
  const size_t most = 3 * (corners - 2);
  polygonTriangles.SetSize(0);
  if (!polygonTriangles.Grow(most) || !triPositions.Grow(most) || (normalsActive && !triNormals.Grow(most)) ||
      (texActive && !triTexCoords.Grow(most)))
    return Fail(Failure::ExtendedWorkingArrays);
  int leftOut = 0;
  const int triangles = triangulator.TriangulateWithHoles(cornerPositions.Get(), ends.Get(), static_cast<int>(ends.Size()),
                                                          positions.Get(), polygonTriangles.Get(), leftOut);
  if (triangles < 0) return Fail(Failure::ExtendedWorkingArrays);
  holesLeftOut += leftOut;
  const int* triangleCorners = polygonTriangles.Get();
  for (size_t k = 0; k < 3 * static_cast<size_t>(triangles); ++k) AppendCorner(triangleCorners[k]);
  return 1;
}

// From the first primitive with normals (or texture coordinates) on, every triangle corner
// has an entry; the corners before it get -1.
bool KEPMOColladaParser::ExtendedReading::MeshBuild::ActivateNormals() {
  if (normalsActive) return true;
  const size_t corners = triPositions.Size();
  if (!triNormals.Grow(corners + 1)) return false;
  for (size_t j = 0; j < corners; ++j) triNormals.Push(-1);
  normalGaps = corners > 0;
  normalsActive = true;
  return true;
}

bool KEPMOColladaParser::ExtendedReading::MeshBuild::ActivateTexCoords() {
  if (texActive) return true;
  const size_t corners = triPositions.Size();
  if (!triTexCoords.Grow(corners + 1)) return false;
  for (size_t j = 0; j < corners; ++j) triTexCoords.Push(-1);
  texGaps = corners > 0;
  texActive = true;
  return true;
}

// One triangle corner from corner `corner` of the corner arrays (room grown by the caller).
bool KEPMOColladaParser::ExtendedReading::MeshBuild::AppendCorner(int corner) {
  const size_t c = static_cast<size_t>(corner);
  const int position = cornerPositions[c];
  triPositions.Push(position);
  if (normalsActive) {
    const int normal = normalInput.offset >= 0 ? cornerNormals[c] : -1;
    normalGaps = normalGaps || normal < 0;
    triNormals.Push(normal);
  }
  if (texActive) {
    const int tex = texInput.offset >= 0 ? cornerTexCoords[c] : vertexTexBase >= 0 ? vertexTexBase + position : -1;
    texGaps = texGaps || tex < 0;
    triTexCoords.Push(tex);
  }
  return true;
}

// The triangles of one polygon: corners first .. first + count - 1 of the corner arrays.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::AppendPolygon(int first, int count) {
  if (count < 3) return 1;
  const size_t most = 3 * (static_cast<size_t>(count) - 2);
  polygonTriangles.SetSize(0);
  if (!polygonTriangles.Grow(most) || !triPositions.Grow(most) || (normalsActive && !triNormals.Grow(most)) ||
      (texActive && !triTexCoords.Grow(most)))
    return Fail(Failure::ExtendedWorkingArrays);
  const int triangles = triangulator.Triangulate(cornerPositions.Get() + first, count, positions.Get(),
                                                 polygonTriangles.Get());
  if (triangles < 0) return Fail(Failure::ExtendedWorkingArrays);
  const int* corners = polygonTriangles.Get();
  const size_t cornerCount = 3 * static_cast<size_t>(triangles);
  for (size_t k = 0; k < cornerCount; ++k) AppendCorner(first + corners[k]);
  return 1;
}

// A strip (each triangle after the first turned, so that all keep the first one's winding) or a
// fan of the corner arrays' `count` corners.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::AppendStrip(int first, int count, bool fan) {
  if (count < 3) return 1;
  const size_t corners = 3 * (static_cast<size_t>(count) - 2);
  if (!triPositions.Grow(corners) || (normalsActive && !triNormals.Grow(corners)) ||
      (texActive && !triTexCoords.Grow(corners)))
    return Fail(Failure::ExtendedWorkingArrays);
  for (int i = 0; i + 2 < count; ++i) {
    const int c = first + i;
    if (fan) {
      AppendCorner(first), AppendCorner(c + 1), AppendCorner(c + 2);
    } else if (i % 2 == 0) {
      AppendCorner(c), AppendCorner(c + 1), AppendCorner(c + 2);
    } else {
      AppendCorner(c + 1), AppendCorner(c), AppendCorner(c + 2);
    }
  }
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadPrimitive(const KEPIDOMNode_var& element,
                                                                           PrimitiveKind kind) {
  if (!ReadInputs(element)) return 0;
  if (normalInput.offset >= 0 && !ActivateNormals()) return Fail(Failure::ExtendedWorkingArrays);
  if (texInput.offset >= 0 && !ActivateTexCoords()) return Fail(Failure::ExtendedWorkingArrays);
  const bool withNormals = normalInput.offset >= 0, withTex = texInput.offset >= 0;

  if (kind == PrimitiveKind::Triangles) {
    // The corners go straight to the mesh's triangle lists.
    int count = 0;
    if (!xml.GetNodeIntAttribute(element, "count", count) || count < 0) return Fail(Failure::ExtendedPrimitiveCount);
    if (count == 0) return 1;
    KEPIDOMNode_var p = xml.FindNode(element, "p", 0, 0, nullptr);
    if (p.IsNull()) return Fail(Failure::ExtendedNoIndexList);
    int corners = 0;
    if (!CheckedProduct(count, 3, corners)) return Fail(Failure::ExtendedTooManyTriangles);
    NodeText text;
    if (!OpenIndexText(p, corners, text)) return 0;
    const size_t n = static_cast<size_t>(corners);
    const size_t at = triPositions.Size();
    if (!triPositions.Grow(n) || (normalsActive && !triNormals.Grow(n)) || (texActive && !triTexCoords.Grow(n)))
      return Fail(Failure::ExtendedWorkingArrays);
    if (!ExtractCorners(text, corners, triPositions.End(), withNormals ? triNormals.End() : nullptr,
                        withTex ? triTexCoords.End() : nullptr))
      return 0;
    triPositions.SetSize(at + n);
    if (normalsActive) {
      if (!withNormals) {
        for (size_t j = 0; j < n; ++j) triNormals.End()[j] = -1;
        normalGaps = true;
      }
      triNormals.SetSize(at + n);
    }
    if (texActive) {
      if (!withTex) {
        int* out = triTexCoords.End();
        const int* positionsOf = triPositions.Get() + at;
        for (size_t j = 0; j < n; ++j) out[j] = vertexTexBase >= 0 ? vertexTexBase + positionsOf[j] : -1;
        texGaps = texGaps || vertexTexBase < 0;
      }
      triTexCoords.SetSize(at + n);
    }
    return 1;
  }

  if (kind == PrimitiveKind::Polylist) {
    int count = 0;
    if (!xml.GetNodeIntAttribute(element, "count", count) || count < 0) return Fail(Failure::ExtendedPrimitiveCount);
    if (count == 0) return 1;
    KEPIDOMNode_var vcount = xml.FindNode(element, "vcount", 0, 0, nullptr);
    KEPIDOMNode_var p = xml.FindNode(element, "p", 0, 0, nullptr);
    if (vcount.IsNull() || p.IsNull()) return Fail(Failure::ExtendedNoIndexList);
    std::optional<Scratch<int>> vcounts;
    {
      NodeText vcountText;
      if (!vcountText.Read(xml, vcount) || !ReadIntegerList(xml, allocator, vcountText, count, vcounts))
        return Fail(Failure::ExtendedVcount);
    }
    const int* counts = vcounts->Get();
    long long total = 0;
    for (int i = 0; i < count; ++i) {
      if (counts[i] < 0) return Fail(Failure::ExtendedVcountValue);
      total += counts[i];
      if (total > INT_MAX) return Fail(Failure::ExtendedVcountValue);
    }
    int integers = 0;
    if (!CheckedProduct(total, stride, integers)) return Fail(Failure::ExtendedVcountValue);
    NodeText text;
    if (!OpenIndexText(p, static_cast<int>(total), text)) return 0;
    const size_t n = static_cast<size_t>(total);
    cornerPositions.SetSize(0);
    cornerNormals.SetSize(0);
    cornerTexCoords.SetSize(0);
    if (!cornerPositions.Grow(n) || (withNormals && !cornerNormals.Grow(n)) || (withTex && !cornerTexCoords.Grow(n)))
      return Fail(Failure::ExtendedWorkingArrays);
    if (!ExtractCorners(text, static_cast<int>(total), cornerPositions.Get(),
                        withNormals ? cornerNormals.Get() : nullptr, withTex ? cornerTexCoords.Get() : nullptr))
      return 0;
    int first = 0;
    for (int i = 0; i < count; ++i) {
      if (!AppendPolygon(first, counts[i])) return 0;
      first += counts[i];
    }
    return 1;
  }

  // polygons (each p a polygon, each ph its outer ring p with its holes h), tristrips and
  // trifans (each p a strip or a fan). Their count attribute is not needed: the p elements are
  // read as they stand, in document order. Without ph the p elements are found by name, which
  // takes no copy of each child's name.
  pending.SetSize(0);
  pendingChars = 0;
  if (kind != PrimitiveKind::Polygons || xml.FindNode(element, "ph", 0, 0, nullptr).IsNull()) {
    for (int at = -1;;) {
      KEPIDOMNode_var p = xml.FindNode(element, "p", 0, at + 1, &at);
      if (p.IsNull()) break;
      if (!QueueText(p, kind)) return 0;
    }
    return FlushTexts(kind);
  }
  KEPIDOMNodeList_var children = element->GetChildNodes();
  const int childCount = children.IsNull() ? 0 : children->GetLength();
  holesLeftOut = 0;
  for (int i = 0; i < childCount; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
    const KEPUnicodeString name = child->GetNodeName();
    if (name == "p") {
      if (!QueueText(child, kind)) return 0;
    } else if (name == "ph") {
      // In document order with the p texts before it.
      if (!FlushTexts(kind) || !ReadPolygonWithHoles(child)) return 0;
    }
  }
  if (!FlushTexts(kind)) return 0;
  if (holesLeftOut > 0)
    ConsolePrintf("Geometry \"%s\": %d hole%s of polygons with holes left out (outside the outer ring, "
                  "inside another hole, of no area, or past the work allowed for one polygon)\n",
                  entryId.ConvertToChar(), holesLeftOut, holesLeftOut == 1 ? "" : "s");
  return 1;
}

// The triangles of one p's corners, first .. first + count - 1 of the corner arrays.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::AppendCorners(PrimitiveKind kind, int first,
                                                                           int count) {
  if (kind == PrimitiveKind::Polygons) return AppendPolygon(first, count);
  return AppendStrip(first, count, kind == PrimitiveKind::Trifans);
}

// A short text whose view the XML layer gives joins the batch; any other is read on its own,
// after the batch before it.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::QueueText(const KEPIDOMNode_var& p,
                                                                       PrimitiveKind kind) {
  const char* data = nullptr;
  size_t length = 0;
  if (xml.GetNodeTextView(p, data, length) && length <= kBatchedTextMost) {
    if (!pending.Grow(1)) return Fail(Failure::ExtendedWorkingArrays);
    pending.Push(PendingText{data, length, 0, 0, 0, false});
    pendingChars += length;
    if (pending.Size() >= kBatchTexts || pendingChars >= kBatchChars) return FlushTexts(kind);
    return 1;
  }
  if (!FlushTexts(kind)) return 0;
  int corners = 0;
  if (!ReadCornersOfText(p, corners)) return 0;
  return AppendCorners(kind, 0, corners);
}

// The batch: tokens counted side by side, the corners laid out in document order up to the
// first text that cannot give whole index groups, their indices extracted side by side, then
// each text checked and triangulated in document order, so that the failure reported is the
// one reading the texts one by one would meet first.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::FlushTexts(PrimitiveKind kind) {
  const size_t n = pending.Size();
  if (n == 0) return 1;
  pending.SetSize(0);
  pendingChars = 0;
  struct Batch {
    PendingText* texts;
    size_t count;
    int pieces;
    int stride;
    IndexComponent components[3];
    int used;
    int* outs[3];
  } batch{pending.Get(), n, 1, stride, {}, 1, {}};
  const size_t threads = static_cast<size_t>(KEPMOXMLParserUtils::GetConversionThreads());
  size_t pieces = n / kTextsPerPiece + 1;
  if (pieces > threads) pieces = threads;
  if (pieces > KEPMOXMLParserUtils::kMostPieces) pieces = KEPMOXMLParserUtils::kMostPieces;
  if (pieces < 1) pieces = 1;
  batch.pieces = static_cast<int>(pieces);
  KEPMOXMLParserUtils::RunSideBySide(batch.pieces, [](int piece, void* context) {
    Batch& b = *static_cast<Batch*>(context);
    const size_t from = b.count * static_cast<size_t>(piece) / static_cast<size_t>(b.pieces);
    const size_t to = b.count * (static_cast<size_t>(piece) + 1) / static_cast<size_t>(b.pieces);
    for (size_t j = from; j < to; ++j)
      b.texts[j].tokens = KEPMOXMLParserUtils::CountTokens(b.texts[j].data, b.texts[j].length);
  }, &batch);

  size_t usable = n;
  Failure failure = Failure::ExtendedIndexList;
  size_t total = 0;
  for (size_t j = 0; j < n; ++j) {
    PendingText& t = batch.texts[j];
    t.first = static_cast<int>(total);
    if (t.tokens == 0) continue;
    if (stride < 1 || vertexInput.offset < 0) {
      usable = j, failure = Failure::ExtendedNoVertexInput;
      break;
    }
    if (t.tokens % stride != 0) {
      usable = j, failure = Failure::ExtendedIndexList;
      break;
    }
    total += static_cast<size_t>(t.tokens / stride);
  }

  const bool withNormals = normalInput.offset >= 0, withTex = texInput.offset >= 0;
  cornerPositions.SetSize(0);
  cornerNormals.SetSize(0);
  cornerTexCoords.SetSize(0);
  if (!cornerPositions.Grow(total + 1) || (withNormals && !cornerNormals.Grow(total + 1)) ||
      (withTex && !cornerTexCoords.Grow(total + 1)))
    return Fail(Failure::ExtendedWorkingArrays);
  batch.count = usable;
  batch.components[0].offset = vertexInput.offset;
  batch.outs[0] = cornerPositions.Get();
  if (withNormals) batch.components[batch.used].offset = normalInput.offset, batch.outs[batch.used++] = cornerNormals.Get();
  if (withTex) batch.components[batch.used].offset = texInput.offset, batch.outs[batch.used++] = cornerTexCoords.Get();
  KEPMOXMLParserUtils::RunSideBySide(batch.pieces, [](int piece, void* context) {
    Batch& b = *static_cast<Batch*>(context);
    const size_t from = b.count * static_cast<size_t>(piece) / static_cast<size_t>(b.pieces);
    const size_t to = b.count * (static_cast<size_t>(piece) + 1) / static_cast<size_t>(b.pieces);
    for (size_t j = from; j < to; ++j) {
      PendingText& t = b.texts[j];
      if (t.tokens == 0) continue;
      IndexComponent components[3];
      for (int c = 0; c < b.used; ++c) {
        components[c].offset = b.components[c].offset;
        components[c].values = b.outs[c] + t.first;
      }
      t.whole = ExtractIndexComponents(t.data, t.length, t.tokens / b.stride, b.stride, components, b.used);
      t.bad = 0;
      for (int c = 0; c < b.used; ++c)
        if (components[c].badToken) t.bad |= 1u << c;
    }
  }, &batch);

  for (size_t j = 0; j < usable; ++j) {
    const PendingText& t = batch.texts[j];
    if (t.tokens == 0) continue;
    const int count = t.tokens / stride;
    if (!t.whole || t.bad) return Fail(Failure::ExtendedIndexList);
    if (!CheckCorners(cornerPositions.Get() + t.first, withNormals ? cornerNormals.Get() + t.first : nullptr,
                      withTex ? cornerTexCoords.Get() + t.first : nullptr, count))
      return 0;
    if (!AppendCorners(kind, t.first, count)) return 0;
  }
  if (usable < n) return Fail(failure);
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReadPrimitives() {
  KEPIDOMNodeList_var children = mesh->GetChildNodes();
  const int childCount = children.IsNull() ? 0 : children->GetLength();
  for (int i = 0; i < childCount; ++i) {
    KEPIDOMNode_var child = children->Item(i);
    if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
    const PrimitiveKind kind = KindOf(child->GetNodeName().Std());
    if (kind == PrimitiveKind::Other) continue;  // source, vertices, extra
    if (kind == PrimitiveKind::Lines) {
      if (!linesSkipped)
        ConsolePrintf("Geometry \"%s\": lines and line strips are not imported\n", entryId.ConvertToChar());
      linesSkipped = true;
      continue;
    }
    if (!ReadPrimitive(child, kind)) return Fail(Failure::ExtendedPrimitiveFailed);
    // Three corners per triangle, counted by int.
    if (triPositions.Size() > static_cast<size_t>(INT_MAX / 3) * 3) return Fail(Failure::ExtendedTooManyTriangles);
  }
  return 1;
}

// Corners without a normal or texture entry (a primitive without the input, in a mesh where
// others have it) get one of zeros: no direction, texture origin.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::FillGaps() {
  struct Gap {
    bool open;
    Buffer<int>& indices;
    MergedValues& values;
  } gaps[2] = {{normalsActive && normalGaps, triNormals, normals}, {texActive && texGaps, triTexCoords, texCoords}};
  for (Gap& gap : gaps) {
    if (!gap.open) continue;
    const int zero = gap.values.Entries();
    if (!gap.values.data.Grow(gap.values.width)) return Fail(Failure::ExtendedWorkingArrays);
    for (size_t k = 0; k < gap.values.width; ++k) gap.values.data.Push(0.0);
    const size_t n = gap.indices.Size();
    for (size_t j = 0; j < n; ++j)
      if (gap.indices[j] < 0) gap.indices[j] = zero;
  }
  return 1;
}

// What construction will make, counted before it makes it, as the default import counts it.
unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::ReserveMesh(int triangleCount) {
  const long long cornerCount = 3LL * triangleCount;
  const long long vertices = generateTexCoords ? cornerCount : positionCount;
  size_t meshBytes = KEPIPolyMesh::StorageBytesFor(vertices > INT_MAX ? INT_MAX : static_cast<int>(vertices),
                                                   triangleCount, normalsActive || hasVertexNormals,
                                                   generateTexCoords && texActive);
  meshBytes += sizeof(KEPPolyBody) + sizeof(KEPPolyFace);
  if (generateTexCoords && positionCount > 0)
    meshBytes += static_cast<size_t>(positionCount) * sizeof(KEPRawCollint) +
                 static_cast<size_t>(cornerCount) * sizeof(int);
  if (!parser.m_meter.Reserve(meshBytes, 0)) {
    parser.m_meter.Report("the mesh of geometry \"" + entryId.Std() + "\"", meshBytes);
    return Fail(Failure::ExtendedMeshMemory);
  }
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::BuildAndStore(int triangleCount) {
  CornerValues cornerNormalValues, cornerTexValues;
  if (normalsActive) {
    cornerNormalValues.data = normals.data.Get();
    cornerNormalValues.indices = triNormals.Get();
    cornerNormalValues.width = 3;
  }
  if (texActive && generateTexCoords) {
    cornerTexValues.data = texCoords.data.Get();
    cornerTexValues.indices = triTexCoords.Get();
    cornerTexValues.width = 2;
  }
  KEPRawCollint* vertexMapping = nullptr;
  KEPPolyBody* body = BuildBody(allocator, positionCount, triangleCount, positions.Get(), triPositions.Get(),
                                cornerNormalValues, hasVertexNormals ? vertexNormals.Get() : nullptr,
                                parser.m_generateTexCoords, vertexMapping, cornerTexValues);
  if (!body) {
    delete[] vertexMapping;
    return Fail(Failure::ExtendedMeshConstruction);
  }
  KEPMOColladaParserSkin* skin = parser.GetOrCreateParserSkin(reading.fileId);
  if (!skin) {
    body->Release();
    delete[] vertexMapping;
    return Fail(Failure::ExtendedMeshNoContainer);
  }
  skin->SetMesh(entryId, body);
  if (skin->GetSkinIndex(entryId) < 0) {
    delete[] vertexMapping;
    return Fail(Failure::ExtendedMeshNoContainer);
  }
  skin->SetVertexMapping(entryId, vertexMapping);
  KEPIDOMNode_var texture = parser.Find_technique(mesh, "Velmora", "texture");
  if (!texture.IsNull()) {
    KEPUnicodeString name;
    xml.GetNodeText(texture, name);
    skin->SetTexture(entryId, name);
  }
  return 1;
}

unsigned char KEPMOColladaParser::ExtendedReading::MeshBuild::Run() {
  IndexSources();
  if (!ReadVertices() || !ReadPrimitives() || !FillGaps()) return 0;
  const int triangleCount = static_cast<int>(triPositions.Size() / 3);
  // A mesh of no faces (lines only, empty primitives, no positions) has no body to store.
  if (triangleCount == 0 || positionCount == 0) {
    ConsolePrintf("Geometry \"%s\" has no triangles: not stored\n", entryId.ConvertToChar());
    return 1;
  }
  return ReserveMesh(triangleCount) && BuildAndStore(triangleCount);
}

// ---- The section --------------------------------------------------------------------------

unsigned char KEPMOColladaParser::ExtendedReading::BuildGeometry(const KEPIDOMNode_var& geometry,
                                                                 const KEPUnicodeString& entryId) {
  KEPIDOMNode_var mesh = xml.FindNode(geometry, "mesh", 0, 0, nullptr);
  if (mesh.IsNull()) {
    // spline, convex_mesh, brep: no faces the host takes.
    KEPUnicodeString kind("nothing");
    KEPIDOMNodeList_var children = geometry->GetChildNodes();
    const int childCount = children.IsNull() ? 0 : children->GetLength();
    for (int i = 0; i < childCount; ++i) {
      KEPIDOMNode_var child = children->Item(i);
      if (child.IsNull() || child->GetNodeType() != KEP_DOM_ELEMENT_NODE) continue;
      kind = child->GetNodeName();
      if (!(kind == "asset")) break;
    }
    ConsolePrintf("Geometry \"%s\" holds no mesh (%s): skipped\n", entryId.ConvertToChar(), kind.ConvertToChar());
    return 1;
  }
  MeshBuild build(*this, mesh, entryId);
  return build.Run();
}

unsigned char KEPMOColladaParser::ExtendedReading::ReadGeometries() {
  // Every library_geometries of the document, every geometry of each, in document order.
  for (int libraryIndex = 0;; ++libraryIndex) {
    KEPIDOMNode_var library = xml.FindNode(collada, "library_geometries", libraryIndex, 0, nullptr);
    if (library.IsNull()) break;
    for (int index = 0;; ++index) {
      KEPIDOMNode_var geometry = xml.FindNode(library, "geometry", index, 0, nullptr);
      if (geometry.IsNull()) break;
      KEPUnicodeString id;
      xml.GetNodeAttribute(geometry, "id", id);  // a missing id is the empty entry id
      if (!BuildGeometry(geometry, id)) return Fail(Failure::ExtendedGeometryFailed);
    }
  }
  return 1;
}
