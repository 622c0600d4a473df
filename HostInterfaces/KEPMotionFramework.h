// Host motion framework: the factory with its holds and ledger, skeleton descriptions and joint
// descriptions with rest placements, skeletons with absolute transformations, basic motions
// with frames, and skinned skeleton descriptions and skeletons.
//
// Holds: the maker of an object owns one hold; AddRefSkeletonDescription and AddRefSkeleton add
// one; KEPMOFactory::Release gives one up (null is accepted) and destroys the object when the
// last hold goes. Objects that use another object take a hold of their own on it (a skeleton or
// motion on its description, a skinned description on its skeletons, and references on its
// bodies and skin layers), so they may be released in any order.
//
// The factory keeps a ledger: every live object, the holds on them, and every release of a
// pointer that is not a live object of this factory (a double release), which is counted and
// otherwise ignored.
//
// Storage: GetStorageBytes of a description, skeleton or motion is what it holds (itself and its
// per-joint and per-frame values, counted by element); the static StorageBytesFor functions give
// the same for an object not made yet, so that a caller can tell what a creation will take
// before it asks.
#ifndef KEP_MOTION_FRAMEWORK_H
#define KEP_MOTION_FRAMEWORK_H

#include <unordered_set>

#include "KEPMaths.h"
#include "KEPSystemTypes.h"

class KEPMOFactory;
class KEPMOSkeletonDescription;
class KEPMOSkeletonJointDescription;
class KEPMOSkeleton;
class KEPMOBasicMotion;
class KEPPolyBody;
class KEPPolySurfaceVertexSkinLayer;

// Every object the factory makes.
class KEP_HOST_API KEPMOObject {
 public:
  int GetHolds() const { return m_holds; }
  KEPMOFactory* GetFactory() const { return m_factory; }

 protected:
  explicit KEPMOObject(KEPMOFactory* factory) : m_factory(factory) {}
  virtual ~KEPMOObject() = default;
  KEPMOObject(const KEPMOObject&) = delete;
  KEPMOObject& operator=(const KEPMOObject&) = delete;

 private:
  friend class KEPMOFactory;
  KEPMOFactory* m_factory;
  int m_holds = 1;
};

// The placement part of a joint description: the rest placement relative to the parent joint.
class KEP_HOST_API MOSkeletonJointDescription {
 public:
  void GetPlacement(KEPCDSTransformation& t) const { t = m_placement; }
  void SetPlacement(const KEPCDSTransformation& t) { m_placement = t; }

 private:
  KEPCDSTransformation m_placement;
};

// A joint of a skeleton description. Joints have indices 0 .. n - 1 in the order of creation;
// the root is joint 0.
class KEP_HOST_API KEPMOSkeletonJointDescription {
 public:
  void SetName(const KEPUnicodeString& name);
  // The name, or null while none was set.
  const KEPUnicodeString* GetName() const { return m_hasName ? &m_name : nullptr; }
  int GetIndex() const { return m_index; }
  KEPMOSkeletonJointDescription* GetParent() const { return m_parent; }
  int GetNbChildren() const { return static_cast<int>(m_children.size()); }
  // The i-th child slot; null outside 0 .. GetNbChildren() - 1 and for an empty slot.
  KEPMOSkeletonJointDescription* GetChild(int i) const;
  KEPMOSkeletonDescription* GetSkeletonDescription() const { return m_description; }
  // Rest translation and rotation (quaternion w, x, y, z) relative to the parent.
  void SetPosition(double x, double y, double z);
  void SetOrientation(const double q[4]);
  void SetMarked(bool on) { m_marked = on; }
  bool IsMarked() const { return m_marked; }
  void SetChainRoot(bool on) { m_chainRoot = on; }
  bool IsChainRoot() const { return m_chainRoot; }
  MOSkeletonJointDescription* GetMOSkeletonJointDescriptionImpl() { return &m_impl; }
  const MOSkeletonJointDescription* GetMOSkeletonJointDescriptionImpl() const { return &m_impl; }
  // Adds an empty child slot, as a host may hold one (GetChild then gives null for it).
  void AddEmptyChildSlot() { m_children.push_back(nullptr); }

