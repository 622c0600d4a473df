// Host motion framework: descriptions and joints, skeletons and absolute transformations,
// basic motions, skinned descriptions, and the holds and ledger of the factory.
#include <gtest/gtest.h>

#include <cmath>

#include "KEPMotionFramework.h"
#include "KEPPolyMesh.h"

namespace {

// About 0.7071, the cosine and sine of 45 degrees: (kHalf, 0, 0, kHalf), scalar part first, is a
// quarter turn about z.
const double kHalf = std::sqrt(0.5);

KEPCDS3Vector Apply(const KEPCDSTransformation& t, const KEPCDS3Vector& p) {
  return t.GetMatrix() * p + t.GetVector();
}

void ExpectVectorNear(const KEPCDS3Vector& a, const KEPCDS3Vector& b, double tol = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "[" << i << "]";
}

// The rest placement of a joint, as its description holds it; the overload below reads the current
// placement in a skeleton's posture.
KEPCDSTransformation Placement(const MOSkeletonJointDescription* d) {
  KEPCDSTransformation t;
  d->GetPlacement(t);
  return t;
}

KEPCDSTransformation Placement(const KEPMOSkeletonJoint* j) {
  KEPCDSTransformation t;
  j->GetMOSkeletonJointImpl()->GetPlacement(t);
  return t;
}

class MotionFramework : public ::testing::Test {
 protected:
  // Runs after each test's body, while the factory is still alive: the factory ends what is left
  // when it is destroyed, so a missing release can only be seen here. A test that makes bad
  // releases on purpose sets expectedBadReleases to their number.
  ~MotionFramework() override {
    EXPECT_EQ(factory.GetLiveObjects(), 0);
    EXPECT_EQ(factory.GetLiveHolds(), 0);
    EXPECT_EQ(factory.GetBadReleases(), expectedBadReleases);
    EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), polyLiveAtStart);
    EXPECT_EQ(KEPPolyRefCounted::GetBadReleases(), polyBadAtStart);
  }
  KEPMOSkeletonDescription* NewDescription() {
    int error = 0;
    KEPMOSkeletonDescription* d = factory.CreateSkeletonDescription(error);
    EXPECT_EQ(error, 0);
    return d;
  }
  // root -> a -> b: the root moved by (1, 0, 0); a a quarter turn about z, moved by (0, 2, 0)
  // from the root; b moved by (3, 0, 0) from a.
  KEPMOSkeletonDescription* NewChain() {
    // The joints get the indices 0 (root), 1 (a) and 2 (b), which the tests use to reach them. The
    // caller owns the one hold on the description and has to release it.
    KEPMOSkeletonDescription* d = NewDescription();
    KEPMOSkeletonJointDescription* root = d->GetRootJoint();
    root->SetPosition(1, 0, 0);
    KEPMOSkeletonJointDescription* a = d->CreateJoint(root);
    const double quarter[4] = {kHalf, 0, 0, kHalf};
    a->SetOrientation(quarter);
    a->SetPosition(0, 2, 0);
    KEPMOSkeletonJointDescription* b = d->CreateJoint(a);
    b->SetPosition(3, 0, 0);
    return d;
  }

  // Declared before the factory, which is built over it; members are destroyed in reverse order,
  // so the factory goes first.
  KEPMemAllocator allocator;
  KEPMOFactory factory{allocator};
  int expectedBadReleases = 0;
  // The polyhedral counters are static, so each test notes their values at its start and is
  // compared with those, not with zero.
  long polyLiveAtStart = KEPPolyRefCounted::GetLiveCount();
  long polyBadAtStart = KEPPolyRefCounted::GetBadReleases();
};

