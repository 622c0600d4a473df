// Host polyhedral mesh library: meshes and layers read back, the normal layer and the factory,
// references and the ledger, bodies and faces, and skin layers.
#include <gtest/gtest.h>

#include <vector>

#include "KEPPolyMesh.h"

namespace {

// A reference-counted object whose storage is not given back when it is destroyed.
class Probe : public KEPPolyRefCounted {
 public:
  // Ignores the requested size and returns the same address each time, so only one Probe can exist
  // at once; a second `new Probe` would be built over the first.
  static void* operator new(size_t) { return storage; }
  // Does nothing, because the storage is a static array. The destroyed object's bytes stay in
  // place instead of going back to the heap, where another object could take the address.
  static void operator delete(void*) {}

 private:
  alignas(16) static unsigned char storage[64];
};
alignas(16) unsigned char Probe::storage[64];
// The operator new above does not check the size it is asked for, so a Probe that outgrew the
// array would write past it; this stops the build instead.
static_assert(sizeof(Probe) <= 64, "probe storage");

// Installs a factory of its own for each test and compares the reference ledger at the end with
// its state at the start. A test therefore fails when it leaks an object or releases one too
// often, even if its own checks pass.
class PolyMesh : public ::testing::Test {
 protected:
  // Runs after the member initializers below, so the two ledger readings are already taken and
  // `previous` is overwritten here with the factory that was installed before.
  PolyMesh() { previous = KEPPolyFactoryRetriever::SetPolyFactory(&factory); }
  ~PolyMesh() override {
    // SetPolyFactory returns the factory it replaces, so this restores the old one and also checks
    // that the test left its own in place. It has to happen before `factory` is destroyed, which
    // follows this body.
    EXPECT_EQ(KEPPolyFactoryRetriever::SetPolyFactory(previous), &factory);
    EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), liveAtStart);
    EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), badAtStart + expectedBadReleases);
  }

  KEPIPolyFactory factory;
  KEPIPolyFactory* previous = nullptr;
  long liveAtStart = KEPPolyRefCounted::GetLiveCount();
  long badAtStart = KEPPolyRefCounted::GetBadReleases();
  // A test that makes bad releases on purpose sets this to their number; otherwise the destructor
  // accepts none.
  long expectedBadReleases = 0;
};

