// Host polyhedral mesh library: reference counting with a process-wide ledger, meshes and
// their layers, the factory and its retriever, bodies and faces, and skin layers.
#include "KEPPolyMesh.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace {

// The ledger is never destroyed: objects may be released from other static destructors at
// process exit, after this file's statics would be gone.
struct PolyLedger {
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

KEPPolyRefCounted::KEPPolyRefCounted() { Ledger().live.insert(this); }

KEPPolyRefCounted::~KEPPolyRefCounted() { Ledger().live.erase(this); }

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
    ++Ledger().badReleases;
    return;
  }
  if (--m_refs > 0) return;
  delete this;
}

long KEPPolyRefCounted::GetLiveCount() { return static_cast<long>(Ledger().live.size()); }

long KEPPolyRefCounted::GetBadReleases() { return Ledger().badReleases; }

bool KEPPolyRefCounted::IsLive(const KEPPolyRefCounted* object) {
  return object != nullptr && Ledger().live.count(object) != 0;
}

// ---------------------------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------------------------

KEPIPolyPositionLayer::KEPIPolyPositionLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyPositionLayer::~KEPIPolyPositionLayer() { m_mesh->Release(); }

int KEPIPolyPositionLayer::SetPosition(int vertex, double x, double y, double z) {
  if (!IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  double* p = &m_mesh->m_positions[static_cast<size_t>(vertex - 1) * 3];
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return 0;
}

KEPIPolyNormalLayer::KEPIPolyNormalLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyNormalLayer::~KEPIPolyNormalLayer() { m_mesh->Release(); }

int KEPIPolyNormalLayer::SetNormal(int vertex, const double normal[3]) {
  if (normal == nullptr || !IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  const size_t i = static_cast<size_t>(vertex - 1);
  std::copy(normal, normal + 3, &m_mesh->m_normals[i * 3]);
  m_mesh->m_hasNormal[i] = 1;
  return 0;
}

KEPIPolyTexCoordLayer::KEPIPolyTexCoordLayer(KEPIPolyMesh* mesh) : m_mesh(mesh) { m_mesh->AddRef(); }
KEPIPolyTexCoordLayer::~KEPIPolyTexCoordLayer() { m_mesh->Release(); }

int KEPIPolyTexCoordLayer::SetTexCoord(int vertex, double s, double t) {
  if (!IsVertexOf(vertex, m_mesh->GetNbVertices())) return 1;
  const size_t i = static_cast<size_t>(vertex - 1);
  m_mesh->m_texcoords[i * 2] = s;
  m_mesh->m_texcoords[i * 2 + 1] = t;
  m_mesh->m_hasTexCoord[i] = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// KEPIPolyMesh
// ---------------------------------------------------------------------------------------------

KEPIPolyMesh::KEPIPolyMesh(bool normals) : m_normalsEnabled(normals) {}
KEPIPolyMesh::~KEPIPolyMesh() = default;

int KEPIPolyMesh::AddVertex(int& vertex) {
  if (GetNbVertices() == std::numeric_limits<int>::max()) return 1;
  m_positions.insert(m_positions.end(), 3, 0.0);
  if (m_normalsEnabled) m_normals.insert(m_normals.end(), 3, 0.0);
  m_texcoords.insert(m_texcoords.end(), 2, 0.0);
  if (m_normalsEnabled) m_hasNormal.push_back(0);
  m_hasTexCoord.push_back(0);
  vertex = GetNbVertices();
  return 0;
}

int KEPIPolyMesh::AddTriangle(const int vertices[3], int& triangle) {
  if (vertices == nullptr) return 1;
  const int n = GetNbVertices();
  for (int i = 0; i < 3; ++i) {
    if (!IsVertexOf(vertices[i], n)) return 1;
  }
  if (GetNbTriangles() == std::numeric_limits<int>::max()) return 1;
  m_triangles.insert(m_triangles.end(), vertices, vertices + 3);
  triangle = GetNbTriangles();
  return 0;
}

int KEPIPolyMesh::GetPositionLayer(KEPIPolyPositionLayer*& layer) {
  layer = new KEPIPolyPositionLayer(this);
  return 0;
}

int KEPIPolyMesh::GetNormalLayer(KEPIPolyNormalLayer*& layer) {
  if (!m_normalsEnabled) return 1;
  layer = new KEPIPolyNormalLayer(this);
  return 0;
}

int KEPIPolyMesh::GetTexCoordLayer(KEPIPolyTexCoordLayer*& layer) {
  layer = new KEPIPolyTexCoordLayer(this);
  return 0;
}

const double* KEPIPolyMesh::GetNormal(int vertex) const {
  if (!m_normalsEnabled || !IsVertexOf(vertex, GetNbVertices())) return nullptr;
  const size_t i = static_cast<size_t>(vertex - 1);
  return m_hasNormal[i] ? &m_normals[i * 3] : nullptr;
}

const double* KEPIPolyMesh::GetTexCoord(int vertex) const {
  if (!IsVertexOf(vertex, GetNbVertices())) return nullptr;
  const size_t i = static_cast<size_t>(vertex - 1);
  return m_hasTexCoord[i] ? &m_texcoords[i * 2] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The factory and its retriever
// ---------------------------------------------------------------------------------------------

KEPIPolyMesh* KEPIPolyFactory::CreatePolyMesh() { return new KEPIPolyMesh(m_normals); }

namespace {

KEPIPolyFactory*& CurrentPolyFactory() {
  // The default factory is never destroyed, for the same reason as the ledger.
  static KEPIPolyFactory* current = new KEPIPolyFactory;
  return current;
}

}  // namespace

KEPIPolyFactory* KEPPolyFactoryRetriever::GetPolyFactory() { return CurrentPolyFactory(); }

KEPIPolyFactory* KEPPolyFactoryRetriever::SetPolyFactory(KEPIPolyFactory* factory) {
  KEPIPolyFactory* previous = CurrentPolyFactory();
  CurrentPolyFactory() = factory;
  return previous;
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
  return new KEPPolySurfaceVertexSkinLayer;
}

int KEPPolySurfaceVertexSkinLayer::SetWeights(int vertex, int n, const short* joints, const float* weights) {
  if (n < 0 || vertex < 1) return 1;
  if (n > 0 && (joints == nullptr || weights == nullptr)) return 1;
  m_calls.push_back(Call{vertex, n, m_joints.size()});
  m_joints.insert(m_joints.end(), joints, joints + n);
  m_weights.insert(m_weights.end(), weights, weights + n);
  return 0;
}

int KEPPolySurfaceVertexSkinLayer::GetNbVertices() const {
  std::unordered_set<int> vertices;
  vertices.reserve(m_calls.size());
  for (const Call& call : m_calls) vertices.insert(call.vertex);
  return static_cast<int>(vertices.size());
}