// A new description already has its root as joint 0, and each joint created takes the next index.
// The order is that of creation, not of the tree: c, a child of a, gets index 3 because b was made
// before it.
TEST_F(MotionFramework, DescriptionHoldsItsRootAndJointsInCreationOrder) {
  int error = 0;
  KEPMOSkeletonDescription* d = factory.CreateDOFSkeletonDescription(error);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(d->IsDOF());
  EXPECT_EQ(d->GetUpAxis(), 2);
  ASSERT_EQ(d->GetNbJoints(), 1);
  KEPMOSkeletonJointDescription* root = d->GetRootJoint();
  ASSERT_EQ(root, d->GetJoint(0));
  EXPECT_EQ(root->GetIndex(), 0);
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_EQ(root->GetName(), nullptr);
  EXPECT_EQ(root->GetSkeletonDescription(), d);

  KEPMOSkeletonJointDescription* a = d->CreateJoint(root);
  KEPMOSkeletonJointDescription* b = d->CreateJoint(root);
  KEPMOSkeletonJointDescription* c = d->CreateJoint(a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(d->GetNbJoints(), 4);
  EXPECT_EQ(a->GetIndex(), 1);
  EXPECT_EQ(b->GetIndex(), 2);
  EXPECT_EQ(c->GetIndex(), 3);
  EXPECT_EQ(d->GetJoint(3), c);
  EXPECT_EQ(d->GetJoint(4), nullptr);
  EXPECT_EQ(d->GetJoint(-1), nullptr);
  EXPECT_EQ(c->GetParent(), a);
  ASSERT_EQ(root->GetNbChildren(), 2);
  EXPECT_EQ(root->GetChild(0), a);
  EXPECT_EQ(root->GetChild(1), b);
  EXPECT_EQ(root->GetChild(2), nullptr);
  // An empty slot raises the child count while GetChild gives null for it, so code that walks the
  // children up to GetNbChildren has to expect null.
  root->AddEmptyChildSlot();
  EXPECT_EQ(root->GetNbChildren(), 3);
  EXPECT_EQ(root->GetChild(2), nullptr);

  // The name is null until it is set, as checked on the root above, so it has to be tested before
  // it is read.
  c->SetName("elbow");
  ASSERT_NE(c->GetName(), nullptr);
  EXPECT_EQ(*c->GetName(), "elbow");
  c->SetMarked(true);
  c->SetChainRoot(true);
  EXPECT_TRUE(c->IsMarked());
  EXPECT_TRUE(c->IsChainRoot());
  EXPECT_FALSE(b->IsMarked());
  d->SetUpAxis(1);
  EXPECT_EQ(d->GetUpAxis(), 1);

  // Parents from nowhere or from another description are refused.
  KEPMOSkeletonDescription* other = NewDescription();
  EXPECT_FALSE(other->IsDOF());
  EXPECT_EQ(d->CreateJoint(nullptr), nullptr);
  EXPECT_EQ(d->CreateJoint(other->GetRootJoint()), nullptr);
  // The refused calls left no joint behind in either description.
  EXPECT_EQ(d->GetNbJoints(), 4);
  EXPECT_EQ(other->GetNbJoints(), 1);
  factory.Release(other);
  factory.Release(d);
}

TEST_F(MotionFramework, RestPlacementsAndAbsoluteTransformations) {
  KEPMOSkeletonDescription* d = NewChain();
  const KEPCDSTransformation pa = Placement(d->GetJoint(1)->GetMOSkeletonJointDescriptionImpl());
  ExpectVectorNear(pa.GetVector(), KEPCDS3Vector(0, 2, 0));
  ExpectVectorNear(pa.GetMatrix() * KEPCDS3Vector(1, 0, 0), KEPCDS3Vector(0, 1, 0));
  // Setting the translation after the rotation kept the rotation (and the other way round).
  d->GetJoint(1)->SetPosition(0, 2, 0);
  ExpectVectorNear(Placement(d->GetJoint(1)->GetMOSkeletonJointDescriptionImpl()).GetMatrix() *
                       KEPCDS3Vector(0, 1, 0),
                   KEPCDS3Vector(-1, 0, 0));

  KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->GetNbJoints(), 3);
  EXPECT_EQ(s->GetSkeletonDescription(), d);
  // GetJoint looks a joint up by its description, GetJointByIndex by its position.
  KEPMOSkeletonJoint* jb = s->GetJoint(d->GetJoint(2));
  ASSERT_NE(jb, nullptr);
  EXPECT_EQ(jb->GetJointDescription(), d->GetJoint(2));
  // The parent links of the skeleton's joints mirror those of the description, and the root has
  // none.
  EXPECT_EQ(jb->GetMOSkeletonJointImpl()->GetParent(), s->GetJoint(d->GetJoint(1))->GetMOSkeletonJointImpl());
  EXPECT_EQ(s->GetJoint(d->GetRootJoint())->GetMOSkeletonJointImpl()->GetParent(), nullptr);

  // b's origin: (3,0,0) turned a quarter about z is (0,3,0); plus (0,2,0) plus (1,0,0).
  KEPCDSTransformation absolute;
  jb->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(absolute);
  ExpectVectorNear(Apply(absolute, KEPCDS3Vector()), KEPCDS3Vector(1, 5, 0));
  // The point (1, 0, 0) in b's frame is turned by a's quarter to (0, 1, 0) and added to b's origin
  // (1, 5, 0).
  ExpectVectorNear(Apply(absolute, KEPCDS3Vector(1, 0, 0)), KEPCDS3Vector(1, 6, 0));

  // A placement set in the posture shows in the absolute transformation of the descendants.
  KEPMOSkeletonJoint* root = s->GetJointByIndex(0);
  const double half[4] = {0, 0, 0, 1};  // a half turn about z
  root->SetOrientation(half);
  // Replaces the rest position (1, 0, 0) and does not add to it. Seen from the root, b's origin is
  // (0, 5, 0); the half turn makes it (0, -5, 0), and the new position lifts it to (0, -5, 10).
  root->SetPosition(0, 0, 10);
  jb->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(absolute);
  ExpectVectorNear(Apply(absolute, KEPCDS3Vector()), KEPCDS3Vector(0, -5, 10));
  // The description's rest placement is not the posture's.
  ExpectVectorNear(Placement(d->GetRootJoint()->GetMOSkeletonJointDescriptionImpl()).GetVector(), KEPCDS3Vector(1, 0, 0));

  // Joints the skeleton does not have.
  KEPMOSkeletonDescription* other = NewDescription();
  EXPECT_EQ(s->GetJoint(other->GetRootJoint()), nullptr);
  EXPECT_EQ(s->GetJoint(nullptr), nullptr);
  // The skeleton took its three joints when it was made, so a joint added to the description later
  // is not in it, neither by description nor as index 3.
  KEPMOSkeletonJointDescription* late = d->CreateJoint(d->GetJoint(2));
  EXPECT_EQ(s->GetJoint(late), nullptr);
  EXPECT_EQ(s->GetJointByIndex(3), nullptr);
  EXPECT_EQ(factory.CreateSkeleton(nullptr, nullptr), nullptr);

  factory.Release(other);
  factory.Release(s);
  factory.Release(d);
}