TEST_F(PolyMesh, TwoTrianglesBuiltAsTheMeshReaderDoesReadBack) {
  KEPIPolyFactory* f = KEPPolyFactoryRetriever::GetPolyFactory();
  ASSERT_EQ(f, &factory);
  // Normals have to be enabled before the mesh is created, since a mesh made earlier gets no
  // normal layer.
  f->EnableNormals(true);
  KEPIPolyMesh* mesh = f->CreatePolyMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(mesh->HasNormals());
  EXPECT_EQ(mesh->AsMesh(), mesh);

  KEPIPolyNormalLayer* normals = nullptr;
  KEPIPolyTexCoordLayer* texcoords = nullptr;
  KEPIPolyPositionLayer* positions = nullptr;
  // Each successful getter hands over a reference that the caller must release. The layer in turn
  // holds the mesh, so a forgotten layer Release would also keep the mesh alive.
  ASSERT_EQ(mesh->GetNormalLayer(normals), 0);
  ASSERT_EQ(mesh->GetTexCoordLayer(texcoords), 0);
  ASSERT_EQ(mesh->GetPositionLayer(positions), 0);
  ASSERT_NE(normals, nullptr);
  ASSERT_NE(texcoords, nullptr);
  ASSERT_NE(positions, nullptr);

  const double corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (int i = 0; i < 4; ++i) {
    int v = 0;
    ASSERT_EQ(mesh->AddVertex(v), 0);
    // Vertex numbers start at 1, so corner index 0 becomes vertex 1. The triangles below use these
    // numbers.
    EXPECT_EQ(v, i + 1);
    EXPECT_EQ(positions->SetPosition(v, corners[i][0], corners[i][1], corners[i][2]), 0);
  }
  const double up[3] = {0, 0, 1}, down[3] = {0, 0, -1};
  EXPECT_EQ(normals->SetNormal(2, down), 0);
  EXPECT_EQ(normals->SetNormal(2, up), 0);  // replaces
  EXPECT_EQ(texcoords->SetTexCoord(3, 0.25, 0.75), 0);
  const int t1[3] = {1, 2, 3}, t2[3] = {1, 3, 4};
  int t = 0;
  ASSERT_EQ(mesh->AddTriangle(t1, t), 0);
  EXPECT_EQ(t, 1);
  ASSERT_EQ(mesh->AddTriangle(t2, t), 0);
  EXPECT_EQ(t, 2);

  // Unknown vertices are refused and change nothing.
  const int bad[3][3] = {{0, 1, 2}, {1, 2, 5}, {-1, 2, 3}};
  // With four vertices the valid numbers are 1 to 4, so 0, 5 and -1 each spoil one triple.
  // Presetting `t` to 99 shows that a refusal leaves the output argument alone; the triangle count
  // is checked further down.
  for (const auto& b : bad) {
    t = 99;
    EXPECT_NE(mesh->AddTriangle(b, t), 0);
    EXPECT_EQ(t, 99);
  }
  EXPECT_NE(positions->SetPosition(5, 1, 1, 1), 0);
  EXPECT_NE(positions->SetPosition(0, 1, 1, 1), 0);
  EXPECT_NE(normals->SetNormal(5, up), 0);
  EXPECT_NE(normals->SetNormal(1, nullptr), 0);
  EXPECT_NE(texcoords->SetTexCoord(0, 0, 0), 0);

  ASSERT_EQ(mesh->GetNbVertices(), 4);
  ASSERT_EQ(mesh->GetNbTriangles(), 2);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mesh->GetPosition(i + 1)[k], corners[i][k]);
  }
  EXPECT_EQ(std::vector<int>(mesh->GetTriangle(1), mesh->GetTriangle(1) + 3), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(std::vector<int>(mesh->GetTriangle(2), mesh->GetTriangle(2) + 3), std::vector<int>({1, 3, 4}));
  // Vertex 2 was given `down` and then `up`, so a z of 1.0 proves that the second call won.
  ASSERT_NE(mesh->GetNormal(2), nullptr);
  EXPECT_EQ(mesh->GetNormal(2)[2], 1.0);
  EXPECT_EQ(mesh->GetNormal(1), nullptr);  // never set
  EXPECT_EQ(mesh->GetNormal(9), nullptr);
  ASSERT_NE(mesh->GetTexCoord(3), nullptr);
  EXPECT_EQ(mesh->GetTexCoord(3)[0], 0.25);
  EXPECT_EQ(mesh->GetTexCoord(3)[1], 0.75);
  EXPECT_EQ(mesh->GetTexCoord(4), nullptr);

  // The body keeps the mesh alive after the maker's references are gone.
  KEPPolyBody* body = new KEPPolyBody;
  // The face takes its own reference on the mesh. A null mesh gives a null face and adds nothing,
  // which is why the list, indexed from 1, still has one entry afterwards.
  KEPPolyFace* face = body->MakeFace(mesh);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(body->MakeFace(nullptr), nullptr);
  ASSERT_EQ(body->GetFaces().Size(), 1);
  EXPECT_EQ(body->GetFaces()[1], face);
  normals->Release();
  texcoords->Release();
  positions->Release();
  mesh->Release();
  // Three layer references and the maker's own are gone, so the one left belongs to the face.
  // Without it, reading the mesh through GetSurface below would touch a destroyed object.
  EXPECT_EQ(mesh->GetRefCount(), 1);
  KEPIPolyMesh* kept = face->GetSurface()->AsMesh();
  ASSERT_EQ(kept, mesh);
  EXPECT_EQ(kept->GetPosition(3)[1], 1.0);
  // Must take the face and the mesh with it; the fixture's destructor would otherwise find live
  // objects left over.
  body->Release();
}