 private:
  friend class KEPMOSkeletonDescription;
  KEPMOSkeletonJointDescription(KEPMOSkeletonDescription* d, KEPMOSkeletonJointDescription* parent,
                                int index)
      : m_description(d), m_parent(parent), m_index(index) {}
  KEPMOSkeletonDescription* m_description;
  KEPMOSkeletonJointDescription* m_parent;
  int m_index;
  bool m_hasName = false;
  bool m_marked = false;
  bool m_chainRoot = false;
  KEPUnicodeString m_name;
  std::vector<KEPMOSkeletonJointDescription*> m_children;
  MOSkeletonJointDescription m_impl;
};

// A skeleton description: a tree of joint descriptions. A new description holds its root
// joint. Up axis: 0 X up, 1 Y up, 2 Z up (the default).
class KEP_HOST_API KEPMOSkeletonDescription : public KEPMOObject {
 public:
  KEPMOSkeletonJointDescription* GetRootJoint() { return GetJoint(0); }
  const KEPMOSkeletonJointDescription* GetRootJoint() const { return GetJoint(0); }
  int GetNbJoints() const { return static_cast<int>(m_joints.size()); }
  // Null outside 0 .. GetNbJoints() - 1.
  KEPMOSkeletonJointDescription* GetJoint(int i);
  const KEPMOSkeletonJointDescription* GetJoint(int i) const;
  // A new child of `parent` (a joint of this description), or null for any other parent.
  KEPMOSkeletonJointDescription* CreateJoint(KEPMOSkeletonJointDescription* parent);
  // A new, empty motion of this description, with one hold for the caller; null on failure.
  KEPMOBasicMotion* CreateMotion();
  void SetUpAxis(int axis) { m_upAxis = axis; }
  int GetUpAxis() const { return m_upAxis; }
  // True when made with CreateDOFSkeletonDescription.
  bool IsDOF() const { return m_dof; }
  size_t GetStorageBytes() const;
  // What one more joint with a name of `nameLength` bytes adds to GetStorageBytes.
  static size_t JointStorageBytes(size_t nameLength);

 private:
  friend class KEPMOFactory;
  KEPMOSkeletonDescription(KEPMOFactory* factory, bool dof);
  ~KEPMOSkeletonDescription() override;
  bool m_dof;
  int m_upAxis = 2;
  std::vector<KEPMOSkeletonJointDescription*> m_joints;
};

// The placement part of a skeleton joint: its placement in the current posture, relative to
// its parent joint.
class KEP_HOST_API MOSkeletonJoint {
 public:
  void GetPlacement(KEPCDSTransformation& t) const { t = m_placement; }
  void SetPlacement(const KEPCDSTransformation& t) { m_placement = t; }
  MOSkeletonJoint* GetParent() const { return m_parent; }
  // The placement composed with those of all ancestors (root first): the joint's placement in
  // the skeleton's frame.
  void GetAbsoluteTransformation(KEPCDSTransformation& t) const;

 private:
  friend class KEPMOSkeleton;
  MOSkeletonJoint* m_parent = nullptr;
  KEPCDSTransformation m_placement;
};

class KEP_HOST_API KEPMOSkeletonJoint {
 public:
  void SetPosition(double x, double y, double z);
  void SetOrientation(const double q[4]);
  const KEPMOSkeletonJointDescription* GetJointDescription() const { return m_description; }
  MOSkeletonJoint* GetMOSkeletonJointImpl() { return &m_impl; }
  const MOSkeletonJoint* GetMOSkeletonJointImpl() const { return &m_impl; }

 private:
  friend class KEPMOSkeleton;
  const KEPMOSkeletonJointDescription* m_description = nullptr;
  MOSkeletonJoint m_impl;
};

// A skeleton of a description: one joint per joint description, made in the rest posture.
class KEP_HOST_API KEPMOSkeleton : public KEPMOObject {
 public:
  // The joint for a joint description of this skeleton's description, or null.
  KEPMOSkeletonJoint* GetJoint(const KEPMOSkeletonJointDescription* joint);
  const KEPMOSkeletonJoint* GetJoint(const KEPMOSkeletonJointDescription* joint) const;
  // The joint of index i, or null.
  KEPMOSkeletonJoint* GetJointByIndex(int i);
  int GetNbJoints() const { return static_cast<int>(m_joints.size()); }
  const KEPMOSkeletonDescription* GetSkeletonDescription() const { return m_description; }
  size_t GetStorageBytes() const { return StorageBytesFor(GetNbJoints()); }
  static size_t StorageBytesFor(int joints);