// A long motion (its placements past twenty megabytes, where they have grown into room of
// their own, then into a larger room) keeps every frame's posture.
TEST_F(MotionFramework, LongMotionKeepsEveryFrame) {
  KEPMOSkeletonDescription* d = NewChain();
  KEPMOBasicMotion* m = d->CreateMotion();
  KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
  // That makes 3 * 80,000 * 96 = 23,040,000 bytes.
  const int frames = 80000;  // 3 joints x 80,000 frames of 96-byte placements
  for (int f = 0; f < frames; ++f) {
    // The position depends on the frame number, so a frame lost or moved while the storage grows
    // would show. Whole and half numbers of this size are exact in a double, hence the comparisons
    // without tolerance below.
    s->GetJointByIndex(2)->SetPosition(f, 0.5 * f, -f);
    ASSERT_TRUE(m->AddFrame(s));
  }
  ASSERT_EQ(m->GetNbFrames(), frames);
  KEPCDSTransformation p;
  // A step of 37 samples 2,163 frames, the last of them 79,994, so the final frame is checked on
  // its own after the loop.
  for (int f = 0; f < frames; f += 37) {
    ASSERT_TRUE(m->GetPlacement(f, 2, p));
    ASSERT_EQ(p.GetVector().X(), f);
    ASSERT_EQ(p.GetVector().Y(), 0.5 * f);
    ASSERT_EQ(p.GetVector().Z(), -f);
  }
  ASSERT_TRUE(m->GetPlacement(frames - 1, 2, p));
  EXPECT_EQ(p.GetVector().X(), frames - 1);
  EXPECT_FALSE(m->GetPlacement(frames, 2, p));
  factory.Release(s);
  factory.Release(m);
  factory.Release(d);
}