// A mesh of a few hundred thousand vertices: values read back wherever they were set, also
// across the storage's internal blocks; vertices without a normal or texture coordinate have
// none (also in stretches where no vertex has one); pointers handed out stay valid while the
// mesh grows.
TEST_F(PolyMesh, LargeMeshReadsBackEveryValue) {
  factory.EnableNormals(true);
  KEPIPolyMesh* mesh = factory.CreatePolyMesh();
  KEPIPolyPositionLayer* positions = nullptr;
  KEPIPolyNormalLayer* normals = nullptr;
  KEPIPolyTexCoordLayer* texcoords = nullptr;
  ASSERT_EQ(mesh->GetPositionLayer(positions), 0);
  ASSERT_EQ(mesh->GetNormalLayer(normals), 0);
  ASSERT_EQ(mesh->GetTexCoordLayer(texcoords), 0);
  const int n = 300000;
  // Multiples of 3, but none from 70000 to 200000: 69999 and 200001 have a normal, 70002 has none.
  // The gap is the long stretch without any value.
  auto hasNormal = [](int v) { return v % 3 == 0 && (v < 70000 || v > 200000); };
  // Starts only above 131072 and skips multiples of 5: 131073 has a texture coordinate, 131075 has
  // none.
  auto hasTexCoord = [](int v) { return v % 5 != 0 && v > 131072; };
  int first = 0;
  ASSERT_EQ(mesh->AddVertex(first), 0);
  // Kept while 299,999 more vertices are added. If growth moved existing positions, this pointer
  // would dangle, and the comparison after the loop would fail.
  const double* firstPosition = mesh->GetPosition(first);
  EXPECT_EQ(firstPosition[0], 0.0);
  for (int i = 2; i <= n; ++i) {
    int v = 0;
    ASSERT_EQ(mesh->AddVertex(v), 0);
    ASSERT_EQ(v, i);
    // Every seventh vertex is left without a position, to check later that it reads as the origin
    // rather than as leftover memory.
    if (v % 7 != 0) {
      ASSERT_EQ(positions->SetPosition(v, v, -v, 0.5 * v), 0);
    }
    const double normal[3] = {1.0 * v, 2.0, 3.0};
    if (hasNormal(v)) {
      ASSERT_EQ(normals->SetNormal(v, normal), 0);
    }
    if (hasTexCoord(v)) {
      ASSERT_EQ(texcoords->SetTexCoord(v, 0.25 * v, -1.0), 0);
    }
  }
  // Written through the layer but read through the old pointer, which shows that both still refer
  // to the same storage.
  EXPECT_EQ(positions->SetPosition(first, 9, 8, 7), 0);
  EXPECT_EQ(mesh->GetPosition(first), firstPosition);
  EXPECT_EQ(firstPosition[0], 9.0);
  ASSERT_EQ(mesh->GetNbVertices(), n);
  for (int v = 2; v <= n; ++v) {
    const double* p = mesh->GetPosition(v);
    const double x = v % 7 != 0 ? v : 0.0;  // a position never set is the origin
    // Exact comparison is fine here: whole numbers of this size and their halves are represented
    // exactly in a double.
    ASSERT_TRUE(p[0] == x && p[1] == -x && p[2] == 0.5 * x) << v;
    const double* normal = mesh->GetNormal(v);
    ASSERT_EQ(normal != nullptr, hasNormal(v)) << v;
    if (normal) {
      ASSERT_TRUE(normal[0] == v && normal[1] == 2.0 && normal[2] == 3.0) << v;
    }
    const double* uv = mesh->GetTexCoord(v);
    ASSERT_EQ(uv != nullptr, hasTexCoord(v)) << v;
    if (uv) {
      ASSERT_TRUE(uv[0] == 0.25 * v && uv[1] == -1.0) << v;
    }
  }
  // Values given out of order, back and forth across blocks, land where they belong, and
  // mark only their own vertices.
  auto again = [](int v) { return v % 1009 == 0 || v % 65537 == 1; };
  // The first pass runs down from `n` and writes the even chosen vertices, the second runs up and
  // writes the odd ones. Vertex 2018 (2 * 1009) is thus set in the first pass and 1009 in the
  // second.
  for (int step = 0; step < 2; ++step) {
    for (int v = step == 0 ? n : 2; step == 0 ? v >= 2 : v <= n; v += step == 0 ? -1 : 1) {
      if (!again(v) || (v % 2 == 0) != (step == 0)) continue;
      const double normal[3] = {-1.0 * v, 0.0, 0.0};
      ASSERT_EQ(normals->SetNormal(v, normal), 0);
      ASSERT_EQ(texcoords->SetTexCoord(v, -0.5 * v, 2.0), 0);
    }
  }
  for (int v = 2; v <= n; ++v) {
    const double* normal = mesh->GetNormal(v);
    const double* uv = mesh->GetTexCoord(v);
    if (again(v)) {
      ASSERT_TRUE(normal && normal[0] == -v && uv && uv[0] == -0.5 * v && uv[1] == 2.0) << v;
    } else {
      // Vertices that were not rewritten must still match the original pattern, so a late write
      // that marked a neighbour as set would show up here.
      ASSERT_EQ(normal != nullptr, hasNormal(v)) << v;
      ASSERT_EQ(uv != nullptr, hasTexCoord(v)) << v;
    }
  }
  EXPECT_EQ(mesh->GetNormal(n + 1), nullptr);
  // `firstPosition` merely serves as a non-null array of three doubles, so the refusal can only
  // come from the vertex number.
  EXPECT_NE(normals->SetNormal(n + 1, firstPosition), 0);
  // Enough triangles for their array to pass a megabyte.
  for (int i = 0; i < 200000; ++i) {
    // All corners stay within 1 to `n`. At i = 149999 they are 150000, 150001 and 150001, so the
    // loop also relies on a triangle with a repeated corner being accepted.
    const int corners[3] = {i + 1, i + 2, n - i};
    int t = 0;
    ASSERT_EQ(mesh->AddTriangle(corners, t), 0);
    ASSERT_EQ(t, i + 1);
  }
  ASSERT_EQ(mesh->GetNbTriangles(), 200000);
  // Samples every 997th triangle. Triangle `t` was made with i = t - 1, hence the corners t, t + 1
  // and n - t + 1.
  for (int t = 1; t <= 200000; t += 997)
    ASSERT_EQ(std::vector<int>(mesh->GetTriangle(t), mesh->GetTriangle(t) + 3), std::vector<int>({t, t + 1, n - t + 1}));
  texcoords->Release();
  normals->Release();
  positions->Release();
  mesh->Release();
}

