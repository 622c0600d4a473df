// The per-document skin container and the typed pointer lists.
#include "KEPMOColladaParserSkin.h"

#include <cstdint>
#include <new>

// ---- Life of a container ----------------------------------------------------------------

KEPMOColladaParserSkin::KEPMOColladaParserSkin(KEPMOFactory& factory)
    : m_ownsMeshes(1),
      m_factory(&factory),
      m_skeletons(factory.GetAllocator(), 5, 8, nullptr),
      m_meshes(factory.GetAllocator(), 5, 8, nullptr),
      m_vertexMappings(factory.GetAllocator(), 5, 8, nullptr),
      m_skinLayers(factory.GetAllocator(), 5, 8, nullptr) {}

KEPMOColladaParserSkin::~KEPMOColladaParserSkin() {
  // The container's reference on each body is its own: a host that took the bodies over
  // (GetMesh/GetMeshes with a hand-over) took references of its own on them, so giving this one
  // up is due also after a hand-over. Keeping it would leak the bodies; dropping it at the
  // hand-over would leave this container pointing at bodies the host may already have freed.
  // The owns-meshes flag therefore only records whether the meshes were handed over.
  const int count = m_meshes.Size();
  for (int i = 0; i < count; ++i) {
    if (KEPPolyBody* body = m_meshes[i]) {
      body->Release();
      m_meshes.Set(i, nullptr);
    }
  }
  for (int i = 0; i < count; ++i) {
    if (KEPMOSkeleton* skeleton = m_skeletons[i]) {
      m_factory->Release(skeleton);
      m_skeletons.Set(i, nullptr);
    }
    if (KEPPolySurfaceVertexSkinLayer* layer = m_skinLayers[i]) {
      layer->Release();
      m_skinLayers.Set(i, nullptr);
    }
    if (KEPRawCollint* mapping = m_vertexMappings[i]) {
      delete[] mapping;
      m_vertexMappings.Set(i, nullptr);
    }
  }
}

void* KEPMOColladaParserSkin::operator new(size_t size, KEPMemAllocator& allocator) noexcept {
  return allocator.Allocate(size);
}

void KEPMOColladaParserSkin::operator delete(void* p, KEPMemAllocator& allocator) { allocator.Free(p); }

// Storage goes back to an allocator only through RemoveInstance.
void KEPMOColladaParserSkin::operator delete(void*) {}

void KEPMOColladaParserSkin::RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaParserSkin* p) {
  if (p) p->~KEPMOColladaParserSkin();
  allocator.Free(p);
}

// ---- Storing ----------------------------------------------------------------------------

bool KEPMOColladaParserSkin::Append(const KEPUnicodeString& id, KEPMOSkeleton* skeleton,
                                    KEPPolyBody* mesh, KEPRawCollint* mapping,
                                    KEPPolySurfaceVertexSkinLayer* layer,
                                    const KEPUnicodeString& texture) {
  // The per-entry collections must keep equal lengths: the four lists grow together, and when
  // one of them cannot grow the ones that did are shrunk back.
  const int count = m_skinIds.Size();
  if (!m_skeletons.Append(skeleton) || !m_meshes.Append(mesh) || !m_vertexMappings.Append(mapping) ||
      !m_skinLayers.Append(layer)) {
    m_skeletons.SetNbElements(count);
    m_meshes.SetNbElements(count);
    m_vertexMappings.SetNbElements(count);
    m_skinLayers.SetNbElements(count);
    return false;
  }
  m_skinIds.Append(id);
  m_textures.Append(texture);
  m_skinIndex.Insert(id, reinterpret_cast<void*>(static_cast<intptr_t>(count) + 1));
  return true;
}

void KEPMOColladaParserSkin::SetSkeleton(const KEPUnicodeString& id, KEPMOSkeleton* skeleton) {
  // The new hold comes before the old one goes, so storing the same skeleton again keeps
  // exactly one hold.
  if (skeleton) m_factory->AddRefSkeleton(skeleton);
  const int index = GetSkinIndex(id);
  if (index >= 0) {
    if (KEPMOSkeleton* old = m_skeletons[index]) m_factory->Release(old);
    m_skeletons.Set(index, skeleton);
    return;
  }
  if (!Append(id, skeleton, nullptr, nullptr, nullptr, KEPUnicodeString()))
    m_factory->Release(skeleton);
}

