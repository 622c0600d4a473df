// The skin container (entries by skin id, holds and references, hand-over, destruction) and the
// typed pointer lists.
#include <vector>

#include "TestSupport.h"

using namespace kepmo_test;

class KEPMOColladaParserSkinTestAccess {
 public:
  static KEPIPolyMesh* GetPolyMesh(KEPMOColladaParserSkin& skin, int index) { return skin.GetPolyMesh(index); }
};

namespace {

KEPPolyBody* MakeBody(KEPIPolyMesh** meshOut = nullptr) {
  KEPIPolyMesh* mesh = KEPPolyFactoryRetriever::GetPolyFactory()->CreatePolyMesh();
  KEPPolyBody* body = new KEPPolyBody();
  body->MakeFace(mesh);
  if (meshOut) *meshOut = mesh;
  mesh->Release();  // the face keeps it
  return body;
}

KEPMOSkeleton* MakeSkeleton(KEPMOFactory& factory) {
  int error = 0;
  KEPMOSkeletonDescription* description = factory.CreateSkeletonDescription(error);
  KEPMOSkeleton* skeleton = factory.CreateSkeleton(description, nullptr);
  factory.Release(description);  // the skeleton holds its description
  return skeleton;
}

class SkinContainer : public ::testing::Test {
 protected:
  ~SkinContainer() override { Destroy(); }
  void Destroy() {
    if (skin) KEPMOColladaParserSkin::RemoveInstance(host.allocator, skin);
    skin = nullptr;
  }
  Host host;
  KEPMOColladaParserSkin* skin = new (host.allocator) KEPMOColladaParserSkin(host.factory);
};

const KEPUnicodeString kA("a"), kB("b"), kC("c");

}  // namespace