TEST_F(MotionFramework, FramesStorePosturesAndReplayThem) {
  KEPMOSkeletonDescription* d = NewChain();
  KEPMOBasicMotion* m = d->CreateMotion();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetSkeletonDescription(), d);
  EXPECT_EQ(m->GetNbFrames(), 0);
  // A motion without frames has nowhere to move to, even though its current frame reads 0 later
  // on.
  EXPECT_FALSE(m->Advance(1));

  KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
  KEPMOSkeleton* t = factory.CreateSkeleton(d, nullptr);
  // A position that no frame contains, so that it shows whether ApplyToSkeleton wrote anything: it
  // stays while the motion is empty and gives way to (0, 2, 0) once frame 0 is applied.
  t->GetJointByIndex(1)->SetPosition(7, 7, 7);
  m->ApplyToSkeleton(t);  // no frames: nothing happens
  ExpectVectorNear(Placement(t->GetJointByIndex(1)).GetVector(), KEPCDS3Vector(7, 7, 7));

  for (int f = 0; f < 3; ++f) {
    // Only joint 2 moves; the others keep their rest placement in all three frames.
    s->GetJointByIndex(2)->SetPosition(f, 10.0 * f, 0);
    ASSERT_TRUE(m->AddFrame(s));
  }
  EXPECT_EQ(m->GetNbFrames(), 3);
  KEPCDSTransformation p;
  // The arguments are frame, then joint: frame 2 was stored with joint 2 at (2, 20, 0).
  ASSERT_TRUE(m->GetPlacement(2, 2, p));
  ExpectVectorNear(p.GetVector(), KEPCDS3Vector(2, 20, 0));
  ASSERT_TRUE(m->GetPlacement(0, 1, p));
  ExpectVectorNear(p.GetVector(), KEPCDS3Vector(0, 2, 0));
  // The rotation is stored along with the position: a's quarter turn still takes x to y.
  ExpectVectorNear(p.GetMatrix() * KEPCDS3Vector(1, 0, 0), KEPCDS3Vector(0, 1, 0));
  // Valid frames and joints both run from 0 to 2 here; one past either end, or a negative frame,
  // gives false.
  EXPECT_FALSE(m->GetPlacement(3, 0, p));
  EXPECT_FALSE(m->GetPlacement(0, 3, p));
  EXPECT_FALSE(m->GetPlacement(-1, 0, p));

  // The frames outlive the skeleton they were taken from.
  factory.Release(s);
  // Adding frames does not move the current frame.
  EXPECT_EQ(m->GetCurrentFrame(), 0);
  m->ApplyToSkeleton(t);
  ExpectVectorNear(Placement(t->GetJointByIndex(1)).GetVector(), KEPCDS3Vector(0, 2, 0));
  ExpectVectorNear(Placement(t->GetJointByIndex(2)).GetVector(), KEPCDS3Vector(0, 0, 0));
  EXPECT_TRUE(m->Advance(1));
  EXPECT_TRUE(m->Advance(1));
  EXPECT_EQ(m->GetCurrentFrame(), 2);
  EXPECT_FALSE(m->Advance(1));  // no such frame: no move
  EXPECT_EQ(m->GetCurrentFrame(), 2);
  m->ApplyToSkeleton(t);
  ExpectVectorNear(Placement(t->GetJointByIndex(2)).GetVector(), KEPCDS3Vector(2, 20, 0));
  // The step may be negative, here back from frame 2 to frame 0.
  EXPECT_TRUE(m->Advance(-2));
  EXPECT_EQ(m->GetCurrentFrame(), 0);
  // The largest int, counted from frame 0, lies far past the last frame, and the move is refused.
  EXPECT_FALSE(m->Advance(0x7fffffff));

  // Skeletons of another description are refused.
  KEPMOSkeletonDescription* other = NewDescription();
  KEPMOSkeleton* foreign = factory.CreateSkeleton(other, nullptr);
  EXPECT_FALSE(m->AddFrame(foreign));
  EXPECT_FALSE(m->AddFrame(nullptr));
  EXPECT_EQ(m->GetNbFrames(), 3);
  // ApplyToSkeleton returns nothing, so these two calls only have to come back without crashing.
  m->ApplyToSkeleton(foreign);
  m->ApplyToSkeleton(nullptr);

  // A motion made by the factory holds its description and starts empty, like one from
  // CreateMotion; without a description none is made.
  KEPMOBasicMotion* basic = factory.CreateBasicMotion(1, other, nullptr);
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->GetSkeletonDescription(), other);
  EXPECT_EQ(basic->GetNbFrames(), 0);
  EXPECT_EQ(factory.CreateBasicMotion(1, nullptr, nullptr), nullptr);

  // The casts give the list one element type. Skeletons and motions stand before the description
  // they use, though their holds would allow another order.
  for (const KEPMOObject* o : {static_cast<const KEPMOObject*>(basic), static_cast<const KEPMOObject*>(foreign),
                               static_cast<const KEPMOObject*>(other), static_cast<const KEPMOObject*>(t),
                               static_cast<const KEPMOObject*>(m), static_cast<const KEPMOObject*>(d)}) {
    factory.Release(o);
  }
}

