// The per-document skin container and the four typed pointer lists.
#ifndef KEPMO_COLLADA_PARSER_SKIN_H
#define KEPMO_COLLADA_PARSER_SKIN_H

#include <cstddef>

#include "../HostInterfaces/KEPMotionFramework.h"
#include "../HostInterfaces/KEPPolyMesh.h"
#include "../HostInterfaces/KEPSystemTypes.h"
#include "KEPMOColladaExport.h"

class KEPMOColladaParserSkin;

// A list of T* over the host's KEPMAVoidList. It owns none of its elements. Every operation has
// one definition shared by the four instantiations below.
template <class T>
class KEPMO_COLLADA_API KEPMATypedPtrList : public KEPMAVoidList {
 public:
  KEPMATypedPtrList(KEPMemAllocator& allocator, int bufferSize, int growth, void* reserved)
      : KEPMAVoidList(allocator, bufferSize, growth, reserved) {}
  KEPMATypedPtrList(const KEPMATypedPtrList& other);
  KEPMATypedPtrList& operator=(const KEPMATypedPtrList& other);

  // Appends other's elements (as they were when the call began; a list appended to itself
  // doubles).
  void AppendList(const KEPMATypedPtrList& other);
  // Makes target a copy of this list.
  void CopyTo(KEPMATypedPtrList& target) const;
  // 0-based index of the first element equal to value at an index >= from, or -1. A negative
  // from searches from the start.
  int Locate(T* value, int from) const;
  // Removes every element equal to value at an index >= from, closing the gaps in order. A
  // negative from removes from the start.
  void RemoveValue(T* value, int from);

  // Appends one element; false when the storage could not grow (the list is unchanged).
  bool Append(T* value) {
    if (!IncreaseSize(1)) return false;
    GetSlots()[GetNbElements() - 1] = value;
    return true;
  }
  T* operator[](int i) const { return static_cast<T*>(GetSlots()[i]); }
  void Set(int i, T* value) { GetSlots()[i] = value; }
  int Size() const { return GetNbElements(); }
  // The element array: Size() slots.
  T** GetArray() const { return reinterpret_cast<T**>(GetSlots()); }

 private:
  // The container grows its lists together and shrinks them back when one cannot grow.
  friend class KEPMOColladaParserSkin;
};

// The operations are defined here, once for every element type, so that each user instantiates
// them with its own element types (the host's KEPListOfInt carries no export visibility).
template <class T>
inline KEPMATypedPtrList<T>::KEPMATypedPtrList(const KEPMATypedPtrList& other)
    : KEPMAVoidList(other.GetAllocator(), other.GetBufferSize(), 8, nullptr) {
  other.CopyTo(*this);
}

template <class T>
inline KEPMATypedPtrList<T>& KEPMATypedPtrList<T>::operator=(const KEPMATypedPtrList& other) {
  other.CopyTo(*this);
  return *this;
}

template <class T>
inline void KEPMATypedPtrList<T>::AppendList(const KEPMATypedPtrList& other) {
  // The count is read once, so a list appended to itself takes only the elements it held when
  // the call began. Each element is read after the growth, from the (possibly moved) storage.
  const int count = other.GetNbElements();
  for (int i = 0; i < count; ++i) {
    if (!IncreaseSize(1)) return;
    GetSlots()[GetNbElements() - 1] = other.GetSlots()[i];
  }
}

template <class T>
inline void KEPMATypedPtrList<T>::CopyTo(KEPMATypedPtrList& target) const {
  // A list copied to itself already is the copy; emptying it first would lose the elements.
  if (&target == this) return;
  target.SetNbElements(0);
  target.SetBufferSize(GetNbElements());
  target.AppendList(*this);
}

template <class T>
inline int KEPMATypedPtrList<T>::Locate(T* value, int from) const {
  const int count = GetNbElements();
  void** slots = GetSlots();
  for (int i = from < 0 ? 0 : from; i < count; ++i)
    if (slots[i] == value) return i;
  return -1;
}

template <class T>
inline void KEPMATypedPtrList<T>::RemoveValue(T* value, int from) {
  const int count = GetNbElements();
  void** slots = GetSlots();
  int kept = from < 0 ? 0 : from;
  if (kept >= count) return;
  // One pass: the kept elements move down over the removed ones, in order.
  for (int i = kept; i < count; ++i)
    if (slots[i] != value) slots[kept++] = slots[i];
  SetNbElements(kept);
}