 private:
  friend class KEPMOFactory;
  KEPMOSkeleton(KEPMOFactory* factory, const KEPMOSkeletonDescription* d);
  ~KEPMOSkeleton() override;
  const KEPMOSkeletonDescription* m_description;
  std::vector<KEPMOSkeletonJoint> m_joints;
};

// A motion: a sequence of postures of a description with a current frame.
class KEP_HOST_API KEPMOMotion : public KEPMOObject {
 public:
  virtual const KEPMOSkeletonDescription* GetSkeletonDescription() const = 0;
  // The skeleton takes the posture of the current frame (nothing happens without frames).
  virtual void ApplyToSkeleton(KEPMOSkeleton* skeleton) = 0;
  // Moves the current frame n frames on; false (and no move) when there is no such frame.
  virtual bool Advance(int n) = 0;

 protected:
  explicit KEPMOMotion(KEPMOFactory* factory) : KEPMOObject(factory) {}
};

class KEP_HOST_API KEPMOFiniteMotion : public KEPMOMotion {
 public:
  virtual int GetNbFrames() const = 0;

 protected:
  explicit KEPMOFiniteMotion(KEPMOFactory* factory) : KEPMOMotion(factory) {}
};

// A motion that stores one posture per frame: per frame, every joint's placement relative to
// its parent, in joint index order.
class KEP_HOST_API KEPMOBasicMotion : public KEPMOFiniteMotion {
 public:
  // The skeleton's current posture becomes the next frame. False when the skeleton is null or
  // of another description.
  bool AddFrame(const KEPMOSkeleton* skeleton);
  int GetNbFrames() const override { return m_frames; }
  const KEPMOSkeletonDescription* GetSkeletonDescription() const override { return m_description; }
  void ApplyToSkeleton(KEPMOSkeleton* skeleton) override;
  bool Advance(int n) override;
  int GetCurrentFrame() const { return m_current; }
  void SetCurrentFrame(int frame) { m_current = frame; }
  // Joint `joint`'s placement in frame `frame`; false outside the ranges.
  bool GetPlacement(int frame, int joint, KEPCDSTransformation& t) const;
  size_t GetStorageBytes() const;
  // A motion of `frames` frames of `joints` joints (0 for negative counts).
  static size_t StorageBytesFor(int joints, int frames);

 private:
  friend class KEPMOFactory;
  friend class KEPMOSkeletonDescription;
  KEPMOBasicMotion(KEPMOFactory* factory, const KEPMOSkeletonDescription* d);
  ~KEPMOBasicMotion() override;
  const KEPMOSkeletonDescription* m_description;
  int m_joints;
  int m_frames = 0;
  int m_current = 0;
  std::vector<KEPCDSTransformation> m_placements;  // frame-major
};

// A skinned skeleton description keeps what it was given so a host can inspect it.
class KEP_HOST_API KEPMOSkinnedSkeletonDescription : public KEPMOObject {
 public:
  int SetTexture(int index, const char* texture);
  int AddCorrectiveShape(int first, intptr_t second);

  int GetNbSkins() const { return static_cast<int>(m_skeletons.size()); }
  KEPMOSkeleton* GetSkeleton(int i) const { return m_skeletons[static_cast<size_t>(i)]; }
  KEPPolyBody* GetMesh(int i) const { return m_meshes[static_cast<size_t>(i)]; }
  KEPPolySurfaceVertexSkinLayer* GetSkinLayer(int i) const { return m_layers[static_cast<size_t>(i)]; }
  // The texture set for skin i ("" until set).
  const std::string& GetTexture(int i) const { return m_textures[static_cast<size_t>(i)]; }
  const std::vector<std::pair<int, intptr_t>>& GetCorrectiveShapes() const { return m_shapes; }

 private:
  friend class KEPMOFactory;
  KEPMOSkinnedSkeletonDescription(KEPMOFactory* factory);
  ~KEPMOSkinnedSkeletonDescription() override;
  std::vector<KEPMOSkeleton*> m_skeletons;
  std::vector<KEPPolyBody*> m_meshes;
  std::vector<KEPPolySurfaceVertexSkinLayer*> m_layers;
  std::vector<std::string> m_textures;
  std::vector<std::pair<int, intptr_t>> m_shapes;
};