TEST_F(MotionFramework, HoldsAndLedger) {
  KEPMOSkeletonDescription* d = NewChain();
  // The description counts as one object, its three joints do not count, and its creation gives
  // the caller one hold.
  EXPECT_EQ(factory.GetLiveObjects(), 1);
  EXPECT_EQ(d->GetHolds(), 1);
  factory.AddRefSkeletonDescription(d);
  EXPECT_EQ(d->GetHolds(), 2);
  factory.Release(d);
  EXPECT_TRUE(factory.IsLive(d));
  EXPECT_EQ(d->GetHolds(), 1);

  // A skeleton and a motion hold their description: releasing it first is safe.
  KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
  KEPMOBasicMotion* m = d->CreateMotion();
  // The test's own hold, the skeleton's and the motion's.
  EXPECT_EQ(d->GetHolds(), 3);
  EXPECT_EQ(factory.GetLiveObjects(), 3);
  // Three holds on d, one on s and one on m.
  EXPECT_EQ(factory.GetLiveHolds(), 5);
  factory.AddRefSkeleton(s);
  EXPECT_EQ(s->GetHolds(), 2);
  // Gives up the test's own hold; the skeleton and the motion still keep d alive with two.
  factory.Release(d);
  EXPECT_TRUE(factory.IsLive(d));
  factory.Release(s);
  // The second release matches the AddRefSkeleton above. It ends s, which gives back its hold on
  // d, so that only the motion keeps d alive.
  factory.Release(s);
  EXPECT_FALSE(factory.IsLive(s));
  EXPECT_TRUE(factory.IsLive(d));
  EXPECT_EQ(m->GetSkeletonDescription()->GetNbJoints(), 3);
  // Ends the motion and, with its last hold, the description: no separate release of d is due.
  factory.Release(m);
  EXPECT_EQ(factory.GetLiveObjects(), 0);
  EXPECT_EQ(factory.GetBadReleases(), 0);

  // Releases of what is gone (or never was) are counted and otherwise ignored.
  factory.Release(d);
  factory.Release(nullptr);
  int local = 0;
  factory.Release(reinterpret_cast<const KEPMOObject*>(&local));
  EXPECT_EQ(local, 0);
  // Three releases but two counted: d and the address of a local variable. Releasing null is
  // ignored without a count.
  EXPECT_EQ(factory.GetBadReleases(), 2);
  // Tells the fixture's destructor to expect these two.
  expectedBadReleases = 2;
}

