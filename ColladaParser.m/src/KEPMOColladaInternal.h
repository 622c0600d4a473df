// Shared by the module's sources, in kepmo::detail (none of it is published): the failure
// output, the console helper, the limits, the guarded scratch arrays and layer references of
// the reading steps, and the index-list readers.
#ifndef KEPMO_COLLADA_INTERNAL_H
#define KEPMO_COLLADA_INTERNAL_H

#include <climits>
#include <cstdint>
#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>

#include "../../HostInterfaces/KEPPolyMesh.h"
#include "../../HostInterfaces/KEPMaths.h"
#include "../../HostInterfaces/KEPMotionFramework.h"
#include "../../HostInterfaces/KEPSystemTypes.h"
#include "../../HostInterfaces/KEPXMLLayer.h"
#include "KEPMOColladaFailurePoints.h"

class KEPIPolyMesh;

namespace kepmo {
namespace detail {

using Failure = KEPMOColladaFailurePoint;

// Writes a failure point to the error stream and gives false. Every failure point of the
// import goes through here, named by its entry in the table (KEPMOColladaFailurePoints.h).
unsigned char Fail(KEPMOXMLParserUtils& xml, Failure point);

// printf-style line on standard output (node dump, look-up notices, assertion banner, writer
// notices). Separate from the parser's error stream.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void ConsolePrintf(const char* format, ...);

// Deepest nesting of scene nodes that the joint step and the node dump follow. Deeper
// documents fail cleanly instead of exhausting the stack.
constexpr int kMaxNodeDepth = 2000;

// Most nodes that instance_node copies may add to the extended import's scene: instancing
// multiplies (a node that instances another twice, down twenty levels, would make a million
// copies), and a document must not buy unbounded work and memory that way.
constexpr int kMaxInstancedNodes = 200000;

// Largest number of white-space separated tokens that a text of `length` characters can hold:
// every token takes at least one character and every separator one more.
inline long long MaxTokens(size_t length) { return (static_cast<long long>(length) + 1) / 2; }

// count * perItem as a checked product: false when either is negative or the product leaves
// the range of int.
inline bool CheckedProduct(long long count, long long perItem, int& product) {
  if (count < 0 || perItem < 0) return false;
  if (perItem != 0 && count > INT_MAX / perItem) return false;
  product = static_cast<int>(count * perItem);
  return true;
}

// count * perItem numbers are a sound request for a text of textLength characters: a checked
// product that the text could hold. Checked before anything is allocated, so a small document
// cannot ask for huge arrays.
inline bool CountFits(long long count, long long perItem, size_t textLength) {
  int product = 0;
  return CheckedProduct(count, perItem, product) && product <= MaxTokens(textLength);
}

// Asks Scratch for an array of plain values left unset: for an array that a reader fills
// whole before anything reads it (the step fails, and the array is not read, where the reader
// does not fill it).
struct Unset {};

// A scratch array from the host allocator, returned when the guard goes out of scope (on every
// way out of a step). Elements are value-initialised (unless Unset is given). Get() is
// null when n < 0 or the allocator refused.
template <class T>
class Scratch {
 public:
  Scratch(KEPMemAllocator& allocator, long long n) : m_allocator(&allocator) {
    if (!Allocate(n)) return;
    for (size_t i = 0; i < m_count; ++i) new (m_items + i) T();
  }
  // Values left unset: the first write of each is the reader's (for a large array, the first
  // touch of its fresh pages happens where the reader works, side by side).
  Scratch(KEPMemAllocator& allocator, long long n, Unset) : m_allocator(&allocator) {
    static_assert(std::is_trivially_default_constructible<T>::value && std::is_trivially_destructible<T>::value,
                  "only plain values can be left unset");
    Allocate(n);
  }
  ~Scratch() { Reset(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* Get() const { return m_items; }
  T& operator[](size_t i) const { return m_items[i]; }
  explicit operator bool() const { return m_items != nullptr; }
  // Returns the storage now.
  void Reset() {
    if (!m_items) return;
    for (size_t i = 0; i < m_count; ++i) m_items[i].~T();
    m_allocator->Free(m_items);
    m_items = nullptr;
    m_count = 0;
  }

 private:
  KEPMemAllocator* m_allocator;
  bool Allocate(long long n) {
    if (n < 0 || static_cast<unsigned long long>(n) > SIZE_MAX / sizeof(T)) return false;
    const size_t count = static_cast<size_t>(n);
    void* p = m_allocator->Allocate(count == 0 ? sizeof(T) : count * sizeof(T));
    if (!p) return false;
    m_items = static_cast<T*>(p);
    m_count = count;
    return true;
  }

  T* m_items = nullptr;
  size_t m_count = 0;
};

// An element's text, read in place: a view into the document where the text is one piece
// (bulk arrays always are), else the joined copy that GetNodeText gives. The node handle is
// held, so the view stays valid as long as this object lives, and until the view of another
// bulk text is asked for (the host may then give its memory back). Read gives what GetNodeText
// gives.
class NodeText {
 public:
  unsigned char Read(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& node) {
    m_node = node;
    m_copy.Clear();
    if (xml.GetNodeTextView(node, m_data, m_length)) return 1;
    const unsigned char ok = xml.GetNodeText(node, m_copy);
    m_data = m_copy.ConvertToChar();
    m_length = m_copy.Std().size();
    return ok;
  }
  const char* Data() const { return m_data; }
  size_t Length() const { return m_length; }

 private:
  KEPIDOMNode_var m_node;
  KEPUnicodeString m_copy;
  const char* m_data = "";
  size_t m_length = 0;
};

// Holds one reference on a layer (of a mesh, or a skin layer) and gives it up when the holder
// goes out of scope, on every way out, unless Reset gives it up sooner.
template <class Layer>
class LayerReference {
 public:
  LayerReference() = default;
  explicit LayerReference(Layer* layer) : m_layer(layer) {}
  ~LayerReference() { Reset(); }
  LayerReference(const LayerReference&) = delete;
  LayerReference& operator=(const LayerReference&) = delete;
  // Where a host call that hands out a reference puts it.
  Layer*& Out() { return m_layer; }
  Layer* Get() const { return m_layer; }
  void Reset() {
    if (m_layer) m_layer->Release();
    m_layer = nullptr;
  }

 private:
  Layer* m_layer = nullptr;
};

// One component of an index list of groups of `stride` integers: the integer at position
// `offset` of every group (none when the offset lies outside 0 .. stride - 1).
struct IndexComponent {
  int offset = -1;
  int* values = nullptr;  // room for one integer per group
  bool badToken = false;  // out: one of its tokens is not a base-10 integer
};

// ProcessNode_IntegersFromNode on a text given as characters: its checks, its failure points
// (written to `xml`) and its result.
unsigned char IntegersFromText(KEPMOXMLParserUtils& xml, const char* text, size_t length, int* values, int count,
                               int offset, int stride);

// `count` integers of a list (one per group) into a fresh array. A count that the text cannot
// hold is refused before anything is allocated, after the integer reader's own failure (it
// counts the tokens before it stores any, so room for one value is enough); an array that the
// allocator refuses reaches the reader as no buffer. False once the reader's failure point is
// written.
bool ReadIntegerList(KEPMOXMLParserUtils& xml, KEPMemAllocator& allocator, const NodeText& text, int count,
                     std::optional<Scratch<int>>& values);

// Reads several components of one index list in a single pass over its text, each as
// ProcessNode_IntegersFromNode reads one: per component, integers are stored group by group
// up to and including its first token that is not an integer. Gives false when the text does
// not hold exactly count * stride tokens (or that product is not an int), whatever was stored.
// At most 8 components.
bool ExtractIndexComponents(const char* text, size_t length, int count, int stride, IndexComponent* components,
                            int componentCount);

// The values of each triangle corner (normals, texture coordinates): `width` doubles per
// corner, either laid out corner by corner, or picked from a source's data by a per-corner
// index (then every index lies within the data). Empty when there are none.
struct CornerValues {
  const double* data = nullptr;
  const int* indices = nullptr;
  size_t width = 0;
  explicit operator bool() const { return data != nullptr; }
  const double* At(size_t corner) const {
    return data + width * (indices ? static_cast<size_t>(indices[corner]) : corner);
  }
};

// The body of a mesh, as CreateMesh makes it, from arguments the caller has checked: every
// triangle index lies in 0 .. positionCount - 1, and the corner values have a value for each
// of the 3 x triangleCount corners. Triangles whose corners repeat a position are skipped. With
// generateTexCoords each proper triangle gets three vertices of its own and vertexMapping (new,
// the caller's even when null is returned) lists per position the vertices made from it;
// otherwise one vertex per position. Per-position normals (vertexNormals) win over corner
// normals. Null when a host call failed.
KEPPolyBody* BuildBody(KEPMemAllocator& allocator, int positionCount, int triangleCount, const double* positions,
                       const int* triangleIndices, const CornerValues& cornerNormals, const double* vertexNormals,
                       unsigned char generateTexCoords, KEPRawCollint*& vertexMapping,
                       const CornerValues& cornerTexCoords);

// ---- Skins (the default's controller step and the extended one) ------------------------

// Influences whose weight is not above this are dropped.
constexpr double kMinSkinWeight = 1e-6;

// A ∘ B: apply B first, then A.
KEPCDSTransformation Product(const KEPCDSTransformation& a, const KEPCDSTransformation& b);

// Reads the offsets of the vertex_weights inputs. Gives nothing, or a failure point.
std::optional<Failure> ReadInfluenceOffsets(KEPMOXMLParserUtils& xml, const KEPIDOMNode_var& vertexWeights,
                                            int& jointOffset, int& weightOffset, int& largestOffset);

// How many of a skin's first positions get weights on the mesh of its container entry (`entry`:
// the entry exists; its vertex mapping and mesh, either may be null): the positions that the
// mesh has vertices for.
int MappedPositionCount(bool entry, KEPRawCollint* mapping, KEPIPolyMesh* mesh, int positionCount);

// What a skin stores, counted against the memory limit: a layer call per vertex that a mapped
// position's weights go to, with at most that position's influences, and the bind-pose skeleton.
size_t SkinStorageBytes(const int* influencesOf, int positionCount, int mappedPositions,
                        const KEPRawCollint* mapping, int jointCount);

// ---- Joints of the scene (the default's scene step and the extended one) ----------------

// Marks, in a joint's name, the parent of a chain's root: the synthetic root made over several
// top-level joints.
constexpr const char* kInvisibleMarker = "##invizible";

// A joint just made from a node: marked, and a chain root when it has no parent or hangs under
// the synthetic root.
inline void MarkSceneJoint(KEPMOSkeletonJointDescription& joint) {
  joint.SetMarked(true);
  const KEPMOSkeletonJointDescription* parent = joint.GetParent();
  if (!parent || (parent->GetName() && parent->GetName()->SearchSubString(kInvisibleMarker) >= 0))
    joint.SetChainRoot(true);
}

}  // namespace detail
}  // namespace kepmo

#endif