class KEP_HOST_API KEPMOSkinnedSkeleton : public KEPMOObject {
 public:
  KEPMOSkinnedSkeletonDescription* GetDescription() const { return m_description; }

 private:
  friend class KEPMOFactory;
  KEPMOSkinnedSkeleton(KEPMOFactory* factory, KEPMOSkinnedSkeletonDescription* d);
  ~KEPMOSkinnedSkeleton() override;
  KEPMOSkinnedSkeletonDescription* m_description;
};

// The factory. Its operations are virtual so that a test can make one of them fail. Its ledger
// takes no lock: a factory and its objects are used by one thread at a time.
class KEP_HOST_API KEPMOFactory {
 public:
  explicit KEPMOFactory(KEPMemAllocator& allocator);
  virtual ~KEPMOFactory();
  KEPMOFactory(const KEPMOFactory&) = delete;
  KEPMOFactory& operator=(const KEPMOFactory&) = delete;

  // A new description holding its root joint; `error` stays as it was (0) on success.
  virtual KEPMOSkeletonDescription* CreateSkeletonDescription(int& error);
  virtual KEPMOSkeletonDescription* CreateDOFSkeletonDescription(int& error);
  // A skeleton with one joint per joint description, in the rest posture; null for a null
  // description.
  virtual KEPMOSkeleton* CreateSkeleton(const KEPMOSkeletonDescription* description, void* reserved);
  // An empty basic motion of the description; null for a null description.
  virtual KEPMOBasicMotion* CreateBasicMotion(int kind, const KEPMOSkeletonDescription* description,
                                              void* reserved);
  // A skinned description over `count` skins (arrays of `count` slots, nulls allowed). It takes
  // a hold on each skeleton and a reference on each body and layer it is given; one that is not
  // live (a skeleton of another factory among them) becomes an empty slot. Null for count < 0.
  virtual KEPMOSkinnedSkeletonDescription* CreateSkinnedSkeletonDescription(
      KEPMOSkeleton** skeletons, KEPPolyBody** meshes, KEPPolySurfaceVertexSkinLayer** layers,
      int count, void* reserved);
  // A skinned skeleton of the description (which it holds); null for a null description.
  virtual KEPMOSkinnedSkeleton* CreateSkinnedSkeleton(KEPMOSkinnedSkeletonDescription* description,
                                                      void* reserved);
  virtual void AddRefSkeletonDescription(const KEPMOSkeletonDescription* description);
  virtual void AddRefSkeleton(KEPMOSkeleton* skeleton);
  // Gives up one hold; null is accepted. A pointer that is not a live object of this factory is
  // counted as a bad release and not touched.
  virtual void Release(const KEPMOObject* object);
  virtual KEPMemAllocator& GetAllocator();

  // Ledger.
  int GetLiveObjects() const { return static_cast<int>(m_live.size()); }
  long GetLiveHolds() const;
  int GetBadReleases() const { return m_badReleases; }
  bool IsLive(const KEPMOObject* object) const { return m_live.count(object) != 0; }

  // Refusal, for the failure paths of its users: the n-th creation from now on (1 = the next
  // one) fails, once; 0 turns refusal off. Creations are the factory's Create* operations and
  // its descriptions' CreateJoint and CreateMotion; a refused one gives null (a description:
  // null and a non-zero error) and is not counted. GetCreationCount counts those made.
  void SetFailAt(size_t n) { m_failAt = n == 0 ? 0 : m_creations + n; }
  size_t GetCreationCount() const { return m_creations; }

 protected:
  // Registers an object made by a derived factory.
  void Register(KEPMOObject* object) { m_live.insert(object); }

 private:
  friend class KEPMOSkeletonDescription;
  // One more hold on a live object of this factory; false (and nothing done) for any other.
  // Non-virtual: the holds objects take on what they use must not depend on overrides.
  bool TakeHold(const KEPMOObject* object);
  // Counts a creation; false for the one SetFailAt chose.
  bool AdmitCreation();
  KEPMemAllocator* m_allocator;
  std::unordered_set<const KEPMOObject*> m_live;
  int m_badReleases = 0;
  size_t m_creations = 0;
  size_t m_failAt = 0;
};

#endif
