// Host motion framework: the factory and its ledger, skeleton descriptions, skeletons, basic
// motions and skinned skeletons.
#include "KEPMotionFramework.h"

#include <limits>

#include "KEPHostMemory.h"
#include "KEPPolyMesh.h"

namespace {

void SetTranslation(KEPCDSTransformation& t, double x, double y, double z) {
  t.SetVector(KEPCDS3Vector(x, y, z));
}

void SetRotation(KEPCDSTransformation& t, const double q[4]) {
  if (q == nullptr) return;
  KEPCDS3x3Matrix rotation;
  KEPCDSQuaternion(q[0], q[1], q[2], q[3]).ExportMatrix(rotation);
  t.SetMatrix(rotation);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Joint descriptions and skeleton descriptions
// ---------------------------------------------------------------------------------------------

void KEPMOSkeletonJointDescription::SetName(const KEPUnicodeString& name) {
  m_name = name;
  m_hasName = true;
}

KEPMOSkeletonJointDescription* KEPMOSkeletonJointDescription::GetChild(int i) const {
  if (i < 0 || i >= GetNbChildren()) return nullptr;
  return m_children[static_cast<size_t>(i)];
}

void KEPMOSkeletonJointDescription::SetPosition(double x, double y, double z) {
  KEPCDSTransformation t;
  m_impl.GetPlacement(t);
  SetTranslation(t, x, y, z);
  m_impl.SetPlacement(t);
}

void KEPMOSkeletonJointDescription::SetOrientation(const double q[4]) {
  KEPCDSTransformation t;
  m_impl.GetPlacement(t);
  SetRotation(t, q);
  m_impl.SetPlacement(t);
}

KEPMOSkeletonDescription::KEPMOSkeletonDescription(KEPMOFactory* factory, bool dof)
    : KEPMOObject(factory), m_dof(dof) {
  m_joints.push_back(new KEPMOSkeletonJointDescription(this, nullptr, 0));
}

KEPMOSkeletonDescription::~KEPMOSkeletonDescription() {
  for (KEPMOSkeletonJointDescription* joint : m_joints) delete joint;
}

namespace {
// Names up to this length live inside the string object.
constexpr size_t kNameInPlace = 15;
}  // namespace

size_t KEPMOSkeletonDescription::JointStorageBytes(size_t nameLength) {
  // The joint, its slot in the description and its slot among its parent's children.
  return sizeof(KEPMOSkeletonJointDescription) + 2 * sizeof(KEPMOSkeletonJointDescription*) +
         (nameLength > kNameInPlace ? nameLength + 1 : 0);
}

size_t KEPMOSkeletonDescription::GetStorageBytes() const {
  // The root has no parent's slot; it is counted as if it had, as JointStorageBytes does for
  // every joint.
  size_t bytes = sizeof(KEPMOSkeletonDescription);
  for (const KEPMOSkeletonJointDescription* joint : m_joints)
    bytes += JointStorageBytes(joint->GetName() ? joint->GetName()->Std().size() : 0);
  return bytes;
}

KEPMOSkeletonJointDescription* KEPMOSkeletonDescription::GetJoint(int i) {
  if (i < 0 || i >= GetNbJoints()) return nullptr;
  return m_joints[static_cast<size_t>(i)];
}

const KEPMOSkeletonJointDescription* KEPMOSkeletonDescription::GetJoint(int i) const {
  if (i < 0 || i >= GetNbJoints()) return nullptr;
  return m_joints[static_cast<size_t>(i)];
}

KEPMOSkeletonJointDescription* KEPMOSkeletonDescription::CreateJoint(KEPMOSkeletonJointDescription* parent) {
  // A parent of this description is the joint stored at its own index.
  if (parent == nullptr || parent->m_description != this) return nullptr;
  if (GetJoint(parent->m_index) != parent) return nullptr;
  if (m_joints.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  if (GetFactory() != nullptr && !GetFactory()->AdmitCreation()) return nullptr;
  auto* joint = new KEPMOSkeletonJointDescription(this, parent, GetNbJoints());
  m_joints.push_back(joint);
  parent->m_children.push_back(joint);
  return joint;
}

KEPMOBasicMotion* KEPMOSkeletonDescription::CreateMotion() {
  KEPMOFactory* factory = GetFactory();
  if (factory == nullptr || !factory->IsLive(this) || !factory->AdmitCreation()) return nullptr;
  if (!factory->TakeHold(this)) return nullptr;
  auto* motion = new KEPMOBasicMotion(factory, this);
  factory->Register(motion);
  return motion;
}

// ---------------------------------------------------------------------------------------------
// Skeletons
// ---------------------------------------------------------------------------------------------

void MOSkeletonJoint::GetAbsoluteTransformation(KEPCDSTransformation& t) const {
  KEPCDSTransformation absolute = m_placement;
  for (const MOSkeletonJoint* p = m_parent; p != nullptr; p = p->m_parent) absolute = p->m_placement * absolute;
  t = absolute;
}

void KEPMOSkeletonJoint::SetPosition(double x, double y, double z) {
  KEPCDSTransformation t;
  m_impl.GetPlacement(t);
  SetTranslation(t, x, y, z);
  m_impl.SetPlacement(t);
}

void KEPMOSkeletonJoint::SetOrientation(const double q[4]) {
  KEPCDSTransformation t;
  m_impl.GetPlacement(t);
  SetRotation(t, q);
  m_impl.SetPlacement(t);
}

KEPMOSkeleton::KEPMOSkeleton(KEPMOFactory* factory, const KEPMOSkeletonDescription* d)
    : KEPMOObject(factory), m_description(d), m_joints(static_cast<size_t>(d->GetNbJoints())) {
  // The vector is sized once, so the parent links into it stay valid.
  for (int i = 0; i < d->GetNbJoints(); ++i) {
    const KEPMOSkeletonJointDescription* jd = d->GetJoint(i);
    KEPMOSkeletonJoint& joint = m_joints[static_cast<size_t>(i)];
    joint.m_description = jd;
    jd->GetMOSkeletonJointDescriptionImpl()->GetPlacement(joint.m_impl.m_placement);
    // Parents are created before their children, so a parent's index is always lower.
    if (jd->GetParent() != nullptr) joint.m_impl.m_parent = &m_joints[static_cast<size_t>(jd->GetParent()->GetIndex())].m_impl;
  }
}

KEPMOSkeleton::~KEPMOSkeleton() { GetFactory()->Release(m_description); }

size_t KEPMOSkeleton::StorageBytesFor(int joints) {
  return sizeof(KEPMOSkeleton) + (joints > 0 ? static_cast<size_t>(joints) * sizeof(KEPMOSkeletonJoint) : 0);
}

KEPMOSkeletonJoint* KEPMOSkeleton::GetJoint(const KEPMOSkeletonJointDescription* joint) {
  return const_cast<KEPMOSkeletonJoint*>(static_cast<const KEPMOSkeleton*>(this)->GetJoint(joint));
}

const KEPMOSkeletonJoint* KEPMOSkeleton::GetJoint(const KEPMOSkeletonJointDescription* joint) const {
  if (joint == nullptr || joint->GetSkeletonDescription() != m_description) return nullptr;
  const int i = joint->GetIndex();
  if (i < 0 || i >= GetNbJoints()) return nullptr;  // a joint added after this skeleton was made
  return &m_joints[static_cast<size_t>(i)];
}

KEPMOSkeletonJoint* KEPMOSkeleton::GetJointByIndex(int i) {
  if (i < 0 || i >= GetNbJoints()) return nullptr;
  return &m_joints[static_cast<size_t>(i)];
}

// ---------------------------------------------------------------------------------------------
// Basic motions
// ---------------------------------------------------------------------------------------------

KEPMOBasicMotion::KEPMOBasicMotion(KEPMOFactory* factory, const KEPMOSkeletonDescription* d)
    : KEPMOFiniteMotion(factory), m_description(d), m_joints(d->GetNbJoints()) {}

KEPMOBasicMotion::~KEPMOBasicMotion() { GetFactory()->Release(m_description); }

size_t KEPMOBasicMotion::StorageBytesFor(int joints, int frames) {
  if (joints <= 0 || frames <= 0) return sizeof(KEPMOBasicMotion);
  return sizeof(KEPMOBasicMotion) +
         static_cast<size_t>(joints) * static_cast<size_t>(frames) * sizeof(KEPCDSTransformation);
}

size_t KEPMOBasicMotion::GetStorageBytes() const {
  return sizeof(KEPMOBasicMotion) + m_placements.size() * sizeof(KEPCDSTransformation);
}

bool KEPMOBasicMotion::AddFrame(const KEPMOSkeleton* skeleton) {
  if (skeleton == nullptr || skeleton->GetSkeletonDescription() != m_description) return false;
  // The description may have grown between the motion's creation and its first frame; the
  // first frame fixes the joint count, and every later frame must have the same.
  if (m_frames == 0) m_joints = skeleton->GetNbJoints();
  if (skeleton->GetNbJoints() != m_joints) return false;
  if (m_frames == std::numeric_limits<int>::max()) return false;
  const KEPMOSkeletonDescription* d = m_description;
  // A long motion grows in reserved room, so that its frames are copied at most twice on the way.
  kep_host::GrowInRoomyStorage(m_placements, static_cast<size_t>(m_joints));
  for (int i = 0; i < m_joints; ++i) {
    KEPCDSTransformation t;
    skeleton->GetJoint(d->GetJoint(i))->GetMOSkeletonJointImpl()->GetPlacement(t);
    m_placements.push_back(t);
  }
  ++m_frames;
  return true;
}

void KEPMOBasicMotion::ApplyToSkeleton(KEPMOSkeleton* skeleton) {
  if (skeleton == nullptr || skeleton->GetSkeletonDescription() != m_description) return;
  if (m_current < 0 || m_current >= m_frames) return;
  const int n = skeleton->GetNbJoints() < m_joints ? skeleton->GetNbJoints() : m_joints;
  const size_t base = static_cast<size_t>(m_current) * static_cast<size_t>(m_joints);
  for (int i = 0; i < n; ++i) {
    skeleton->GetJointByIndex(i)->GetMOSkeletonJointImpl()->SetPlacement(m_placements[base + static_cast<size_t>(i)]);
  }
}

bool KEPMOBasicMotion::Advance(int n) {
  const long long target = static_cast<long long>(m_current) + n;
  if (target < 0 || target >= m_frames) return false;
  m_current = static_cast<int>(target);
  return true;
}

bool KEPMOBasicMotion::GetPlacement(int frame, int joint, KEPCDSTransformation& t) const {
  if (frame < 0 || frame >= m_frames || joint < 0 || joint >= m_joints) return false;
  t = m_placements[static_cast<size_t>(frame) * static_cast<size_t>(m_joints) + static_cast<size_t>(joint)];
  return true;
}

// ---------------------------------------------------------------------------------------------
// Skinned skeleton descriptions and skinned skeletons
// ---------------------------------------------------------------------------------------------

KEPMOSkinnedSkeletonDescription::KEPMOSkinnedSkeletonDescription(KEPMOFactory* factory) : KEPMOObject(factory) {}

KEPMOSkinnedSkeletonDescription::~KEPMOSkinnedSkeletonDescription() {
  for (KEPMOSkeleton* s : m_skeletons) GetFactory()->Release(s);
  for (KEPPolyBody* b : m_meshes) {
    if (b != nullptr) b->Release();
  }
  for (KEPPolySurfaceVertexSkinLayer* l : m_layers) {
    if (l != nullptr) l->Release();
  }
}

int KEPMOSkinnedSkeletonDescription::SetTexture(int index, const char* texture) {
  if (index < 0 || index >= GetNbSkins()) return 1;
  m_textures[static_cast<size_t>(index)] = texture != nullptr ? texture : "";
  return 0;
}

int KEPMOSkinnedSkeletonDescription::AddCorrectiveShape(int first, intptr_t second) {
  m_shapes.emplace_back(first, second);
  return 0;
}

KEPMOSkinnedSkeleton::KEPMOSkinnedSkeleton(KEPMOFactory* factory, KEPMOSkinnedSkeletonDescription* d)
    : KEPMOObject(factory), m_description(d) {}

KEPMOSkinnedSkeleton::~KEPMOSkinnedSkeleton() { GetFactory()->Release(m_description); }

// ---------------------------------------------------------------------------------------------
// The factory
// ---------------------------------------------------------------------------------------------

KEPMOFactory::KEPMOFactory(KEPMemAllocator& allocator) : m_allocator(&allocator) {}

KEPMOFactory::~KEPMOFactory() {
  // Objects still live are leaks of the user (the ledger has told). Destroy them so that they
  // do not outlive the factory; the holds they keep on each other are given up on the way, and
  // an object already taken from the ledger is simply not found again.
  while (!m_live.empty()) {
    const KEPMOObject* object = *m_live.begin();
    m_live.erase(m_live.begin());
    delete const_cast<KEPMOObject*>(object);
  }
}

bool KEPMOFactory::AdmitCreation() {
  if (m_failAt != 0 && m_creations + 1 == m_failAt) {
    m_failAt = 0;
    return false;
  }
  ++m_creations;
  return true;
}

bool KEPMOFactory::TakeHold(const KEPMOObject* object) {
  if (object == nullptr || m_live.count(object) == 0) return false;
  ++const_cast<KEPMOObject*>(object)->m_holds;
  return true;
}

KEPMOSkeletonDescription* KEPMOFactory::CreateSkeletonDescription(int& error) {
  if (!AdmitCreation()) {
    error = 1;
    return nullptr;
  }
  auto* d = new KEPMOSkeletonDescription(this, false);
  Register(d);
  return d;
}

KEPMOSkeletonDescription* KEPMOFactory::CreateDOFSkeletonDescription(int& error) {
  if (!AdmitCreation()) {
    error = 1;
    return nullptr;
  }
  auto* d = new KEPMOSkeletonDescription(this, true);
  Register(d);
  return d;
}

KEPMOSkeleton* KEPMOFactory::CreateSkeleton(const KEPMOSkeletonDescription* description, void*) {
  if (!IsLive(description) || !AdmitCreation()) return nullptr;
  TakeHold(description);
  auto* s = new KEPMOSkeleton(this, description);
  Register(s);
  return s;
}

KEPMOBasicMotion* KEPMOFactory::CreateBasicMotion(int, const KEPMOSkeletonDescription* description, void*) {
  if (!IsLive(description) || !AdmitCreation()) return nullptr;
  TakeHold(description);
  auto* m = new KEPMOBasicMotion(this, description);
  Register(m);
  return m;
}

KEPMOSkinnedSkeletonDescription* KEPMOFactory::CreateSkinnedSkeletonDescription(
    KEPMOSkeleton** skeletons, KEPPolyBody** meshes, KEPPolySurfaceVertexSkinLayer** layers, int count,
    void*) {
  if (count < 0 || !AdmitCreation()) return nullptr;
  auto* d = new KEPMOSkinnedSkeletonDescription(this);
  const size_t n = static_cast<size_t>(count);
  d->m_skeletons.assign(n, nullptr);
  d->m_meshes.assign(n, nullptr);
  d->m_layers.assign(n, nullptr);
  d->m_textures.assign(n, std::string());
  for (size_t i = 0; i < n; ++i) {
    // Only what can be held is kept: a skeleton that is not live here, a body or layer that is
    // not a live polyhedral object, becomes an empty slot.
    KEPMOSkeleton* s = skeletons != nullptr ? skeletons[i] : nullptr;
    if (TakeHold(s)) d->m_skeletons[i] = s;
    KEPPolyBody* b = meshes != nullptr ? meshes[i] : nullptr;
    if (b != nullptr && KEPPolyRefCounted::IsLive(b)) {
      b->AddRef();
      d->m_meshes[i] = b;
    }
    KEPPolySurfaceVertexSkinLayer* l = layers != nullptr ? layers[i] : nullptr;
    if (l != nullptr && KEPPolyRefCounted::IsLive(l)) {
      l->AddRef();
      d->m_layers[i] = l;
    }
  }
  Register(d);
  return d;
}

KEPMOSkinnedSkeleton* KEPMOFactory::CreateSkinnedSkeleton(KEPMOSkinnedSkeletonDescription* description, void*) {
  if (!IsLive(description) || !AdmitCreation()) return nullptr;
  TakeHold(description);
  auto* s = new KEPMOSkinnedSkeleton(this, description);
  Register(s);
  return s;
}

void KEPMOFactory::AddRefSkeletonDescription(const KEPMOSkeletonDescription* description) { TakeHold(description); }

void KEPMOFactory::AddRefSkeleton(KEPMOSkeleton* skeleton) { TakeHold(skeleton); }

void KEPMOFactory::Release(const KEPMOObject* object) {
  if (object == nullptr) return;
  auto it = m_live.find(object);
  if (it == m_live.end()) {
    ++m_badReleases;
    return;
  }
  KEPMOObject* o = const_cast<KEPMOObject*>(object);
  if (--o->m_holds > 0) return;
  // Out of the ledger first: the destructor gives up the holds this object keeps, and those
  // releases must not find it.
  m_live.erase(it);
  delete o;
}

KEPMemAllocator& KEPMOFactory::GetAllocator() { return *m_allocator; }

long KEPMOFactory::GetLiveHolds() const {
  long holds = 0;
  for (const KEPMOObject* o : m_live) holds += o->m_holds;
  return holds;
}