TEST_F(SkinContainer, NewContainerHasNoEntry) {
  EXPECT_EQ(skin->GetNbSkins(), 0);
  EXPECT_EQ(skin->GetSkeleton(), nullptr);
  EXPECT_EQ(skin->GetSkinIndex(kA), -1);
  EXPECT_TRUE(skin->OwnsMeshes());
  // Outside the entries the index-based reads give null or the empty string.
  EXPECT_EQ(skin->GetMesh(0, 0), nullptr);
  EXPECT_EQ(skin->GetVertexMapping(-1), nullptr);
  EXPECT_EQ(skin->GetSkinLayer(3), nullptr);
  EXPECT_EQ(skin->GetSkinId(0), "");
  EXPECT_EQ(skin->GetTexture(0), "");
  Destroy();
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, StoresGatherOneEntryPerIdInInsertionOrder) {
  KEPPolyBody* body = MakeBody();
  KEPRawCollint* mapping = new KEPRawCollint[2];
  mapping[1].Append(7);
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  KEPUnicodeString texture("skin.png"), other("b.png");

  skin->SetTexture(kB, other);  // a texture alone makes an entry with four null pointers
  skin->SetMesh(kA, body);
  skin->SetVertexMapping(kA, mapping);
  skin->SetTexture(kA, texture);
  skin->SetSkinLayer(kC, layer);
  layer->Release();  // the container keeps its own reference

  ASSERT_EQ(skin->GetNbSkins(), 3);
  EXPECT_EQ(skin->GetSkinIndex(kB), 0);
  EXPECT_EQ(skin->GetSkinIndex(kA), 1);
  EXPECT_EQ(skin->GetSkinIndex(kC), 2);
  EXPECT_EQ(skin->GetSkinIndex(KEPUnicodeString("A")), -1);  // exact comparison
  struct Expected {
    const char* id;
    KEPPolyBody* mesh;
    KEPRawCollint* mapping;
    KEPPolySurfaceVertexSkinLayer* layer;
    const char* texture;
  } expected[] = {{"b", nullptr, nullptr, nullptr, "b.png"},
                  {"a", body, mapping, nullptr, "skin.png"},
                  {"c", nullptr, nullptr, layer, ""}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(skin->GetSkinId(i), expected[i].id);
    EXPECT_EQ(skin->GetMesh(i, 0), expected[i].mesh);
    EXPECT_EQ(skin->GetMeshes(0)[i], expected[i].mesh);
    EXPECT_EQ(skin->GetVertexMapping(i), expected[i].mapping);
    EXPECT_EQ(skin->GetSkinLayer(i), expected[i].layer);
    EXPECT_EQ(skin->GetSkinLayers()[i], expected[i].layer);
    EXPECT_EQ(skin->GetSkeletons()[i], nullptr);
    EXPECT_EQ(skin->GetTexture(i), expected[i].texture);
  }
  EXPECT_TRUE(skin->OwnsMeshes());  // reading without hand-over changes nothing

  // Ids and textures come out as copies.
  KEPUnicodeString id = skin->GetSkinId(1);
  KEPUnicodeString name = skin->GetTexture(1);
  id += "x";
  name += "x";
  EXPECT_EQ(skin->GetSkinId(1), "a");
  EXPECT_EQ(skin->GetTexture(1), "skin.png");
  texture += "x";  // the stored name is a copy too
  EXPECT_EQ(skin->GetTexture(1), "skin.png");

  Destroy();  // releases the body and the layer, deletes the mapping
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, OneHoldPerStoredSkeletonAndReplacementsGiveTheOldOneUp) {
  KEPMOSkeleton* first = MakeSkeleton(host.factory);
  KEPMOSkeleton* second = MakeSkeleton(host.factory);

  skin->SetSkeleton(kA, first);
  skin->SetSkeleton(kA, first);  // the new hold comes before the old one goes: still one
  EXPECT_EQ(first->GetHolds(), 2);
  EXPECT_EQ(skin->GetSkeleton(), first);

  skin->SetSkeleton(kA, second);
  EXPECT_EQ(first->GetHolds(), 1);
  EXPECT_EQ(second->GetHolds(), 2);
  EXPECT_EQ(skin->GetSkeletons()[0], second);

  skin->SetSkeleton(kA, nullptr);  // null replaces and gives up the hold
  EXPECT_EQ(second->GetHolds(), 1);
  EXPECT_EQ(skin->GetSkeleton(), nullptr);
  EXPECT_EQ(skin->GetNbSkins(), 1);

  skin->SetSkeleton(kB, second);
  EXPECT_EQ(second->GetHolds(), 2);
  host.factory.Release(first);
  host.factory.Release(second);
  EXPECT_TRUE(host.factory.IsLive(second));
  Destroy();  // gives up the hold on second
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, OneReferencePerStoredSkinLayer) {
  KEPPolySurfaceVertexSkinLayer* first = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  KEPPolySurfaceVertexSkinLayer* second = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  skin->SetSkinLayer(kA, first);
  skin->SetSkinLayer(kA, first);
  EXPECT_EQ(first->GetRefCount(), 2);
  skin->SetSkinLayer(kA, second);
  EXPECT_EQ(first->GetRefCount(), 1);
  EXPECT_EQ(second->GetRefCount(), 2);
  skin->SetSkinLayer(kA, nullptr);
  EXPECT_EQ(second->GetRefCount(), 1);
  EXPECT_EQ(skin->GetSkinLayer(0), nullptr);
  skin->SetSkinLayer(kB, second);
  first->Release();
  second->Release();
  Destroy();
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, HandedOverBodiesKeepTheHostsReferencesAfterTheContainerGoes) {
  KEPPolyBody* bodies[3] = {MakeBody(), MakeBody(), MakeBody()};
  skin->SetMesh(kA, bodies[0]);
  skin->SetMesh(kB, bodies[1]);
  skin->SetMesh(kC, bodies[2]);

  EXPECT_EQ(skin->GetMesh(0, 1), bodies[0]);
  EXPECT_FALSE(skin->OwnsMeshes());  // for every mesh of the container
  skin->GetMeshes(0);
  EXPECT_FALSE(skin->OwnsMeshes());  // it never goes back

  // The host takes references of its own on the bodies it is given.
  KEPMOSkeleton* skeletons[3] = {nullptr, nullptr, nullptr};
  KEPPolySurfaceVertexSkinLayer* layers[3] = {nullptr, nullptr, nullptr};
  KEPMOSkinnedSkeletonDescription* skinned =
      host.factory.CreateSkinnedSkeletonDescription(skeletons, skin->GetMeshes(1), layers, 3, nullptr);
  ASSERT_NE(skinned, nullptr);
  for (KEPPolyBody* body : bodies) EXPECT_EQ(body->GetRefCount(), 2);

  const long live = KEPPolyRefCounted::GetLiveCount();
  Destroy();  // gives up the container's reference on each body, hand-over or not
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), live);
  for (KEPPolyBody* body : bodies) EXPECT_EQ(body->GetRefCount(), 1);
  host.factory.Release(skinned);  // the last references go with the host's object
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, DestructionReleasesBodiesThatNobodyElseHolds) {
  KEPPolyBody* kept = MakeBody();
  KEPPolyBody* dropped = MakeBody();
  skin->SetMesh(kA, kept);
  skin->SetMesh(kB, dropped);
  kept->AddRef();  // a reference held elsewhere
  skin->GetMesh(1, 1);
  const long live = KEPPolyRefCounted::GetLiveCount();
  Destroy();
  EXPECT_EQ(kept->GetRefCount(), 1);  // survives with the other reference
  EXPECT_LT(KEPPolyRefCounted::GetLiveCount(), live);  // the other body (with its mesh) went
  kept->Release();
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, ReplacedMeshesAndMappingsAreDisposedOfAndTheSameOneIsKept) {
  KEPPolyBody* first = MakeBody();
  KEPPolyBody* second = MakeBody();
  first->AddRef();  // to watch it lose the container's reference
  skin->SetMesh(kA, first);
  skin->SetMesh(kA, second);
  EXPECT_EQ(first->GetRefCount(), 1);
  first->Release();
  skin->SetMesh(kA, second);  // storing the same body again changes nothing
  EXPECT_EQ(second->GetRefCount(), 1);
  EXPECT_EQ(skin->GetMesh(0, 0), second);

  KEPRawCollint* mapping = new KEPRawCollint[3];
  skin->SetVertexMapping(kA, new KEPRawCollint[1]);
  skin->SetVertexMapping(kA, mapping);  // the first is deleted (the sanitizer build sees a leak)
  skin->SetVertexMapping(kA, mapping);
  EXPECT_EQ(skin->GetVertexMapping(0), mapping);
  EXPECT_EQ(skin->GetNbSkins(), 1);
  Destroy();
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, AStoreThatCannotGrowTheListsDisposesOfWhatItWasGiven) {
  // Five entries fill the lists' first buffers; the sixth needs each list to grow. Failing the
  // first growth leaves all lists alone; failing the last makes the others shrink back.
  for (size_t failAt : {1u, 4u}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(testing::Message() << "failAt " << failAt << " kind " << kind);
      KEPMOColladaParserSkin* s = new (host.allocator) KEPMOColladaParserSkin(host.factory);
      for (const char* id : {"0", "1", "2", "3", "4"}) {
        KEPUnicodeString t("t");
        s->SetTexture(KEPUnicodeString(id), t);
      }
      KEPMOSkeleton* skeleton = MakeSkeleton(host.factory);
      KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
      KEPPolyBody* body = MakeBody();
      body->AddRef();
      const KEPUnicodeString six("6");
      host.allocator.SetFailAt(failAt);
      switch (kind) {
        case 0: s->SetSkeleton(six, skeleton); break;
        case 1: s->SetSkinLayer(six, layer); break;
        case 2: s->SetMesh(six, body); break;
        case 3: s->SetVertexMapping(six, new KEPRawCollint[2]); break;
      }
      host.allocator.SetFailAt(0);
      EXPECT_EQ(s->GetNbSkins(), 5);
      EXPECT_EQ(s->GetSkinIndex(six), -1);
      EXPECT_EQ(skeleton->GetHolds(), 1);
      EXPECT_EQ(layer->GetRefCount(), 1);
      EXPECT_EQ(body->GetRefCount(), kind == 2 ? 1 : 2);
      // The lists still agree: the next store appends entry 5 everywhere.
      s->SetSkeleton(six, skeleton);
      ASSERT_EQ(s->GetNbSkins(), 6);
      EXPECT_EQ(s->GetSkeletons()[5], skeleton);
      EXPECT_EQ(s->GetMeshes(0)[5], nullptr);
      EXPECT_EQ(s->GetSkinLayers()[5], nullptr);
      EXPECT_EQ(s->GetVertexMapping(5), nullptr);
      EXPECT_EQ(s->GetSkinId(5), "6");
      KEPMOColladaParserSkin::RemoveInstance(host.allocator, s);
      host.factory.Release(skeleton);
      layer->Release();
      body->Release();
      if (kind != 2) body->Release();
    }
  }
  Destroy();
  host.ExpectNothingLeft();
}

