// Host polyhedral mesh library: the polyhedral factory, meshes and their position, normal and
// texture-coordinate layers, bodies and faces, reference counting, and skin layers that store
// the weights they are given.
//
// Reference counting: a new mesh, layer, body or skin layer carries one reference for its maker;
// AddRef adds one, Release gives one up and destroys the object with the last. A layer holds a
// reference on its mesh, a face on its surface, so releasing in any order is safe. A process-wide
// ledger counts live objects and releases of objects that were already gone; it may be used
// from several threads at once. An object's own count is not: an object is used by one thread
// at a time.
//
// Statuses are 0 on success. Vertices are numbered from 1 in the order of creation.
//
// Storage: GetStorageBytes of a mesh or skin layer is what it holds (itself, its blocks and
// arrays, counted by what they were made for or hold); StorageBytesFor gives the same for one
// not made yet, from the counts it will have.
#ifndef KEP_POLY_MESH_H
#define KEP_POLY_MESH_H

#include <atomic>
#include <memory>
#include <vector>

#include "KEPSystemTypes.h"

class KEP_HOST_API KEPPolyRefCounted {
 public:
  void AddRef();
  void Release();
  int GetRefCount() const { return m_refs; }

  // Ledger of every reference-counted object of the library.
  static long GetLiveCount();
  static long GetBadReleases();
  // True while `object` is a live object of the library (null: false). Safe on any pointer.
  static bool IsLive(const KEPPolyRefCounted* object);

 protected:
  KEPPolyRefCounted();
  virtual ~KEPPolyRefCounted();
  KEPPolyRefCounted(const KEPPolyRefCounted&) = delete;
  KEPPolyRefCounted& operator=(const KEPPolyRefCounted&) = delete;

 private:
  int m_refs = 1;
};

class KEPIPolyMesh;

class KEP_HOST_API KEPIPolySurface : public KEPPolyRefCounted {
 public:
  // This surface as a mesh, or null when it is another kind of surface.
  virtual KEPIPolyMesh* AsMesh() { return nullptr; }
};

class KEP_HOST_API KEPIPolyPositionLayer : public KEPPolyRefCounted {
 public:
  // Status 0; non-zero for a vertex the mesh does not have.
  int SetPosition(int vertex, double x, double y, double z);

 private:
  friend class KEPIPolyMesh;
  explicit KEPIPolyPositionLayer(KEPIPolyMesh* mesh);
  ~KEPIPolyPositionLayer() override;
  KEPIPolyMesh* m_mesh;
};

class KEP_HOST_API KEPIPolyNormalLayer : public KEPPolyRefCounted {
 public:
  // Replaces the vertex's normal. Status 0; non-zero for a vertex the mesh does not have.
  int SetNormal(int vertex, const double normal[3]);

 private:
  friend class KEPIPolyMesh;
  explicit KEPIPolyNormalLayer(KEPIPolyMesh* mesh);
  ~KEPIPolyNormalLayer() override;
  KEPIPolyMesh* m_mesh;
};

class KEP_HOST_API KEPIPolyTexCoordLayer : public KEPPolyRefCounted {
 public:
  int SetTexCoord(int vertex, double s, double t);

 private:
  friend class KEPIPolyMesh;
  explicit KEPIPolyTexCoordLayer(KEPIPolyMesh* mesh);
  ~KEPIPolyTexCoordLayer() override;
  KEPIPolyMesh* m_mesh;
};

// A triangle mesh. Layers hand out per-vertex values; the mesh stores them so they can be read
// back.
class KEP_HOST_API KEPIPolyMesh : public KEPIPolySurface {
 public:
  KEPIPolyMesh* AsMesh() override { return this; }

  int AddVertex(int& vertex);
  // Status 0 and the new triangle's number (from 1); non-zero when a vertex is unknown.
  int AddTriangle(const int vertices[3], int& triangle);
  // Each gives a layer with one reference for the caller in `layer`. The normal layer exists
  // only when the factory had normals enabled when it made the mesh; otherwise `layer` is left
  // as it was and the status is non-zero.
  int GetPositionLayer(KEPIPolyPositionLayer*& layer);
  int GetNormalLayer(KEPIPolyNormalLayer*& layer);
  int GetTexCoordLayer(KEPIPolyTexCoordLayer*& layer);

  // Reading back (vertex and triangle numbers from 1).
  int GetNbVertices() const { return m_vertexCount; }
  int GetNbTriangles() const { return static_cast<int>(m_triangles.size() / 3); }
  const double* GetPosition(int vertex) const { return Slot(m_positions, vertex, 3); }
  // Null where no normal (or texture coordinate) was set.
  const double* GetNormal(int vertex) const;
  const double* GetTexCoord(int vertex) const;
  const int* GetTriangle(int triangle) const { return &m_triangles[static_cast<size_t>(triangle - 1) * 3]; }
  bool HasNormals() const { return m_normalsEnabled; }

