// Host polyhedral mesh library: reference counting with a process-wide ledger, meshes and
// their layers, the factory and its retriever, bodies and faces, and skin layers.
#include "KEPPolyMesh.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "KEPHostMemory.h"

namespace {

// The ledger is never destroyed: objects may be released from other static destructors at
// process exit, after this file's statics would be gone. Imports on several threads make and
// release objects side by side, so every use of the set holds the lock (taken a few times per
// mesh or skin, never per vertex).
struct PolyLedger {
  std::mutex mutex;
  std::unordered_set<const KEPPolyRefCounted*> live;
  long badReleases = 0;
};

PolyLedger& Ledger() {
  static PolyLedger* ledger = new PolyLedger;
  return *ledger;
}

bool IsVertexOf(int vertex, int count) { return vertex >= 1 && vertex <= count; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// KEPPolyRefCounted
// ---------------------------------------------------------------------------------------------

KEPPolyRefCounted::KEPPolyRefCounted() {
  PolyLedger& ledger = Ledger();
  std::lock_guard<std::mutex> lock(ledger.mutex);
  ledger.live.insert(this);
}

KEPPolyRefCounted::~KEPPolyRefCounted() {
  PolyLedger& ledger = Ledger();
  std::lock_guard<std::mutex> lock(ledger.mutex);
  ledger.live.erase(this);
}

void KEPPolyRefCounted::AddRef() {
  // A reference on an object that is gone cannot be taken; leaving it be keeps the memory
  // untouched.
  if (!IsLive(this)) return;
  ++m_refs;
}

void KEPPolyRefCounted::Release() {
  // A release of an object that is gone (or was never made here) is counted and not acted on;
  // the live set is checked before the object is touched.
  if (!IsLive(this)) {
    PolyLedger& ledger = Ledger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ++ledger.badReleases;
    return;
  }
  if (--m_refs > 0) return;
  delete this;
}

long KEPPolyRefCounted::GetLiveCount() {
  PolyLedger& ledger = Ledger();
  std::lock_guard<std::mutex> lock(ledger.mutex);
  return static_cast<long>(ledger.live.size());
}

long KEPPolyRefCounted::GetBadReleases() {
  PolyLedger& ledger = Ledger();
  std::lock_guard<std::mutex> lock(ledger.mutex);
  return ledger.badReleases;
}

bool KEPPolyRefCounted::IsLive(const KEPPolyRefCounted* object) {
  if (object == nullptr) return false;
  PolyLedger& ledger = Ledger();
  std::lock_guard<std::mutex> lock(ledger.mutex);
  return ledger.live.count(object) != 0;
}

// ---------------------------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------------------------

KEPIPolyPositionLayer::KEPIPolyPositionLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyPositionLayer::~KEPIPolyPositionLayer() { m_mesh->Release(); }

int KEPIPolyPositionLayer::SetPosition(int vertex, double x, double y, double z) {
  if (!IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  double* p = KEPIPolyMesh::Slot(m_mesh->m_positions, vertex, 3);
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return 0;
}

KEPIPolyNormalLayer::KEPIPolyNormalLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyNormalLayer::~KEPIPolyNormalLayer() { m_mesh->Release(); }

int KEPIPolyNormalLayer::SetNormal(int vertex, const double normal[3]) {
  if (normal == nullptr || !IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  double* n = KEPIPolyMesh::LazySlot(m_mesh->m_normals, m_mesh->m_hasNormal, m_mesh->m_lastNormalBlock, vertex, 3);
  n[0] = normal[0];
  n[1] = normal[1];
  n[2] = normal[2];
  return 0;
}

KEPIPolyTexCoordLayer::KEPIPolyTexCoordLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyTexCoordLayer::~KEPIPolyTexCoordLayer() { m_mesh->Release(); }

int KEPIPolyTexCoordLayer::SetTexCoord(int vertex, double s, double t) {
  if (!IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  double* uv =
      KEPIPolyMesh::LazySlot(m_mesh->m_texcoords, m_mesh->m_hasTexCoord, m_mesh->m_lastTexCoordBlock, vertex, 2);
  uv[0] = s;
  uv[1] = t;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// KEPIPolyMesh
// ---------------------------------------------------------------------------------------------

// Large blocks are on huge pages (KEPHostMemory.h).
template <class T>
std::unique_ptr<T[], KEPIPolyMesh::BlockDelete> KEPIPolyMesh::NewBlock(size_t count, bool zeroed) {
  const size_t bytes = count * sizeof(T);
  void* p = kep_host::AllocateLarge(bytes);
  if (!p) throw std::bad_alloc();
  // Mapped storage comes zeroed; the heap's is zeroed here when asked.
  if (zeroed && !kep_host::IsLargeBlock(bytes)) std::memset(p, 0, bytes);
  BlockDelete release;
  release.bytes = bytes;
  return std::unique_ptr<T[], BlockDelete>(static_cast<T*>(p), release);
}

void KEPIPolyMesh::BlockDelete::operator()(void* block) const { kep_host::FreeLarge(block, bytes); }

KEPIPolyMesh::KEPIPolyMesh(bool normals) : m_normalsEnabled(normals) {}
KEPIPolyMesh::~KEPIPolyMesh() = default;

double* KEPIPolyMesh::LazySlotInNewBlock(Blocks<double>& values, Blocks<uint64_t>& flags, LazyBlock& last,
                                         int vertex, int width) {
  size_t block = 0, offset = 0;
  Locate(static_cast<size_t>(vertex - 1), block, offset);
  if (block >= values.size()) {
    values.resize(block + 1);
    flags.resize(block + 1);
  }
  if (!values[block]) {
    const size_t n = BlockVertices(block);
    values[block] = NewBlock<double>(n * static_cast<size_t>(width), false);
    flags[block] = NewBlock<uint64_t>((n + 63) / 64, true);
  }
  // Blocks stay where they are for the mesh's life, so the next slots can be taken from
  // this one directly.
  last.begin = static_cast<size_t>(vertex - 1) - offset;
  last.count = BlockVertices(block);
  last.values = values[block].get();
  last.flags = flags[block].get();
  double* slot = values[block].get() + offset * static_cast<size_t>(width);
  flags[block][offset >> 6] |= uint64_t{1} << (offset & 63);
  return slot;
}

const double* KEPIPolyMesh::SetSlot(const Blocks<double>& values, const Blocks<uint64_t>& flags, int vertex,
                                    int width) {
  size_t block = 0, offset = 0;
  Locate(static_cast<size_t>(vertex - 1), block, offset);
  if (block >= values.size() || !values[block] || !(flags[block][offset >> 6] >> (offset & 63) & 1u)) return nullptr;
  return values[block].get() + offset * static_cast<size_t>(width);
}

int KEPIPolyMesh::AddVertex(int& vertex) {
  if (m_vertexCount == std::numeric_limits<int>::max()) return 1;
  size_t block = 0, offset = 0;
  Locate(static_cast<size_t>(m_vertexCount), block, offset);
  // The position block is filled as vertices are added, so its pages are touched in order.
  if (offset == 0) m_positions.push_back(NewBlock<double>(BlockVertices(block) * 3, false));
  double* p = m_positions[block].get() + offset * 3;
  p[0] = p[1] = p[2] = 0.0;
  vertex = ++m_vertexCount;
  return 0;
}

int KEPIPolyMesh::AddTriangle(const int vertices[3], int& triangle) {
  if (vertices == nullptr) return 1;
  const int n = GetNbVertices();
  for (int i = 0; i < 3; ++i) {
    if (!IsVertexOf(vertices[i], n)) return 1;
  }
  if (GetNbTriangles() == std::numeric_limits<int>::max()) return 1;
  kep_host::GrowInRoomyStorage(m_triangles, 3);
  m_triangles.push_back(vertices[0]);
  m_triangles.push_back(vertices[1]);
  m_triangles.push_back(vertices[2]);
  triangle = GetNbTriangles();
  return 0;
}

namespace {

// A creation of the library outside a factory's own operations, counted by the retriever's
// factory.
bool CreationAdmitted() {
  KEPIPolyFactory* factory = KEPPolyFactoryRetriever::GetPolyFactory();
  return factory == nullptr || factory->AdmitCreation();
}

}  // namespace

int KEPIPolyMesh::GetPositionLayer(KEPIPolyPositionLayer*& layer) {
  if (!CreationAdmitted()) return 1;
  layer = new KEPIPolyPositionLayer(this);
  return 0;
}

int KEPIPolyMesh::GetNormalLayer(KEPIPolyNormalLayer*& layer) {
  if (!m_normalsEnabled || !CreationAdmitted()) return 1;
  layer = new KEPIPolyNormalLayer(this);
  return 0;
}

int KEPIPolyMesh::GetTexCoordLayer(KEPIPolyTexCoordLayer*& layer) {
  if (!CreationAdmitted()) return 1;
  layer = new KEPIPolyTexCoordLayer(this);
  return 0;
}

namespace {

// The bytes of the blocks that hold `vertices` vertices of `width` doubles each, with their
// "set" bits when `flagged`, as the mesh makes them.
template <class BlockVertices>
size_t BlockBytes(size_t vertices, size_t width, bool flagged, BlockVertices blockVertices) {
  size_t bytes = 0;
  for (size_t block = 0, held = 0; held < vertices; ++block) {
    const size_t n = blockVertices(block);
    bytes += n * width * sizeof(double) + (flagged ? (n + 63) / 64 * sizeof(uint64_t) : 0);
    held += n;
  }
  return bytes;
}

}  // namespace

size_t KEPIPolyMesh::StorageBytesFor(int vertices, int triangles, bool normals, bool texCoords) {
  const size_t v = vertices > 0 ? static_cast<size_t>(vertices) : 0;
  const size_t t = triangles > 0 ? static_cast<size_t>(triangles) : 0;
  size_t bytes = sizeof(KEPIPolyMesh) + 3 * t * sizeof(int);
  bytes += BlockBytes(v, 3, false, &KEPIPolyMesh::BlockVertices);
  if (normals) bytes += BlockBytes(v, 3, true, &KEPIPolyMesh::BlockVertices);
  if (texCoords) bytes += BlockBytes(v, 2, true, &KEPIPolyMesh::BlockVertices);
  return bytes;
}

size_t KEPIPolyMesh::GetStorageBytes() const {
  size_t bytes = sizeof(KEPIPolyMesh) + m_triangles.size() * sizeof(int);
  for (size_t block = 0; block < m_positions.size(); ++block) bytes += BlockVertices(block) * 3 * sizeof(double);
  for (size_t block = 0; block < m_normals.size(); ++block)
    if (m_normals[block]) bytes += BlockVertices(block) * 3 * sizeof(double) + (BlockVertices(block) + 63) / 64 * sizeof(uint64_t);
  for (size_t block = 0; block < m_texcoords.size(); ++block)
    if (m_texcoords[block])
      bytes += BlockVertices(block) * 2 * sizeof(double) + (BlockVertices(block) + 63) / 64 * sizeof(uint64_t);
  return bytes;
}

const double* KEPIPolyMesh::GetNormal(int vertex) const {
  if (!m_normalsEnabled || !IsVertexOf(vertex, GetNbVertices())) return nullptr;
  return SetSlot(m_normals, m_hasNormal, vertex, 3);
}

const double* KEPIPolyMesh::GetTexCoord(int vertex) const {
  if (!IsVertexOf(vertex, GetNbVertices())) return nullptr;
  return SetSlot(m_texcoords, m_hasTexCoord, vertex, 2);
}

// ---------------------------------------------------------------------------------------------
// The factory and its retriever
// ---------------------------------------------------------------------------------------------

KEPIPolyMesh* KEPIPolyFactory::CreatePolyMesh() {
  if (!AdmitCreation()) return nullptr;
  return new KEPIPolyMesh(NormalsEnabled());
}

bool KEPIPolyFactory::AdmitCreation() {
  // A refusal is taken by one creation only, also when several threads create at once.
  size_t failAt = m_failAt.load();
  if (failAt != 0 && m_creations.load() + 1 == failAt && m_failAt.compare_exchange_strong(failAt, 0)) return false;
  ++m_creations;
  return true;
}

namespace {

// Read by every mesh build, on whichever thread imports; the exchange publishes a factory
// set by another thread along with its construction.
std::atomic<KEPIPolyFactory*>& CurrentPolyFactory() {
  // The default factory is never destroyed, for the same reason as the ledger.
  static std::atomic<KEPIPolyFactory*> current{new KEPIPolyFactory};
  return current;
}

}  // namespace

KEPIPolyFactory* KEPPolyFactoryRetriever::GetPolyFactory() {
  return CurrentPolyFactory().load(std::memory_order_acquire);
}

KEPIPolyFactory* KEPPolyFactoryRetriever::SetPolyFactory(KEPIPolyFactory* factory) {
  return CurrentPolyFactory().exchange(factory, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------
// Bodies and faces
// ---------------------------------------------------------------------------------------------

KEPPolyFace::KEPPolyFace(KEPIPolySurface* surface) : m_surface(surface) { m_surface->AddRef(); }
KEPPolyFace::~KEPPolyFace() { m_surface->Release(); }

KEPPolyBody::KEPPolyBody() = default;

KEPPolyBody::~KEPPolyBody() {
  for (int i = 1; i <= m_faces.Size(); ++i) delete static_cast<KEPPolyFace*>(m_faces[i]);
}

KEPPolyFace* KEPPolyBody::MakeFace(KEPIPolySurface* surface) {
  if (!IsLive(surface)) return nullptr;
  auto* face = new KEPPolyFace(surface);
  m_faces.Append(face);
  return face;
}

// ---------------------------------------------------------------------------------------------
// Skin layers
// ---------------------------------------------------------------------------------------------

KEPPolySurfaceVertexSkinLayer::KEPPolySurfaceVertexSkinLayer() = default;
KEPPolySurfaceVertexSkinLayer::~KEPPolySurfaceVertexSkinLayer() = default;

KEPPolySurfaceVertexSkinLayer* KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer() {
  if (!CreationAdmitted()) return nullptr;
  return new KEPPolySurfaceVertexSkinLayer;
}

size_t KEPPolySurfaceVertexSkinLayer::StorageBytesFor(size_t calls, size_t influences) {
  return sizeof(KEPPolySurfaceVertexSkinLayer) + calls * sizeof(Call) + influences * (sizeof(short) + sizeof(float));
}

size_t KEPPolySurfaceVertexSkinLayer::GetStorageBytes() const {
  return sizeof(KEPPolySurfaceVertexSkinLayer) + m_calls.size() * sizeof(Call) + m_joints.size() * sizeof(short) +
         m_weights.size() * sizeof(float);
}

int KEPPolySurfaceVertexSkinLayer::SetWeights(int vertex, int n, const short* joints, const float* weights) {
  if (n < 0 || vertex < 1) return 1;
  if (n > 0 && (joints == nullptr || weights == nullptr)) return 1;
  kep_host::GrowInRoomyStorage(m_calls, 1);
  kep_host::GrowInRoomyStorage(m_joints, static_cast<size_t>(n));
  kep_host::GrowInRoomyStorage(m_weights, static_cast<size_t>(n));
  m_calls.push_back(Call{vertex, n, m_joints.size()});
  m_joints.insert(m_joints.end(), joints, joints + n);
  m_weights.insert(m_weights.end(), weights, weights + n);
  return 0;
}

int KEPPolySurfaceVertexSkinLayer::GetNbVertices() const {
  if (m_calls.empty()) return 0;
  // Vertices within a range of a few times the number of calls (a skin's usual case) are
  // marked in a bit set; scattered ones are gathered in a hash set.
  int low = m_calls.front().vertex, high = low;
  for (const Call& call : m_calls) {
    low = std::min(low, call.vertex);
    high = std::max(high, call.vertex);
  }
  const size_t span = static_cast<size_t>(static_cast<long long>(high) - low) + 1;
  if (span / 8 <= m_calls.size()) {
    std::vector<uint64_t> seen((span + 63) / 64, 0);
    int count = 0;
    for (const Call& call : m_calls) {
      const size_t bit = static_cast<size_t>(call.vertex - low);
      uint64_t& word = seen[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      count += (word & mask) == 0;
      word |= mask;
    }
    return count;
  }
  std::unordered_set<int> vertices;
  vertices.reserve(m_calls.size());
  for (const Call& call : m_calls) vertices.insert(call.vertex);
  return static_cast<int>(vertices.size());
}