// A skin of hundreds of thousands of calls (arrays of many megabytes) keeps every call, in
// order, with its values where its `first` says.
TEST_F(PolyMesh, LargeSkinLayerKeepsEveryCall) {
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  const int calls = 300000;
  short joints[4];
  float weights[4];
  size_t values = 0;
  for (int i = 0; i < calls; ++i) {
    // Calls with no influences are mixed in on purpose: they add a record but no joints or
    // weights, so the record number and the value offset drift apart.
    const int n = i % 5;  // 0 to 4 influences
    for (int k = 0; k < n; ++k) {
      joints[k] = static_cast<short>((i + k) % 300);
      // These values need few enough bits to be exact in a float, so the checks below can compare
      // with equality.
      weights[k] = static_cast<float>(i) + 0.25f * static_cast<float>(k);
    }
    ASSERT_EQ(layer->SetWeights(i + 1, n, joints, weights), 0);
    values += static_cast<size_t>(n);
  }
  const auto& list = layer->GetCalls();
  ASSERT_EQ(list.size(), static_cast<size_t>(calls));
  ASSERT_EQ(layer->GetJoints().size(), values);
  ASSERT_EQ(layer->GetWeights().size(), values);
  size_t first = 0;
  for (int i = 0; i < calls; ++i) {
    const KEPPolySurfaceVertexSkinLayer::Call& call = list[static_cast<size_t>(i)];
    ASSERT_EQ(call.vertex, i + 1);
    ASSERT_EQ(call.count, i % 5);
    // `first` is the running sum of all earlier counts. A call with count 0 therefore has the same
    // `first` as the call after it.
    ASSERT_EQ(call.first, first);
    for (int k = 0; k < call.count; ++k) {
      ASSERT_EQ(layer->GetJoints()[first + k], (i + k) % 300);
      ASSERT_EQ(layer->GetWeights()[first + k], static_cast<float>(i) + 0.25f * static_cast<float>(k));
    }
    first += static_cast<size_t>(call.count);
  }
  // Every call named a different vertex, so here the vertex count equals the call count.
  EXPECT_EQ(layer->GetNbVertices(), calls);
  layer->Release();
}