  size_t GetStorageBytes() const;
  // A mesh of `vertices` vertices and `triangles` triangles, with a normal and a texture
  // coordinate set on every vertex when asked (0 for negative counts).
  static size_t StorageBytesFor(int vertices, int triangles, bool normals, bool texCoords);

 private:
  friend class KEPIPolyFactory;
  friend class KEPIPolyPositionLayer;
  friend class KEPIPolyNormalLayer;
  friend class KEPIPolyTexCoordLayer;
  explicit KEPIPolyMesh(bool normals);
  ~KEPIPolyMesh() override;

  // Per-vertex values live in blocks that are never moved: a mesh of millions of vertices
  // neither needs room for two copies of its arrays while it grows nor copies them, and a
  // value's address stays the same. The first block holds 64 vertices and each next one twice
  // as many, up to blocks of 262144; a small mesh stays small. Normal and texture-coordinate
  // blocks (with their "set" bits) are made when a value of their block is first set.
  enum { kFirstBlockShift = 6, kBlockShift = 18 };
  struct BlockDelete {
    size_t bytes = 0;
    void operator()(void* block) const;
  };
  template <class T>
  using Blocks = std::vector<std::unique_ptr<T[], BlockDelete>>;
  // A block of `count` values (zeroed when asked); bad_alloc as from new when there is no room.
  template <class T>
  static std::unique_ptr<T[], BlockDelete> NewBlock(size_t count, bool zeroed);
  // The block of the vertex of 0-based index i and its place in it.
  static void Locate(size_t i, size_t& block, size_t& offset) {
    if (i >= (size_t{1} << kBlockShift)) {
      block = static_cast<size_t>(kBlockShift - kFirstBlockShift) + (i >> kBlockShift);
      offset = i & ((size_t{1} << kBlockShift) - 1);
    } else if (i >= (size_t{1} << kFirstBlockShift)) {
      // The highest set bit of i.
#if defined(__GNUC__)
      const int order = 63 - __builtin_clzll(static_cast<unsigned long long>(i));
#else
      int order = kFirstBlockShift;
      while ((i >> (order + 1)) != 0) ++order;
#endif
      block = static_cast<size_t>(order - kFirstBlockShift + 1);
      offset = i - (size_t{1} << order);
    } else {
      block = 0;
      offset = i;
    }
  }
  static size_t BlockVertices(size_t block) {
    if (block == 0) return size_t{1} << kFirstBlockShift;
    if (block <= static_cast<size_t>(kBlockShift - kFirstBlockShift))
      return size_t{1} << (block + kFirstBlockShift - 1);
    return size_t{1} << kBlockShift;
  }
  template <class T>
  static T* Slot(const Blocks<T>& blocks, int vertex, int width) {
    size_t block = 0, offset = 0;
    Locate(static_cast<size_t>(vertex - 1), block, offset);
    return blocks[block].get() + offset * static_cast<size_t>(width);
  }
  // The block of lazily made values that the last slot was taken from: vertices are mostly
  // given their values in order, so the next slot is most often in the same block.
  struct LazyBlock {
    size_t begin = 0;  // 0-based index of its first vertex
    size_t count = 0;  // its vertices
    double* values = nullptr;
    uint64_t* flags = nullptr;
  };
  // The slot of a vertex in lazily made blocks, marked as set.
  static double* LazySlot(Blocks<double>& values, Blocks<uint64_t>& flags, LazyBlock& last, int vertex,
                          int width) {
    const size_t i = static_cast<size_t>(vertex - 1);
    const size_t offset = i - last.begin;  // wraps round below the block
    if (offset >= last.count) return LazySlotInNewBlock(values, flags, last, vertex, width);
    last.flags[offset >> 6] |= uint64_t{1} << (offset & 63);
    return last.values + offset * static_cast<size_t>(width);
  }
  static double* LazySlotInNewBlock(Blocks<double>& values, Blocks<uint64_t>& flags, LazyBlock& last, int vertex,
                                    int width);
  // The slot of a vertex whose value was set, or null.
  static const double* SetSlot(const Blocks<double>& values, const Blocks<uint64_t>& flags, int vertex,
                               int width);

  bool m_normalsEnabled;
  int m_vertexCount = 0;
  Blocks<double> m_positions;  // 3 per vertex
  Blocks<double> m_normals;    // 3 per vertex
  Blocks<double> m_texcoords;  // 2 per vertex
  Blocks<uint64_t> m_hasNormal;  // one bit per vertex
  Blocks<uint64_t> m_hasTexCoord;
  LazyBlock m_lastNormalBlock;
  LazyBlock m_lastTexCoordBlock;
  std::vector<int> m_triangles;
};