void KEPMOColladaParserSkin::SetSkinLayer(const KEPUnicodeString& id,
                                          KEPPolySurfaceVertexSkinLayer* layer) {
  if (layer) layer->AddRef();
  const int index = GetSkinIndex(id);
  if (index >= 0) {
    if (KEPPolySurfaceVertexSkinLayer* old = m_skinLayers[index]) old->Release();
    m_skinLayers.Set(index, layer);
    return;
  }
  if (!Append(id, nullptr, nullptr, nullptr, layer, KEPUnicodeString()) && layer) layer->Release();
}

void KEPMOColladaParserSkin::SetMesh(const KEPUnicodeString& id, KEPPolyBody* mesh) {
  const int index = GetSkinIndex(id);
  if (index >= 0) {
    // The container owns one reference on the body it replaces; storing the pointer it already
    // holds changes nothing (releasing it would free a body the caller still stores).
    KEPPolyBody* old = m_meshes[index];
    if (old == mesh) return;
    m_meshes.Set(index, mesh);
    if (old) old->Release();
    return;
  }
  if (!Append(id, nullptr, mesh, nullptr, nullptr, KEPUnicodeString()) && mesh) mesh->Release();
}

void KEPMOColladaParserSkin::SetVertexMapping(const KEPUnicodeString& id, KEPRawCollint* mapping) {
  const int index = GetSkinIndex(id);
  if (index >= 0) {
    // As for meshes: a replaced mapping is the container's to destroy, the same one is kept.
    KEPRawCollint* old = m_vertexMappings[index];
    if (old == mapping) return;
    m_vertexMappings.Set(index, mapping);
    delete[] old;
    return;
  }
  if (!Append(id, nullptr, nullptr, mapping, nullptr, KEPUnicodeString())) delete[] mapping;
}

void KEPMOColladaParserSkin::SetTexture(const KEPUnicodeString& id, KEPUnicodeString& texture) {
  const int index = GetSkinIndex(id);
  if (index >= 0) {
    m_textures[index + 1] = texture;
    return;
  }
  Append(id, nullptr, nullptr, nullptr, nullptr, texture);
}

// ---- Reading ----------------------------------------------------------------------------

int KEPMOColladaParserSkin::GetNbSkins() { return m_skinIds.Size(); }

bool KEPMOColladaParserSkin::IsEntry(int index) const { return index >= 0 && index < m_skinIds.Size(); }

KEPUnicodeString KEPMOColladaParserSkin::GetSkinId(int index) {
  return IsEntry(index) ? m_skinIds[index + 1] : KEPUnicodeString();
}

int KEPMOColladaParserSkin::GetSkinIndex(const KEPUnicodeString& id) {
  // The index holds what m_skinIds.Locate(id, 1) - 1 gives, without the linear scan.
  return static_cast<int>(reinterpret_cast<intptr_t>(m_skinIndex.Locate(id))) - 1;
}

KEPMOSkeleton* KEPMOColladaParserSkin::GetSkeleton() { return GetNbSkins() > 0 ? m_skeletons[0] : nullptr; }

KEPMOSkeleton** KEPMOColladaParserSkin::GetSkeletons() { return m_skeletons.GetArray(); }

KEPPolyBody* KEPMOColladaParserSkin::GetMesh(int index, unsigned char handOver) {
  if (handOver) m_ownsMeshes = 0;
  return IsEntry(index) ? m_meshes[index] : nullptr;
}

KEPPolyBody** KEPMOColladaParserSkin::GetMeshes(unsigned char handOver) {
  if (handOver) m_ownsMeshes = 0;
  return m_meshes.GetArray();
}

KEPRawCollint* KEPMOColladaParserSkin::GetVertexMapping(int index) {
  return IsEntry(index) ? m_vertexMappings[index] : nullptr;
}

KEPPolySurfaceVertexSkinLayer* KEPMOColladaParserSkin::GetSkinLayer(int index) {
  return IsEntry(index) ? m_skinLayers[index] : nullptr;
}

KEPPolySurfaceVertexSkinLayer** KEPMOColladaParserSkin::GetSkinLayers() { return m_skinLayers.GetArray(); }

KEPUnicodeString KEPMOColladaParserSkin::GetTexture(int index) {
  return IsEntry(index) ? m_textures[index + 1] : KEPUnicodeString();
}

KEPIPolyMesh* KEPMOColladaParserSkin::GetPolyMesh(int index) {
  KEPPolyBody* body = IsEntry(index) ? m_meshes[index] : nullptr;
  if (!body) return nullptr;
  KEPRawCollPV& faces = body->GetFaces();
  if (faces.Size() != 1) return nullptr;
  KEPPolyFace* face = static_cast<KEPPolyFace*>(faces[1]);
  if (!face) return nullptr;
  KEPIPolySurface* surface = face->GetSurface();
  return surface ? surface->AsMesh() : nullptr;
}