typedef KEPMATypedPtrList<KEPPolyBody> KEPMAPolyBodyPtrList;
typedef KEPMATypedPtrList<KEPMOColladaParserSkin> KEPMAColladaParserSkinPtrList;
typedef KEPMATypedPtrList<KEPPolySurfaceVertexSkinLayer> KEPMAPolySurfaceVertexSkinLayerPtrList;
typedef KEPMATypedPtrList<KEPListOfInt> KEPMAKEPListOfIntPtrList;
typedef KEPMATypedPtrList<KEPMOSkeleton> KEPMASkeletonPtrList;

// KEPMOColladaParserSkin gathers what the geometries and skin controllers of one document
// produced, as entries keyed by skin id (a geometry's id). Each entry holds the bind-pose
// skeleton, the body, the vertex mapping, the skin layer and the texture name; any of them may
// be null (the texture empty). Entries are only added, never removed; ids are unique.
//
// Ownership: the container holds one hold on each skeleton and one reference on each skin
// layer, owns the vertex mappings, and owns one reference on each body: SetMesh takes over the
// caller's reference, and the destructor gives it up whether or not the meshes were handed over
// (a host that takes the bodies takes references of its own). Storing a different mesh or
// mapping under an id disposes of the one it replaces.
//
// A store that cannot grow the container (the allocator refused) disposes of what it was given
// (the hold, the reference, the mapping), so nothing leaks; the container is left unchanged.
//
// Made with operator new(size, KEPMemAllocator&) and destroyed with RemoveInstance.
class KEPMO_COLLADA_API KEPMOColladaParserSkin {
 public:
  explicit KEPMOColladaParserSkin(KEPMOFactory& factory);
  virtual ~KEPMOColladaParserSkin();

  // Storage from the allocator; null when it refuses, and then no constructor runs.
  static void* operator new(size_t size, KEPMemAllocator& allocator) noexcept;
  static void operator delete(void* p, KEPMemAllocator& allocator);
  // Runs the destructor (when p is not null) and returns the storage to the allocator.
  static void RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaParserSkin* p);

  // Store operations: each updates the entry of id, or appends one.
  void SetSkeleton(const KEPUnicodeString& id, KEPMOSkeleton* skeleton);
  void SetSkinLayer(const KEPUnicodeString& id, KEPPolySurfaceVertexSkinLayer* layer);
  void SetMesh(const KEPUnicodeString& id, KEPPolyBody* mesh);
  void SetVertexMapping(const KEPUnicodeString& id, KEPRawCollint* mapping);
  void SetTexture(const KEPUnicodeString& id, KEPUnicodeString& texture);

  // Reading. Index-based operations are meant for 0 <= index < GetNbSkins(); outside it they
  // give null or the empty string.
  int GetNbSkins();
  KEPUnicodeString GetSkinId(int index);
  // 0-based index of id's entry, or -1.
  int GetSkinIndex(const KEPUnicodeString& id);
  // The skeleton of entry 0, or null when there is no entry.
  KEPMOSkeleton* GetSkeleton();
  KEPMOSkeleton** GetSkeletons();
  KEPPolyBody* GetMesh(int index, unsigned char handOver);
  KEPPolyBody** GetMeshes(unsigned char handOver);
  KEPRawCollint* GetVertexMapping(int index);
  KEPPolySurfaceVertexSkinLayer* GetSkinLayer(int index);
  KEPPolySurfaceVertexSkinLayer** GetSkinLayers();
  KEPUnicodeString GetTexture(int index);
  // True until the meshes are handed over (GetMesh or GetMeshes with a non-zero argument).
  bool OwnsMeshes() const { return m_ownsMeshes != 0; }

 protected:
  static void operator delete(void* p);

 private:
  friend class KEPMOColladaParser;
  friend class KEPMOColladaParserSkinTestAccess;
  // Appends one entry, taking no hold or reference of its own. False (container unchanged) when
  // a list could not grow.
  bool Append(const KEPUnicodeString& id, KEPMOSkeleton* skeleton, KEPPolyBody* mesh,
              KEPRawCollint* mapping, KEPPolySurfaceVertexSkinLayer* layer,
              const KEPUnicodeString& texture);
  KEPIPolyMesh* GetPolyMesh(int index);
  bool IsEntry(int index) const;

  unsigned char m_ownsMeshes;
  KEPMOFactory* m_factory;
  KEPListValKEPUnicodeString m_skinIds;
  KEPMASkeletonPtrList m_skeletons;
  KEPMAPolyBodyPtrList m_meshes;
  KEPMAKEPListOfIntPtrList m_vertexMappings;
  KEPMAPolySurfaceVertexSkinLayerPtrList m_skinLayers;
  KEPListValKEPUnicodeString m_textures;
  // id -> entry index + 1, so that look-ups by id stay constant time for documents with many
  // geometries (the ids list alone gives the same answer in linear time).
  KEPHashDico m_skinIndex{10};
};

#endif
