// The per-document skin container and the typed pointer lists.
// (Filled in with the geometry import.)
#include "KEPMOColladaParserSkin.h"

#include <new>

template <class T>
KEPMATypedPtrList<T>::KEPMATypedPtrList(const KEPMATypedPtrList& other)
    : KEPMAVoidList(other.GetAllocator(), other.GetBufferSize(), 8, nullptr) {
  other.CopyTo(*this);
}
template <class T>
KEPMATypedPtrList<T>& KEPMATypedPtrList<T>::operator=(const KEPMATypedPtrList& other) {
  other.CopyTo(*this);
  return *this;
}
template <class T>
void KEPMATypedPtrList<T>::AppendList(const KEPMATypedPtrList&) {}
template <class T>
void KEPMATypedPtrList<T>::CopyTo(KEPMATypedPtrList&) const {}
template <class T>
int KEPMATypedPtrList<T>::Locate(T*, int) const { return -1; }
template <class T>
void KEPMATypedPtrList<T>::RemoveValue(T*, int) {}

template class KEPMATypedPtrList<KEPPolyBody>;
template class KEPMATypedPtrList<KEPMOColladaParserSkin>;
template class KEPMATypedPtrList<KEPPolySurfaceVertexSkinLayer>;
template class KEPMATypedPtrList<KEPListOfInt>;
template class KEPMATypedPtrList<KEPMOSkeleton>;

KEPMOColladaParserSkin::KEPMOColladaParserSkin(KEPMOFactory& factory)
    : m_ownsMeshes(1),
      m_factory(&factory),
      m_skeletons(factory.GetAllocator(), 5, 8, nullptr),
      m_meshes(factory.GetAllocator(), 5, 8, nullptr),
      m_vertexMappings(factory.GetAllocator(), 5, 8, nullptr),
      m_skinLayers(factory.GetAllocator(), 5, 8, nullptr) {}
KEPMOColladaParserSkin::~KEPMOColladaParserSkin() {}
void* KEPMOColladaParserSkin::operator new(size_t size, KEPMemAllocator& allocator) { return allocator.Allocate(size); }
void KEPMOColladaParserSkin::operator delete(void* p, KEPMemAllocator& allocator) { allocator.Free(p); }
void KEPMOColladaParserSkin::operator delete(void*) {}
void KEPMOColladaParserSkin::RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaParserSkin* p) {
  if (p) p->~KEPMOColladaParserSkin();
  allocator.Free(p);
}
void KEPMOColladaParserSkin::SetSkeleton(const KEPUnicodeString&, KEPMOSkeleton*) {}
void KEPMOColladaParserSkin::SetSkinLayer(const KEPUnicodeString&, KEPPolySurfaceVertexSkinLayer*) {}
void KEPMOColladaParserSkin::SetMesh(const KEPUnicodeString&, KEPPolyBody*) {}
void KEPMOColladaParserSkin::SetVertexMapping(const KEPUnicodeString&, KEPRawCollint*) {}
void KEPMOColladaParserSkin::SetTexture(const KEPUnicodeString&, KEPUnicodeString&) {}
int KEPMOColladaParserSkin::GetNbSkins() { return 0; }
KEPUnicodeString KEPMOColladaParserSkin::GetSkinId(int) { return KEPUnicodeString(); }
int KEPMOColladaParserSkin::GetSkinIndex(const KEPUnicodeString&) { return -1; }
KEPMOSkeleton* KEPMOColladaParserSkin::GetSkeleton() { return nullptr; }
KEPMOSkeleton** KEPMOColladaParserSkin::GetSkeletons() { return nullptr; }
KEPPolyBody* KEPMOColladaParserSkin::GetMesh(int, unsigned char) { return nullptr; }
KEPPolyBody** KEPMOColladaParserSkin::GetMeshes(unsigned char) { return nullptr; }
KEPRawCollint* KEPMOColladaParserSkin::GetVertexMapping(int) { return nullptr; }
KEPPolySurfaceVertexSkinLayer* KEPMOColladaParserSkin::GetSkinLayer(int) { return nullptr; }
KEPPolySurfaceVertexSkinLayer** KEPMOColladaParserSkin::GetSkinLayers() { return nullptr; }
KEPUnicodeString KEPMOColladaParserSkin::GetTexture(int) { return KEPUnicodeString(); }
void KEPMOColladaParserSkin::Append(const KEPUnicodeString&, KEPMOSkeleton*, KEPPolyBody*, KEPRawCollint*, KEPPolySurfaceVertexSkinLayer*, const KEPUnicodeString&) {}
KEPIPolyMesh* KEPMOColladaParserSkin::GetPolyMesh(int) { return nullptr; }