TEST_F(PolyMesh, NormalLayerOnlyWhenEnabledAtCreation) {
  // Made while normals are still off; enabling them on the factory afterwards must not change this
  // mesh.
  KEPIPolyMesh* before = factory.CreatePolyMesh();
  factory.EnableNormals(true);
  KEPIPolyMesh* after = factory.CreatePolyMesh();
  EXPECT_TRUE(factory.NormalsEnabled());

  KEPIPolyNormalLayer* layer = nullptr;
  EXPECT_NE(before->GetNormalLayer(layer), 0);
  // The refusal leaves the pointer null, so there is no reference to release on this path.
  EXPECT_EQ(layer, nullptr);
  EXPECT_FALSE(before->HasNormals());
  int v = 0;
  before->AddVertex(v);
  EXPECT_EQ(before->GetNormal(v), nullptr);
  KEPIPolyTexCoordLayer* tex = nullptr;
  EXPECT_EQ(before->GetTexCoordLayer(tex), 0);  // always there
  ASSERT_NE(tex, nullptr);
  tex->Release();

  EXPECT_EQ(after->GetNormalLayer(layer), 0);
  ASSERT_NE(layer, nullptr);
  layer->Release();
  before->Release();
  after->Release();
}

TEST_F(PolyMesh, ReferencesLedgerAndReleaseInAnyOrder) {
  KEPIPolyMesh* mesh = factory.CreatePolyMesh();
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), liveAtStart + 1);
  EXPECT_EQ(mesh->GetRefCount(), 1);
  KEPIPolyPositionLayer* positions = nullptr;
  mesh->GetPositionLayer(positions);
  EXPECT_EQ(mesh->GetRefCount(), 2);  // the layer's own
  mesh->AddRef();
  mesh->Release();
  // The count went from 2 to 3 and back to 1. The reference left is the layer's, so the mesh must
  // survive its maker's last Release.
  mesh->Release();
  EXPECT_TRUE(KEPPolyRefCounted::IsLive(mesh));
  int v = 0;
  mesh->AddVertex(v);
  EXPECT_EQ(positions->SetPosition(v, 4, 5, 6), 0);  // the mesh lives through the layer
  EXPECT_EQ(mesh->GetPosition(1)[2], 6.0);
  positions->Release();
  // Asks the ledger by address, because the layer's Release destroyed the mesh and GetRefCount may
  // no longer be called on it.
  EXPECT_FALSE(KEPPolyRefCounted::IsLive(mesh));
  EXPECT_FALSE(KEPPolyRefCounted::IsLive(nullptr));
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), liveAtStart);

}

// Calling a member on a destroyed object is what the ledger exists to catch in a plain build;
// the sanitizers catch it themselves (they clear the destroyed object's vtable pointer).
#if defined(__SANITIZE_ADDRESS__)
#define KEP_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call, even after a `defined` check in the same condition.
#define KEP_TEST_UNDER_SANITIZER 1
#endif
#endif

TEST_F(PolyMesh, ReleaseOfADestroyedObjectIsCountedOnly) {
#ifdef KEP_TEST_UNDER_SANITIZER
  GTEST_SKIP() << "a member call on a destroyed object is reported by the sanitizer";
#else
  // The probe's storage outlives the object, so nothing else can come to live at its address.
  KEPPolyRefCounted* probe = new Probe;
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), liveAtStart + 1);
  probe->Release();
  EXPECT_FALSE(KEPPolyRefCounted::IsLive(probe));
  // The object is already gone, so this must raise the bad-release count and leave the live count
  // alone. The AddRef that follows adds to neither, so the total is one.
  probe->Release();
  probe->AddRef();  // ignored as well
  EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), badAtStart + 1);
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), liveAtStart);
  expectedBadReleases = 1;