class KEP_HOST_API KEPIPolyFactory {
 public:
  KEPIPolyFactory() = default;
  virtual ~KEPIPolyFactory() = default;
  KEPIPolyFactory(const KEPIPolyFactory&) = delete;
  KEPIPolyFactory& operator=(const KEPIPolyFactory&) = delete;
  // Meshes made afterwards offer a normal layer. (The setting may be changed and read by
  // imports on several threads at once.)
  virtual void EnableNormals(bool on) { m_normals.store(on, std::memory_order_relaxed); }
  // A new, empty mesh with one reference for the caller, or null.
  virtual KEPIPolyMesh* CreatePolyMesh();
  bool NormalsEnabled() const { return m_normals.load(std::memory_order_relaxed); }

  // Refusal, for the failure paths of its users: the n-th creation from now on (1 = the next
  // one) fails, once; 0 turns refusal off. Creations are the meshes this factory makes and,
  // while it is the retriever's factory, the layers meshes hand out (the getter then gives a
  // non-zero status) and new skin layers (null). A refused one is not counted;
  // GetCreationCount counts those made.
  void SetFailAt(size_t n) { m_failAt.store(n == 0 ? 0 : m_creations.load() + n); }
  size_t GetCreationCount() const { return m_creations.load(); }
  // Counts a creation; false for the one SetFailAt chose.
  bool AdmitCreation();

 private:
  std::atomic<bool> m_normals{false};
  std::atomic<size_t> m_creations{0};
  std::atomic<size_t> m_failAt{0};
};

class KEP_HOST_API KEPPolyFactoryRetriever {
 public:
  // The polyhedral factory (not to be released), or null when the host has none. Both may be
  // called from any thread.
  static KEPIPolyFactory* GetPolyFactory();
  // Replaces the factory that GetPolyFactory gives (null: none); gives back the previous one.
  // The default is a process-wide KEPIPolyFactory.
  static KEPIPolyFactory* SetPolyFactory(KEPIPolyFactory* factory);
};

class KEP_HOST_API KEPPolyFace {
 public:
  KEPIPolySurface* GetSurface() const { return m_surface; }

 private:
  friend class KEPPolyBody;
  explicit KEPPolyFace(KEPIPolySurface* surface);
  ~KEPPolyFace();
  KEPIPolySurface* m_surface;  // one reference held
};

// A body: a collection of faces. Made with new; given up with Release (reference counted).
class KEP_HOST_API KEPPolyBody : public KEPPolyRefCounted {
 public:
  KEPPolyBody();
  // A new face on the surface (which it references), or null for a null surface.
  KEPPolyFace* MakeFace(KEPIPolySurface* surface);
  // The faces, 1-based, as KEPPolyFace* values.
  KEPRawCollPV& GetFaces() { return m_faces; }
  const KEPRawCollPV& GetFaces() const { return m_faces; }

 private:
  ~KEPPolyBody() override;
  KEPRawCollPV m_faces;
};

// Per-vertex joint weights for one surface. SetWeights stores one call's arguments; calls are
// kept in order, as a host's inspection would see them.
class KEP_HOST_API KEPPolySurfaceVertexSkinLayer : public KEPPolyRefCounted {
 public:
  static KEPPolySurfaceVertexSkinLayer* CreatePolySurfaceVertexSkinLayer();
  void SetModeAnimation(int mode) { m_mode = mode; }
  int GetModeAnimation() const { return m_mode; }
  // Weights of one vertex (from 1): n joint indices and n weights. Status 0; non-zero for
  // n < 0, a vertex below 1, or null arrays with n > 0.
  int SetWeights(int vertex, int n, const short* joints, const float* weights);

  struct Call {
    int vertex;
    int count;
    size_t first;  // index of the call's first value in the joint and weight arrays
  };
  const std::vector<Call>& GetCalls() const { return m_calls; }
  const std::vector<short>& GetJoints() const { return m_joints; }
  const std::vector<float>& GetWeights() const { return m_weights; }
  // Number of distinct vertices that received a call.
  int GetNbVertices() const;

  size_t GetStorageBytes() const;
  // A layer of `calls` SetWeights calls of `influences` joints and weights in all.
  static size_t StorageBytesFor(size_t calls, size_t influences);

 private:
  KEPPolySurfaceVertexSkinLayer();
  ~KEPPolySurfaceVertexSkinLayer() override;
  int m_mode = 0;
  std::vector<Call> m_calls;
  std::vector<short> m_joints;
  std::vector<float> m_weights;
};

#endif