TEST_F(SkinContainer, GetPolyMeshGivesTheSurfaceOfASingleFaceBody) {
  KEPIPolyMesh* mesh = nullptr;
  skin->SetMesh(kA, MakeBody(&mesh));
  KEPPolyBody* twoFaces = MakeBody();
  KEPIPolyMesh* extra = KEPPolyFactoryRetriever::GetPolyFactory()->CreatePolyMesh();
  twoFaces->MakeFace(extra);
  extra->Release();
  skin->SetMesh(kB, twoFaces);
  skin->SetMesh(kC, new KEPPolyBody());  // no face
  KEPUnicodeString none("");
  skin->SetTexture(KEPUnicodeString("d"), none);  // no mesh

  EXPECT_EQ(KEPMOColladaParserSkinTestAccess::GetPolyMesh(*skin, 0), mesh);
  EXPECT_EQ(KEPMOColladaParserSkinTestAccess::GetPolyMesh(*skin, 1), nullptr);
  EXPECT_EQ(KEPMOColladaParserSkinTestAccess::GetPolyMesh(*skin, 2), nullptr);
  EXPECT_EQ(KEPMOColladaParserSkinTestAccess::GetPolyMesh(*skin, 3), nullptr);
  Destroy();
  host.ExpectNothingLeft();
}