#endif
}

TEST_F(PolyMesh, RetrieverGivesTheFactoryThatWasSet) {
  EXPECT_EQ(KEPPolyFactoryRetriever::GetPolyFactory(), &factory);
  EXPECT_NE(previous, nullptr);  // the process-wide default
  // A null factory is accepted and handed back like any other. The last line has to put the
  // fixture's own factory back, or the destructor's first check would fail.
  EXPECT_EQ(KEPPolyFactoryRetriever::SetPolyFactory(nullptr), &factory);
  EXPECT_EQ(KEPPolyFactoryRetriever::GetPolyFactory(), nullptr);
  EXPECT_EQ(KEPPolyFactoryRetriever::SetPolyFactory(&factory), nullptr);
}

TEST_F(PolyMesh, SkinLayerStoresEveryCall) {
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetRefCount(), 1);
  layer->SetModeAnimation(1);
  EXPECT_EQ(layer->GetModeAnimation(), 1);

  const short j[3] = {0, 2, 5};
  const float w[3] = {0.5f, 0.25f, 0.25f};
  EXPECT_EQ(layer->SetWeights(4, 3, j, w), 0);
  EXPECT_EQ(layer->SetWeights(9, 3, j, w), 0);
  // Null arrays are allowed only because the count is 0; the same pointers with a count of 1 are
  // refused below.
  EXPECT_EQ(layer->SetWeights(2, 0, nullptr, nullptr), 0);  // a position with no weights
  // Vertex 4 a second time: the call is appended as a new record and does not replace the first
  // one.
  EXPECT_EQ(layer->SetWeights(4, 1, j + 2, w + 2), 0);
  // Refused, and nothing stored.
  EXPECT_NE(layer->SetWeights(1, -1, j, w), 0);
  EXPECT_NE(layer->SetWeights(0, 1, j, w), 0);
  EXPECT_NE(layer->SetWeights(1, 1, nullptr, w), 0);
  EXPECT_NE(layer->SetWeights(1, 1, j, nullptr), 0);

  const auto& calls = layer->GetCalls();
  ASSERT_EQ(calls.size(), 4u);
  const int vertices[4] = {4, 9, 2, 4}, counts[4] = {3, 3, 0, 1};
  // Offsets follow from the counts 3, 3, 0, 1. The third call stores no values, so the fourth also
  // starts at 6, and the arrays end with 7 entries.
  const size_t firsts[4] = {0, 3, 6, 6};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].vertex, vertices[i]);
    EXPECT_EQ(calls[i].count, counts[i]);
    EXPECT_EQ(calls[i].first, firsts[i]);
  }
  EXPECT_EQ(layer->GetJoints(), std::vector<short>({0, 2, 5, 0, 2, 5, 5}));
  EXPECT_EQ(layer->GetWeights(), std::vector<float>({0.5f, 0.25f, 0.25f, 0.5f, 0.25f, 0.25f, 0.25f}));
  // Four calls but three vertices, 4, 9 and 2, since 4 came twice.
  EXPECT_EQ(layer->GetNbVertices(), 3);
  layer->Release();

  // Distinct vertices, counted alike whether they lie close together or far apart.
  struct Case {
    // The numbers reach up to the largest int, so counting must not depend on a table as long as
    // the highest vertex number, nor overflow when it computes a range.
    std::vector<int> vertices;
    int distinct;
  } cases[] = {{{}, 0}, {{5}, 1}, {{1, 2, 3, 2, 1}, 3}, {{1, 2000000000, 1, 7}, 3}, {{2147483647, 1, 2147483647}, 2}};
  for (const Case& c : cases) {
    KEPPolySurfaceVertexSkinLayer* l = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
    for (int v : c.vertices) ASSERT_EQ(l->SetWeights(v, 0, nullptr, nullptr), 0);
    EXPECT_EQ(l->GetNbVertices(), c.distinct) << c.vertices.size() << " calls";
    l->Release();
  }
}

}  // namespace