TEST_F(MotionFramework, SkinnedDescriptionKeepsWhatItIsGivenAndHoldsIt) {
  KEPMOSkeletonDescription* d = NewChain();
  KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
  KEPPolyBody* body = new KEPPolyBody;
  KEPPolySurfaceVertexSkinLayer* layer = KEPPolySurfaceVertexSkinLayer::CreatePolySurfaceVertexSkinLayer();
  // The second entry of each array is null: a skin may lack its skeleton, mesh and layer.
  KEPMOSkeleton* skeletons[2] = {s, nullptr};
  KEPPolyBody* bodies[2] = {body, nullptr};
  KEPPolySurfaceVertexSkinLayer* layers[2] = {layer, nullptr};

  KEPMOSkinnedSkeletonDescription* sd = factory.CreateSkinnedSkeletonDescription(skeletons, bodies, layers, 2, nullptr);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->GetNbSkins(), 2);
  EXPECT_EQ(sd->GetSkeleton(0), s);
  EXPECT_EQ(sd->GetMesh(0), body);
  EXPECT_EQ(sd->GetSkinLayer(0), layer);
  EXPECT_EQ(sd->GetSkeleton(1), nullptr);
  // The description adds its own hold to what it is given, so each count is 2: the maker's and the
  // description's.
  EXPECT_EQ(s->GetHolds(), 2);
  EXPECT_EQ(body->GetRefCount(), 2);
  EXPECT_EQ(layer->GetRefCount(), 2);

  EXPECT_EQ(sd->GetTexture(1), "");
  EXPECT_EQ(sd->SetTexture(1, "skin.png"), 0);
  // A null texture is accepted and reads back as empty text, the same as one that was not set.
  EXPECT_EQ(sd->SetTexture(0, nullptr), 0);
  // With two skins the valid indices are 0 and 1; others return a non-zero code and change
  // nothing.
  EXPECT_NE(sd->SetTexture(2, "x"), 0);
  EXPECT_NE(sd->SetTexture(-1, "x"), 0);
  EXPECT_EQ(sd->GetTexture(1), "skin.png");
  EXPECT_EQ(sd->GetTexture(0), "");
  EXPECT_EQ(sd->AddCorrectiveShape(3, 30), 0);
  // The pairs are kept as given and in order, with no check of their values: -1 is accepted too.
  EXPECT_EQ(sd->AddCorrectiveShape(-1, 0), 0);
  const std::vector<std::pair<int, intptr_t>> shapes{{3, 30}, {-1, 0}};
  EXPECT_EQ(sd->GetCorrectiveShapes(), shapes);

  KEPMOSkinnedSkeleton* ss = factory.CreateSkinnedSkeleton(sd, nullptr);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->GetDescription(), sd);
  EXPECT_EQ(sd->GetHolds(), 2);
  EXPECT_EQ(factory.CreateSkinnedSkeleton(nullptr, nullptr), nullptr);
  // A negative number of skins gives null, whereas null arrays with a count of 3 give three empty
  // skins further down.
  EXPECT_EQ(factory.CreateSkinnedSkeletonDescription(nullptr, nullptr, nullptr, -1, nullptr), nullptr);

  // Everyone gives up their own hold, makers first: the users keep the rest alive.
  body->Release();
  layer->Release();
  factory.Release(s);
  factory.Release(d);
  factory.Release(sd);
  // The remaining holds form a chain: ss holds sd, sd holds s, body and layer, and s holds d.
  EXPECT_TRUE(factory.IsLive(sd));
  EXPECT_EQ(body->GetRefCount(), 1);
  EXPECT_EQ(sd->GetSkeleton(0)->GetSkeletonDescription()->GetNbJoints(), 3);
  // Ends the chain from its top; the fixture's destructor then checks that nothing of it is left.
  factory.Release(ss);

  // An empty description over null arrays.
  KEPMOSkinnedSkeletonDescription* empty = factory.CreateSkinnedSkeletonDescription(nullptr, nullptr, nullptr, 3, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetNbSkins(), 3);
  EXPECT_EQ(empty->GetMesh(2), nullptr);
  factory.Release(empty);
}

// Uses no fixture, because objects are left alive on purpose and the fixture would fail on them.
// The inner block destroys the factory before its allocator.
TEST(KEPMOFactory, DestructionEndsWhatIsLeft) {
  const long polyLive = KEPPolyRefCounted::GetLiveCount();
  KEPMemAllocator allocator;
  {
    KEPMOFactory factory(allocator);
    int error = 0;
    KEPMOSkeletonDescription* d = factory.CreateSkeletonDescription(error);
    d->CreateJoint(d->GetRootJoint());
    KEPMOSkeleton* s = factory.CreateSkeleton(d, nullptr);
    d->CreateMotion();
    KEPPolyBody* body = new KEPPolyBody;
    KEPMOSkinnedSkeletonDescription* sd = factory.CreateSkinnedSkeletonDescription(&s, &body, nullptr, 1, nullptr);
    factory.CreateSkinnedSkeleton(sd, nullptr);
    // Leaves the skinned description as the body's only holder, so the polyhedral count returns to
    // its start only if the factory's destructor ends that description.
    body->Release();
    // Description, skeleton, motion, skinned description and skinned skeleton; the added joint and
    // the body are not the factory's to count.
    EXPECT_EQ(factory.GetLiveObjects(), 5);
  }
  EXPECT_EQ(KEPPolyRefCounted::GetLiveCount(), polyLive);
}

// A factory whose operations a test can make fail, as a host may.
class FailingFactory : public KEPMOFactory {
 public:
  using KEPMOFactory::KEPMOFactory;
  KEPMOSkeleton* CreateSkeleton(const KEPMOSkeletonDescription*, void*) override { return nullptr; }
};

TEST(KEPMOFactory, OperationsCanBeOverridden) {
  KEPMemAllocator allocator;
  FailingFactory factory(allocator);
  int error = 0;
  KEPMOSkeletonDescription* d = factory.CreateSkeletonDescription(error);
  KEPMOFactory& base = factory;
  // Called through a reference to the base class, so a null result shows that the override is
  // reached by callers that know only KEPMOFactory.
  EXPECT_EQ(base.CreateSkeleton(d, nullptr), nullptr);
  EXPECT_EQ(&base.GetAllocator(), &allocator);
  base.Release(d);
  EXPECT_EQ(base.GetLiveObjects(), 0);
}

}  // namespace