TEST(SkinContainerLifecycle, RemoveInstanceOfNullRunsNoDestructor) {
  Host host;
  KEPMOColladaParserSkin::RemoveInstance(host.allocator, nullptr);
  host.ExpectNothingLeft();
}

// ---- Typed pointer lists ----------------------------------------------------------------

namespace {

// Distinct element pointers; the lists never look behind them.
int g_cells[6];
template <class T>
T* Cell(int i) {
  return reinterpret_cast<T*>(&g_cells[i]);
}

template <class L>
std::vector<int> Cells(const L& list) {
  std::vector<int> out;
  for (int i = 0; i < list.Size(); ++i) out.push_back(static_cast<int>(reinterpret_cast<int*>(list[i]) - g_cells));
  return out;
}

template <class L, class T>
void Fill(L& list, const std::vector<int>& cells) {
  for (int c : cells) ASSERT_TRUE(list.Append(Cell<T>(c)));
}

}  // namespace

TEST(TypedPtrList, LocateFindsTheFirstEqualPointerFromAnIndex) {
  Host host;
  {
    KEPMAPolyBodyPtrList list(host.allocator, 5, 8, nullptr);
    Fill<KEPMAPolyBodyPtrList, KEPPolyBody>(list, {0, 1, 2, 1});  // [a, v, b, v]
    struct Case {
      int value, from, expected;
    } cases[] = {{1, 0, 1}, {1, 2, 3}, {1, 4, -1}, {1, 9, -1}, {1, -3, 1}, {3, 0, -1}, {0, 0, 0}};
    for (const Case& c : cases)
      EXPECT_EQ(list.Locate(Cell<KEPPolyBody>(c.value), c.from), c.expected) << c.value << " from " << c.from;
  }
  host.ExpectNothingLeft();
}

TEST(TypedPtrList, RemoveValueClosesTheGapsFromAnIndex) {
  Host host;
  struct Case {
    std::vector<int> before;
    int value, from;
    std::vector<int> after;
  } cases[] = {
      {{1, 0, 1, 2, 1}, 1, 2, {1, 0, 2}},  // [v, a, v, b, v] from 2
      {{1, 0, 1, 2, 1}, 1, 0, {0, 2}},
      {{1, 0, 1, 2, 1}, 1, -1, {0, 2}},  // a negative from counts from the start
      {{1, 0, 1, 2, 1}, 1, 5, {1, 0, 1, 2, 1}},
      {{1, 1, 1}, 1, 0, {}},
      {{0, 2}, 1, 0, {0, 2}},
  };
  for (const Case& c : cases) {
    KEPMAKEPListOfIntPtrList list(host.allocator, 5, 8, nullptr);
    Fill<KEPMAKEPListOfIntPtrList, KEPListOfInt>(list, c.before);
    list.RemoveValue(Cell<KEPListOfInt>(c.value), c.from);
    EXPECT_EQ(Cells(list), c.after) << "from " << c.from;
  }
  host.ExpectNothingLeft();
}

TEST(TypedPtrList, AppendListOfItselfDoublesAndCopiesAreIndependent) {
  Host host;
  {
    KEPMASkeletonPtrList list(host.allocator, 2, 8, nullptr);
    Fill<KEPMASkeletonPtrList, KEPMOSkeleton>(list, {0, 1, 2});
    list.AppendList(list);  // grows past its buffer while it reads itself
    EXPECT_EQ(Cells(list), std::vector<int>({0, 1, 2, 0, 1, 2}));

    KEPMASkeletonPtrList copy(list);
    EXPECT_EQ(&copy.GetAllocator(), &host.allocator);
    EXPECT_EQ(Cells(copy), Cells(list));
    KEPMASkeletonPtrList other(host.allocator, 5, 8, nullptr);
    Fill<KEPMASkeletonPtrList, KEPMOSkeleton>(other, {5, 5, 5, 5, 5, 5, 5, 5, 5});
    other = copy;  // replaces what it held
    EXPECT_EQ(Cells(other), std::vector<int>({0, 1, 2, 0, 1, 2}));
    other.AppendList(copy);
    EXPECT_EQ(other.Size(), 12);
    copy.RemoveValue(Cell<KEPMOSkeleton>(0), 0);
    EXPECT_EQ(Cells(copy), std::vector<int>({1, 2, 1, 2}));
    EXPECT_EQ(Cells(list), std::vector<int>({0, 1, 2, 0, 1, 2}));
    copy = copy;  // self-assignment keeps the elements
    EXPECT_EQ(Cells(copy), std::vector<int>({1, 2, 1, 2}));
    copy.CopyTo(copy);
    EXPECT_EQ(Cells(copy), std::vector<int>({1, 2, 1, 2}));

    KEPMAColladaParserSkinPtrList skins(host.allocator, 5, 8, nullptr);
    Fill<KEPMAColladaParserSkinPtrList, KEPMOColladaParserSkin>(skins, {4});
    KEPMAPolySurfaceVertexSkinLayerPtrList layers(host.allocator, 5, 8, nullptr);
    layers.AppendList(layers);  // an empty list stays empty
    EXPECT_EQ(layers.Size(), 0);
    EXPECT_EQ(skins.Locate(Cell<KEPMOColladaParserSkin>(4), 0), 0);
  }
  host.ExpectNothingLeft();
}
