// The extended import against Assimp, on real documents.
//
//   assimp_extended_check skeleton PATH...
//   assimp_extended_check skins PATH...
//   assimp_extended_check clips PATH...
//   assimp_extended_check --default-mode skeleton|skins PATH...
//   assimp_extended_check [--default-mode] --bind-poses skins PATH...
//
// PATH is a document, or a folder whose *.dae, *.DAE and *.xml documents are all checked (a
// folder may also hold NAME.skipped notes, written by export_assimp_models.sh for a model that
// `assimp export` could not convert; they are printed). Each document is imported by Assimp and
// by our parser with SetExtendedImport(1), and compared:
//
// skeleton: the same joints (our joint names are node ids, and so are Assimp's node names; a
//   joint without an id is named by its sid, as Assimp names such a node; a joint of a copy that
//   instance_node makes is named by the instancing path, "LeftHip.Knee", and found as the node
//   Knee below the node LeftHip, where Assimp puts the copy),
//   the same parent joint (the nearest ancestor node that is one of our joints), and the same
//   world placement of every joint at rest and at every frame of our motion: positions within
//   1e-4 of the skeleton's size, rotations within 1e-3 (largest element of R_ours - R_assimp).
//   Assimp's side is its node transforms, with its animation channels evaluated at our frame
//   times (positions and scales linearly, rotations by slerp), composed up the tree.
// skins: per geometry, our body's triangle count equals Assimp's (after aiProcess_Triangulate,
//   all of the geometry's meshes together); per skinned vertex (matched by position), the
//   weight of every joint equals Assimp's bone weight within 1e-6; and linear blend skinning with
//   our results (joint world in the posture times inverse of the bind-pose world, from the skin
//   container's bind skeleton, applied to the mesh position) equals Assimp's (node world times
//   bone offset matrix, applied to the mesh vertex) within 1e-4 of the mesh's size, at rest and
//   at the first, middle and last frame of our motion.
//
// clips: per animation clip (library_animation_clips), the world placement of every joint at
//   every frame of our clip's motion equals COLLADA's formula, evaluated here from the document
//   (pugixml: the node transforms with the channels of the animations the clip instantiates,
//   and those nested in them, at the frame's time; see Formula), within the skeleton check's
//   tolerances; and our clip's span and frame count are the document's. Assimp 5.2 does not
//   split a document's animations by its clips (its reader looks for instance_animation
//   directly under library_animation_clips), and cannot read some documents with clips at all,
//   so it is not the reference here; each document says what Assimp made of it.
//
// With --default-mode our side is the default import instead: on documents that mode reads, it
// must agree with Assimp just as well (which also shows that the comparisons here are sound).
//
// With --bind-poses (for documents whose skins have an identity bind shape matrix, as our writer
// writes them) the skins check also compares every bone's offset matrix with the inverse of our
// bind-pose world placement of its joint: rotation elements within 1e-6, translations within
// 1e-6 of the mesh's size.
//
// Every document runs in a child process, so that a crash (ours or Assimp's) is reported as that
// document's failure and the others still run. The test fails when a document differs, when our
// import fails or leaks, when Assimp fails on a document that the table of exclusions below does
// not explain, and when no document had anything to compare.
//
// Choices where neither COLLADA nor Assimp decides:
// - Assimp's scene root stands for the visual scene itself; its transformation is where Assimp
//   puts the unit scale and the up-axis turn. Our import keeps the document's own frame and
//   does not rescale, so world transforms here start below that root.
// - The skeleton's size is the largest distance between two joints at rest (Assimp's); with a
//   single joint, its distance from the origin; 1 when that is 0 too.
// - The rotation of an Assimp world transform is its orthonormal (polar) factor, as our rigid
//   placements take it; positions are compared as they are (our translations carry the scale).
// - Frame times come from the document's own channels (their INPUT arrays): when every channel
//   has the same key times, frame f is at key f and there is one frame per key; otherwise frame
//   f is at the earliest key + f / GetFrameRate, and the frames run from the earliest key to the
//   latest. Before the first and after the last key of an Assimp channel its end keys hold.
//   (Assimp reads every key as LINEAR; at the keys themselves STEP and BEZIER keys give the
//   same values, between them they do not.)
// - Several Assimp animations animating one node (nested animation groups that each animate the
//   whole rig): the first animation's channel is used, and the document says so.
// - Where Assimp is wrong the check says so and compares with COLLADA's meaning instead: a
//   skin joint that Assimp binds by name where COLLADA binds by sid (BoundNode), and channels on
//   instanced nodes that Assimp leaves out (DocumentChannels), which COLLADA applies to every
//   instance, as our import does (Assimp's channels on a name are applied here to every node
//   of that name, its copies).
// - Mesh vertices are matched by position (within 1e-6 of the mesh's size); where Assimp has
//   several vertices at one position, the one whose weights are closest to ours is taken.
// - Triangle counts: Assimp keeps triangles that repeat a position, our import drops them (as the
//   default mode does); Assimp's count without the triangles that have two corners at the same
//   place is accepted too, and both numbers are printed.
#include <assimp/Importer.hpp>
#include <assimp/anim.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPMOToolCapture.h"
#include "KEPMOToolPose.h"

namespace {

// Whether our side is the extended import (the checks' purpose) or the default one.
bool g_extended = true;
// Whether bone offset matrices are compared with our bind poses (--bind-poses).
bool g_bindPoses = false;

constexpr double kPositionTolerance = 1e-4;  // of the skeleton's size
constexpr double kRotationTolerance = 1e-3;  // largest rotation matrix element difference
constexpr double kWeightTolerance = 1e-6;
constexpr double kDeformTolerance = 1e-4;  // of the mesh's size
constexpr double kMatchTolerance = 1e-6;   // of the mesh's size: vertices at the same position

// Exit codes of a document's child process.
enum Outcome { kAgree = 0, kDiffer = 1, kNotCompared = 3, kExcluded = 4 };

// Documents Assimp cannot be compared with, and why. Matched by file name; "" for both checks.
// An exclusion marked `refused` is for a document outside COLLADA that Assimp reads anyway: it
// holds only while our import refuses the document (cleanly, with its failure chain); once our
// import reads it, it is compared like any other.
struct Exclusion {
  const char* file;
  const char* check;
  const char* reason;
  bool refused = false;
};
const Exclusion kExclusions[] = {
    // What `assimp export` writes from the test models.
    {"BVH_01_01.bvh.dae", "",
     "Assimp's exporter writes a sampler and a channel for every node animation but leaves out the "
     "sources of those whose position, rotation and scaling key counts differ (BVH joints have "
     "rotation keys only): Assimp itself cannot read the document back (\"Unable to resolve "
     "library reference\"), and there is no complete motion to compare"},
    {"BVH_01_03.bvh.dae", "", "as BVH_01_01.bvh.dae: the exporter leaves out the animation sources"},
    {"BVH_Boxing_Toes.bvh.dae", "", "as BVH_01_01.bvh.dae: the exporter leaves out the animation sources"},
    {"X_BCN_Epileptic.X.dae", "", "as BVH_01_01.bvh.dae: the exporter leaves out the animation sources"},
    {"X_anim_test.x.dae", "",
     "Assimp's exporter writes two bones with empty names: the joints' Name_array says count=\"4\" "
     "and holds 2 names, which Assimp cannot read back (\"Expected more values while reading "
     "IDREF_array contents\")"},
    // Blender's rigs (tests/interop/blender).
    {"rig-nonuniform.dae", "skins",
     "the armature object is scaled by (1, 2, 0.5): the joints' world transforms shear the mesh as "
     "they turn, which rigid placements cannot; the joints themselves are compared by the skeleton "
     "check, and the README states that non-uniform scale is approximate"},
    // Khronos conformance documents and Assimp's own test models.
    {"skin_4_influence.dae", "", "Assimp 5.2 crashes (SIGSEGV) while importing it"},
    {"earthCylindrical.DAE", "",
     "its transformation numbers are written with decimal commas (\"-7,589569\"), which are no "
     "xs:float: Assimp takes the comma for a decimal point, our import refuses the node",
     true},
    {"teapots.DAE", "", "as earthCylindrical.DAE: numbers with decimal commas", true},
    {"cube_UTF16LE.dae", "", "Assimp 5.2 does not read UTF-16 documents (\"malformed XML\")"},
    {"library_animation_clips.dae", "",
     "Assimp 5.2 cannot read a number list that starts with blanks (\"Cannot parse string "
     "\\\"  0.0 0.0 0.0 1.0  \\\" as a real number\")"},
    // This folder's documents written as the exporters write them (dialects/make_dialects.py).
    {"clips-blender.dae", "skeleton",
     "two actions animate the same bones, so the document's own motion has two channels on each "
     "matrix; COLLADA gives no precedence: ours reads the later one (in document order, with a "
     "console line), Assimp the first; its clips, one action each, are compared by the clips check"},
};

// The exclusion of the document being checked when it holds only while our import refuses it.
const Exclusion* g_excuse = nullptr;

// Our import refused the document: excused when the exclusion says so.
int Refused(const std::string& failure) {
  std::printf("  excluded, as our import refuses it: %s\n  %s", g_excuse->reason, failure.c_str());
  return kExcluded;
}

const Exclusion* ExclusionOf(const std::string& path, const std::string& check) {
  const std::string::size_type slash = path.find_last_of('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // The clips are checked against COLLADA's formula, not against Assimp: only exclusions of
  // their own apply to them.
  for (const Exclusion& e : kExclusions)
    if (file == e.file && ((!*e.check && check != "clips") || check == e.check)) return &e;
  return nullptr;
}

// ---- Small maths ---------------------------------------------------------------------------

struct M4 {
  double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // row-major
  double& operator()(int r, int c) { return m[4 * r + c]; }
  double operator()(int r, int c) const { return m[4 * r + c]; }
};

M4 Mul(const M4& a, const M4& b) {
  M4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a(i, k) * b(k, j);
      r(i, j) = s;
    }
  return r;
}

M4 FromAssimp(const aiMatrix4x4& a) {
  M4 r;
  const ai_real* v = &a.a1;
  for (int i = 0; i < 16; ++i) r.m[i] = static_cast<double>(v[i]);
  return r;
}

M4 FromHost(const KEPCDSTransformation& t) {
  M4 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = t.GetMatrix()(i, j);
    r(i, 3) = t.GetVector()[i];
  }
  return r;
}

void Apply(const M4& m, const double p[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m(i, 0) * p[0] + m(i, 1) * p[1] + m(i, 2) * p[2] + m(i, 3);
}

double Distance(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The orthonormal factor of the upper 3x3 block (Newton's iteration R <- (R + R^-T) / 2), of -A
// when the determinant is negative.
void Rotation(const M4& a, double r[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a(i, j);
  auto det = [](const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  };
  if (det(r) < 0)
    for (int i = 0; i < 9; ++i) r[i] = -r[i];
  for (int iteration = 0; iteration < 60; ++iteration) {
    const double d = det(r);
    if (!(std::fabs(d) > 1e-300)) return;
    // Inverse transpose: cofactor matrix / det.
    double c[9];
    c[0] = (r[4] * r[8] - r[5] * r[7]) / d;
    c[1] = -(r[3] * r[8] - r[5] * r[6]) / d;
    c[2] = (r[3] * r[7] - r[4] * r[6]) / d;
    c[3] = -(r[1] * r[8] - r[2] * r[7]) / d;
    c[4] = (r[0] * r[8] - r[2] * r[6]) / d;
    c[5] = -(r[0] * r[7] - r[1] * r[6]) / d;
    c[6] = (r[1] * r[5] - r[2] * r[4]) / d;
    c[7] = -(r[0] * r[5] - r[2] * r[3]) / d;
    c[8] = (r[0] * r[4] - r[1] * r[3]) / d;
    double change = 0;
    for (int i = 0; i < 9; ++i) {
      const double next = 0.5 * (r[i] + c[i]);
      change = std::max(change, std::fabs(next - r[i]));
      r[i] = next;
    }
    if (change < 1e-15) return;
  }
}

// ---- Assimp's side ---------------------------------------------------------------------------

// A node's channel, evaluated at a time in seconds.
struct Channel {
  const aiNodeAnim* anim = nullptr;
  double ticksPerSecond = 1000;
};

template <class Key>
size_t KeyBefore(const Key* keys, unsigned count, double tick) {
  // The last key at or before `tick` (0 when there is none).
  size_t lo = 0, hi = count;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (keys[mid].mTime <= tick) lo = mid;
    else hi = mid;
  }
  return lo;
}

aiVector3D Lerp(const aiVectorKey* keys, unsigned count, double tick) {
  const size_t i = KeyBefore(keys, count, tick);
  if (tick <= keys[0].mTime || i + 1 >= count) return keys[tick <= keys[0].mTime ? 0 : i].mValue;
  const double span = keys[i + 1].mTime - keys[i].mTime;
  const double f = span > 0 ? (tick - keys[i].mTime) / span : 0;
  const aiVector3D& a = keys[i].mValue;
  const aiVector3D& b = keys[i + 1].mValue;
  return aiVector3D(static_cast<ai_real>(a.x + (b.x - a.x) * f), static_cast<ai_real>(a.y + (b.y - a.y) * f),
                    static_cast<ai_real>(a.z + (b.z - a.z) * f));
}

aiQuaternion Slerp(const aiQuatKey* keys, unsigned count, double tick) {
  const size_t i = KeyBefore(keys, count, tick);
  if (tick <= keys[0].mTime || i + 1 >= count) return keys[tick <= keys[0].mTime ? 0 : i].mValue;
  const double span = keys[i + 1].mTime - keys[i].mTime;
  const double f = span > 0 ? (tick - keys[i].mTime) / span : 0;
  aiQuaternion q;
  aiQuaternion::Interpolate(q, keys[i].mValue, keys[i + 1].mValue, static_cast<ai_real>(f));
  return q.Normalize();
}

M4 Evaluate(const Channel& c, double seconds) {
  const double tick = seconds * c.ticksPerSecond;
  const aiNodeAnim* a = c.anim;
  const aiVector3D t = a->mNumPositionKeys ? Lerp(a->mPositionKeys, a->mNumPositionKeys, tick) : aiVector3D();
  const aiQuaternion r = a->mNumRotationKeys ? Slerp(a->mRotationKeys, a->mNumRotationKeys, tick) : aiQuaternion();
  const aiVector3D s = a->mNumScalingKeys ? Lerp(a->mScalingKeys, a->mNumScalingKeys, tick) : aiVector3D(1, 1, 1);
  return FromAssimp(aiMatrix4x4(s, r, t));  // T * R * S
}

struct AssimpScene {
  Assimp::Importer importer;
  const aiScene* scene = nullptr;
  std::vector<const aiNode*> nodes;  // pre-order, the scene root first
  std::vector<int> parent;           // index into nodes, -1 for the root
  std::unordered_map<std::string, int> byName;
  std::unordered_map<std::string, std::vector<int>> allByName;  // every node of a name, in pre-order
  std::map<int, Channel> channels;   // node index -> its channel
  int instancedChannels = 0;         // channels on a name that several nodes (instanced copies) bear
  // Nodes whose local transform at a time is evaluated from the document instead (channels that
  // Assimp leaves out, see DocumentChannels).
  std::map<int, std::function<M4(double)>> documentLocals;
  int sharedChannels = 0;            // nodes animated by more than one animation
  double firstKey = 0, lastKey = 0;  // seconds, over all channels
  bool hasKeys = false;
  bool realMeshes = false;       // not Assimp's stand-in skeleton mesh

  bool Read(const std::string& path, unsigned flags, std::string& error) {
    scene = importer.ReadFile(path, flags);
    if (!scene || !scene->mRootNode) {
      error = importer.GetErrorString();
      return false;
    }
    realMeshes = !(scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE);
    Walk(scene->mRootNode, -1);
    for (unsigned a = 0; a < scene->mNumAnimations; ++a) {
      const aiAnimation* animation = scene->mAnimations[a];
      // ColladaLoader writes key times in milliseconds with 1000 ticks per second; 0 would mean
      // "not given", which that loader never leaves.
      const double tps = animation->mTicksPerSecond > 0 ? animation->mTicksPerSecond : 1000.0;
      for (unsigned c = 0; c < animation->mNumChannels; ++c) {
        const aiNodeAnim* anim = animation->mChannels[c];
        // A node of library_nodes that instance_node copies is one node of the document: its
        // channel animates every copy (Assimp gives the copies one name, and a look-up by name
        // finds only the first; COLLADA animates the instanced node, and so every instance).
        auto named = allByName.find(anim->mNodeName.C_Str());
        if (named == allByName.end()) continue;
        if (named->second.size() > 1) ++instancedChannels;
        bool shared = false;
        for (int node : named->second) {
          if (channels.count(node)) {
            shared = true;
            continue;
          }
          channels[node] = Channel{anim, tps};
        }
        if (shared) {
          ++sharedChannels;
          continue;
        }
        const unsigned n = anim->mNumPositionKeys;
        if (!n) continue;
        const double first = anim->mPositionKeys[0].mTime / tps, last = anim->mPositionKeys[n - 1].mTime / tps;
        firstKey = hasKeys ? std::min(firstKey, first) : first;
        lastKey = hasKeys ? std::max(lastKey, last) : last;
        hasKeys = true;
      }
    }
    return true;
  }

  void Walk(const aiNode* node, int parentIndex) {
    const int index = static_cast<int>(nodes.size());
    nodes.push_back(node);
    parent.push_back(parentIndex);
    byName.emplace(node->mName.C_Str(), index);  // the first of a name, as aiNode::FindNode
    allByName[node->mName.C_Str()].push_back(index);
    for (unsigned i = 0; i < node->mNumChildren; ++i) Walk(node->mChildren[i], index);
  }

  // The node of one of our joint names: the node of that name; else, for a joint of a copy made
  // by instance_node ("LeftHip.Knee": the path of the instancing nodes, joined by ".", then the
  // node's own name), the node of the first part, then in its subtree the first node of each
  // next part (Assimp puts the copies under the instancing node and keeps their names). -1 when
  // nothing matches.
  int NodeOfJoint(const std::string& name) const {
    const auto found = byName.find(name);
    if (found != byName.end()) return found->second;
    int node = -1;
    size_t from = 0;
    while (from <= name.size()) {
      const size_t dot = name.find('.', from);
      const std::string part = name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      if (node < 0) {
        const auto first = byName.find(part);
        if (first == byName.end()) return -1;
        node = first->second;
      } else {
        // Pre-order: the subtree of `node` is the run of nodes after it down to the next one
        // that is not below it.
        int hit = -1;
        for (size_t k = static_cast<size_t>(node) + 1; k < nodes.size() && hit < 0; ++k) {
          int up = parent[k];
          while (up >= 0 && up != node) up = parent[static_cast<size_t>(up)];
          if (up != node) break;
          if (part == nodes[k]->mName.C_Str()) hit = static_cast<int>(k);
        }
        if (hit < 0) return -1;
        node = hit;
      }
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    return node;
  }

  // World transforms below the scene root (see the choices above), at rest (seconds < 0 means
  // no animation) or at a time.
  std::vector<M4> Worlds(double seconds, bool animated) const {
    std::vector<M4> worlds(nodes.size());
    for (size_t i = 1; i < nodes.size(); ++i) {
      M4 local;
      auto c = channels.find(static_cast<int>(i));
      auto fromDocument = documentLocals.find(static_cast<int>(i));
      if (animated && c != channels.end()) local = Evaluate(c->second, seconds);
      else if (animated && fromDocument != documentLocals.end()) local = fromDocument->second(seconds);
      else local = FromAssimp(nodes[i]->mTransformation);
      worlds[i] = parent[i] > 0 ? Mul(worlds[static_cast<size_t>(parent[i])], local) : local;
    }
    return worlds;
  }

  std::set<std::string> BoneNames() const {
    std::set<std::string> names;
    if (!realMeshes) return names;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m)
      for (unsigned b = 0; b < scene->mMeshes[m]->mNumBones; ++b) names.insert(scene->mMeshes[m]->mBones[b]->mName.C_Str());
    return names;
  }
};

// ---- Our side ------------------------------------------------------------------------------------

bool IsSyntheticRoot(const std::string& name) { return name.find("##invizible") != std::string::npos; }

std::string JointName(const KEPMOSkeletonJointDescription* joint) {
  return joint && joint->GetName() ? joint->GetName()->Std() : std::string();
}

std::string FirstLines(const std::string& text, int count) {
  std::string out;
  size_t at = 0;
  for (int i = 0; i < count && at < text.size(); ++i) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += "      " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  if (at < text.size()) out += "      ...\n";
  return out;
}

// One document through our extended import. The host objects live as long as this.
struct OurImport {
  explicit OurImport(bool extendedImport) : extended(extendedImport) {}
  const bool extended;
  KEPMemAllocator allocator;
  KEPMOFactory factory{allocator};
  KEPMOColladaParser* parser = nullptr;
  long result = -1;
  std::string errors, console;
  const KEPMOSkeletonDescription* description = nullptr;
  KEPMOBasicMotion* motion = nullptr;
  double frameRate = 0;
  KEPMOColladaParserSkin* skin = nullptr;

  bool Run(const std::string& path) {
    parser = new (allocator) KEPMOColladaParser(factory, allocator);
    if (!parser) return false;
    parser->SetExtendedImport(extended ? 1 : 0);
    FILE* err = std::tmpfile();
    parser->SetErrorOutputStream(err);
    {
      kepmo_tool::StdoutCapture capture;
      result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
      console = capture.Stop();
    }
    parser->SetErrorOutputStream(nullptr);
    if (err) {
      errors.append(kepmo_tool::ReadBack(err));
      std::fclose(err);
    }
    if (result != 0) return false;
    description = parser->GetSkeletonDescription();
    motion = parser->GetMotionFromFileId("doc");
    frameRate = parser->GetFrameRate("doc");
    skin = parser->GetSkinFromFileId("doc");
    return true;
  }

  // Destroys the parser; false when anything it made is still alive.
  bool Release(std::string& what) {
    if (parser) KEPMOColladaParser::RemoveInstance(allocator, parser);
    parser = nullptr;
    if (allocator.GetLiveBlocks() || factory.GetLiveObjects()) {
      what = std::to_string(allocator.GetLiveBlocks()) + " allocator blocks and " +
             std::to_string(factory.GetLiveObjects()) + " factory objects left after the parser was destroyed";
      return false;
    }
    return true;
  }

  std::string Failure() const {
    return std::string(extended ? "our extended import" : "our default import") + " returned " + std::to_string(result) + "\n" + FirstLines(errors, 8) +
           (console.empty() ? "" : "    console:\n" + FirstLines(console, 4));
  }
};

// The outcome for a document our import did not read: excused when the table of exclusions
// says it holds only while we refuse the document, a failure otherwise; a leak fails either way.
int Unread(OurImport& ours) {
  std::string leak;
  if (g_excuse) {
    const int outcome = Refused(ours.Failure());
    return ours.Release(leak) ? outcome : (std::printf("  FAIL: %s\n", leak.c_str()), kDiffer);
  }
  std::printf("  FAIL: %s", ours.Failure().c_str());
  ours.Release(leak);
  return kDiffer;
}

// What the document says about its geometries, controllers, instances and animation key times
// (read with pugixml, independently of both importers).
struct DocumentIndex {
  pugi::xml_document xml;
  std::set<std::string> geometries;
  std::map<std::string, std::string> geometryName;   // id -> name attribute
  std::map<std::string, std::string> controllerSource;  // controller id -> source (without '#')
  std::map<std::string, bool> controllerIsSkin;
  std::vector<std::string> skinControllers;  // in document order
  std::map<std::string, std::vector<std::string>> instancesOfNode;  // node id -> instance urls
  std::map<std::string, pugi::xml_node> byId;
  std::vector<pugi::xml_node> channels;
  // The INPUT times of every channel whose target is a node of the document.
  std::vector<std::vector<double>> channelTimes;
  std::vector<pugi::xml_node> sceneNodes;  // the nodes of the visual scenes, in pre-order
  std::vector<pugi::xml_node> skinJointArrays;  // the Name_array of each skin's JOINT input

  // Assimp's name for a node: its id, else its sid ("" for neither: Assimp makes one up).
  static std::string AssimpName(const pugi::xml_node& node) {
    if (*node.attribute("id").value()) return node.attribute("id").value();
    return node.attribute("sid").value();
  }
  // Where Assimp's look-up of a skin's joint name (a node of that name or id, else of that sid)
  // finds another node than COLLADA's (the node of that sid): Assimp's name of the node it
  // finds -> Assimp's name of the node of the sid.
  std::map<std::string, std::string> SidBindings() const {
    std::map<std::string, std::string> bindings;
    for (const pugi::xml_node& array : skinJointArrays) {
      std::istringstream names(array.child_value());
      std::string name;
      while (names >> name) {
        pugi::xml_node bySid, byName;
        for (const pugi::xml_node& node : sceneNodes) {
          if (!bySid && name == node.attribute("sid").value()) bySid = node;
          if (!byName && (name == node.attribute("name").value() || name == node.attribute("id").value())) byName = node;
        }
        if (bySid && byName && bySid != byName && !AssimpName(byName).empty() && !AssimpName(bySid).empty())
          bindings[AssimpName(byName)] = AssimpName(bySid);
      }
    }
    return bindings;
  }

  static std::string Local(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
  }
  static std::string Url(const char* url) { return url[0] == '#' ? url + 1 : url; }

  bool Read(const std::string& path) {
    if (!xml.load_file(path.c_str())) return false;
    Walk(xml.document_element(), 0);
    for (const pugi::xml_node& channel : channels) {
      const std::string target = channel.attribute("target").value();
      if (!instancesOfNode.count(target.substr(0, target.find('/')))) continue;
      auto sampler = byId.find(Url(channel.attribute("source").value()));
      if (sampler == byId.end()) continue;
      for (const pugi::xml_node& input : sampler->second.children()) {
        if (Local(input.name()) != "input" || std::string(input.attribute("semantic").value()) != "INPUT") continue;
        auto source = byId.find(Url(input.attribute("source").value()));
        if (source == byId.end()) continue;
        for (const pugi::xml_node& array : source->second.children()) {
          if (Local(array.name()) != "float_array") continue;
          std::vector<double> times;
          const char* text = array.child_value();
          char* end = nullptr;
          for (double t = std::strtod(text, &end); end != text; t = std::strtod(text, &end)) {
            times.push_back(t);
            text = end;
          }
          channelTimes.push_back(times);
        }
      }
    }
    return true;
  }
  // Whether every channel has the same key times.
  bool CommonKeyTimes() const {
    for (const std::vector<double>& times : channelTimes)
      if (times != channelTimes.front()) return false;
    return true;
  }
  void Walk(const pugi::xml_node& node, int depth, bool inScene = false) {
    if (depth > 256) return;
    const std::string name = Local(node.name());
    inScene = inScene || name == "visual_scene";
    if (inScene && name == "node") sceneNodes.push_back(node);
    if (name == "skin") {
      for (const pugi::xml_node& joints : node.children()) {
        if (Local(joints.name()) != "joints") continue;
        for (const pugi::xml_node& input : joints.children()) {
          if (Local(input.name()) != "input" || std::string(input.attribute("semantic").value()) != "JOINT") continue;
          for (const pugi::xml_node& source : node.children())
            if (Local(source.name()) == "source" && Url(input.attribute("source").value()) == source.attribute("id").value())
              for (const pugi::xml_node& array : source.children())
                if (Local(array.name()) == "Name_array") skinJointArrays.push_back(array);
        }
      }
    }
    if (node.attribute("id")) byId.emplace(node.attribute("id").value(), node);
    if (name == "channel") channels.push_back(node);
    if (name == "geometry") {
      geometries.insert(node.attribute("id").value());
      geometryName[node.attribute("id").value()] = node.attribute("name").value();
    } else if (name == "controller") {
      for (const pugi::xml_node& child : node.children()) {
        const std::string kind = Local(child.name());
        if (kind == "skin" || kind == "morph") {
          controllerSource[node.attribute("id").value()] = Url(child.attribute("source").value());
          controllerIsSkin[node.attribute("id").value()] = kind == "skin";
          if (kind == "skin") skinControllers.push_back(node.attribute("id").value());
        }
      }
    } else if (name == "node") {
      std::vector<std::string>& urls = instancesOfNode[node.attribute("id").value()];
      for (const pugi::xml_node& child : node.children()) {
        const std::string kind = Local(child.name());
        if (kind == "instance_geometry" || kind == "instance_controller") urls.push_back(Url(child.attribute("url").value()));
      }
    }
    for (const pugi::xml_node& child : node.children()) Walk(child, depth + 1, inScene);
  }
  // The geometry at the end of a controller chain (or the geometry itself); "" when none.
  std::string BaseGeometry(std::string url) const {
    for (int step = 0; step < 16; ++step) {
      if (geometries.count(url)) return url;
      auto it = controllerSource.find(url);
      if (it == controllerSource.end()) return "";
      url = it->second;
    }
    return "";
  }
  // Whether the chain from `url` passes through controller `controller`.
  bool Through(std::string url, const std::string& controller) const {
    for (int step = 0; step < 16; ++step) {
      if (url == controller) return true;
      auto it = controllerSource.find(url);
      if (it == controllerSource.end()) return false;
      url = it->second;
    }
    return false;
  }
};

// Assimp resolves a channel's target among the nodes of the visual scene only: a channel on a
// node of library_nodes, which instance_node copies into the scene, is left out of Assimp's
// animation, and the copies stand still. COLLADA animates the instanced node, and so every
// instance: for such channels the check evaluates the node's local transform from the
// document itself, as COLLADA defines it (the product of its translate, rotate, scale and
// matrix elements in document order, the channel's value written into the element its target
// names: "id/sid" for the whole element, "id/sid.X|Y|Z|ANGLE" for one value; LINEAR between
// keys, the end keys held outside them), on every Assimp node that is a copy of it. Gives the
// number of channels so evaluated.
int DocumentChannels(const DocumentIndex& doc, AssimpScene& ai) {
  struct Driven {
    std::string sid;
    int member = -1;  // -1: the whole element
    std::vector<double> times, values;
    int width = 1;
  };
  std::map<std::string, std::vector<Driven>> byNode;  // node id -> its channels
  std::set<std::string> inScene;
  for (const pugi::xml_node& node : doc.sceneNodes)
    if (*node.attribute("id").value()) inScene.insert(node.attribute("id").value());
  auto numbers = [](const pugi::xml_node& source) {
    std::vector<double> out;
    for (const pugi::xml_node& array : source.children()) {
      if (DocumentIndex::Local(array.name()) != "float_array") continue;
      std::istringstream in(array.child_value());
      double v;
      while (in >> v) out.push_back(v);
    }
    return out;
  };
  int count = 0;
  for (const pugi::xml_node& channel : doc.channels) {
    const std::string target = channel.attribute("target").value();
    const size_t slash = target.find('/');
    if (slash == std::string::npos) continue;
    const std::string id = target.substr(0, slash);
    const auto element = doc.byId.find(id);
    if (element == doc.byId.end() || DocumentIndex::Local(element->second.name()) != "node" || inScene.count(id)) continue;
    if (!ai.allByName.count(id)) continue;
    Driven d;
    std::string address = target.substr(slash + 1);
    const size_t dot = address.find('.');
    if (dot != std::string::npos) {
      const std::string member = address.substr(dot + 1);
      d.member = member == "X" ? 0 : member == "Y" ? 1 : member == "Z" ? 2 : member == "ANGLE" ? 3 : -2;
      address = address.substr(0, dot);
    }
    if (d.member == -2 || address.find('(') != std::string::npos) continue;
    d.sid = address;
    const auto sampler = doc.byId.find(DocumentIndex::Url(channel.attribute("source").value()));
    if (sampler == doc.byId.end()) continue;
    for (const pugi::xml_node& input : sampler->second.children()) {
      if (DocumentIndex::Local(input.name()) != "input") continue;
      const std::string semantic = input.attribute("semantic").value();
      const auto source = doc.byId.find(DocumentIndex::Url(input.attribute("source").value()));
      if (source == doc.byId.end()) continue;
      if (semantic == "INPUT") d.times = numbers(source->second);
      if (semantic == "OUTPUT") d.values = numbers(source->second);
    }
    if (d.times.empty() || d.values.size() % d.times.size() != 0) continue;
    d.width = static_cast<int>(d.values.size() / d.times.size());
    byNode[id].push_back(d);
    ++count;
  }
  for (const auto& entry : byNode) {
    const pugi::xml_node element = doc.byId.at(entry.first);
    const std::vector<Driven> driven = entry.second;
    auto local = [element, driven](double seconds) {
      M4 m;
      for (const pugi::xml_node& child : element.children()) {
        const std::string kind = DocumentIndex::Local(child.name());
        const int n = kind == "translate" || kind == "scale" ? 3 : kind == "rotate" ? 4 : kind == "matrix" ? 16 : 0;
        if (!n) continue;
        std::vector<double> v;
        std::istringstream in(child.child_value());
        double x;
        while (in >> x) v.push_back(x);
        v.resize(static_cast<size_t>(n), 0.0);
        for (const Driven& d : driven) {
          if (d.sid != child.attribute("sid").value()) continue;
          // The value at `seconds`: LINEAR between the keys around it.
          size_t k = 0;
          while (k + 1 < d.times.size() && d.times[k + 1] <= seconds) ++k;
          double s = 0;
          if (k + 1 < d.times.size() && seconds > d.times[k]) s = (seconds - d.times[k]) / (d.times[k + 1] - d.times[k]);
          const size_t next = std::min(k + 1, d.times.size() - 1);
          for (int c = 0; c < d.width; ++c) {
            const double a = d.values[k * static_cast<size_t>(d.width) + static_cast<size_t>(c)];
            const double b = d.values[next * static_cast<size_t>(d.width) + static_cast<size_t>(c)];
            const int into = d.member >= 0 ? d.member : c;
            if (into < n) v[static_cast<size_t>(into)] = a + s * (b - a);
          }
        }
        M4 step;
        if (kind == "translate") {
          step(0, 3) = v[0], step(1, 3) = v[1], step(2, 3) = v[2];
        } else if (kind == "scale") {
          step(0, 0) = v[0], step(1, 1) = v[1], step(2, 2) = v[2];
        } else if (kind == "matrix") {
          for (int i = 0; i < 16; ++i) step.m[i] = v[static_cast<size_t>(i)];
        } else {
          const aiMatrix3x3 r = aiMatrix3x3(aiQuaternion(aiVector3D(static_cast<ai_real>(v[0]), static_cast<ai_real>(v[1]),
                                                                   static_cast<ai_real>(v[2])).Normalize(),
                                                        static_cast<ai_real>(v[3] * 3.14159265358979323846 / 180.0))
                                                .GetMatrix());
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) step(i, j) = static_cast<double>(r[static_cast<unsigned>(i)][static_cast<unsigned>(j)]);
        }
        m = Mul(m, step);
      }
      return m;
    };
    for (int node : ai.allByName.at(entry.first))
      if (!ai.channels.count(node)) ai.documentLocals[node] = local;
  }
  return count;
}

// The inverse of a skin controller's bind shape matrix, when the document gives one whose upper
// 3x3 is not a rotation within the rounding of exported numbers (columns of length 1 and at
// right angles within 1e-5, no mirror): false for a rigid or absent one, or one without an
// inverse.
bool BindShapeInverse(const DocumentIndex& doc, const std::string& controller, M4& inverse) {
  const auto c = doc.byId.find(controller);
  if (c == doc.byId.end()) return false;
  pugi::xml_node matrix;
  for (const pugi::xml_node& skin : c->second.children())
    if (DocumentIndex::Local(skin.name()) == "skin")
      for (const pugi::xml_node& child : skin.children())
        if (DocumentIndex::Local(child.name()) == "bind_shape_matrix") matrix = child;
  if (!matrix) return false;
  M4 m;
  std::istringstream in(matrix.text().get());
  for (double& v : m.m)
    if (!(in >> v)) return false;
  bool rigid = true;
  for (int a = 0; a < 3; ++a)
    for (int b = a; b < 3; ++b) {
      const double dot = m(0, a) * m(0, b) + m(1, a) * m(1, b) + m(2, a) * m(2, b);
      if (!(std::fabs(dot - (a == b ? 1.0 : 0.0)) <= 1e-5)) rigid = false;
    }
  aiMatrix4x4t<double> a;
  double* to = &a.a1;
  for (int i = 0; i < 16; ++i) to[i] = m.m[i];
  const double determinant = a.Determinant();
  if ((rigid && determinant > 0) || !(std::fabs(determinant) > 0)) return false;
  a.Inverse();
  for (int i = 0; i < 16; ++i) inverse.m[i] = (&a.a1)[i];
  return true;
}

// Our frame times in seconds, per the choice above, and the frame count the document calls for.
struct Timing {
  std::vector<double> times;
  bool byKey = false;
  int expectedFrames = -1;  // -1: any (no animation)
  int alsoAccepted = -1;    // sampling that includes the last key as one more frame
  double first = 0, last = 0;
};

Timing FrameTimes(const DocumentIndex& doc, const OurImport& ours) {
  Timing timing;
  const int frames = ours.motion ? ours.motion->GetNbFrames() : 0;
  if (!doc.channelTimes.empty()) {
    timing.first = HUGE_VAL;
    timing.last = -HUGE_VAL;
    for (const std::vector<double>& times : doc.channelTimes)
      if (!times.empty()) {
        timing.first = std::min(timing.first, times.front());
        timing.last = std::max(timing.last, times.back());
      }
    if (!(timing.first <= timing.last)) timing.first = timing.last = 0;
    timing.byKey = doc.CommonKeyTimes();
    if (timing.byKey) {
      timing.expectedFrames = static_cast<int>(doc.channelTimes.front().size());
    } else if (ours.frameRate > 0) {
      const double span = (timing.last - timing.first) * ours.frameRate;
      timing.expectedFrames = static_cast<int>(std::floor(span + 1e-6)) + 1;
      timing.alsoAccepted = static_cast<int>(std::ceil(span - 1e-6)) + 1;
    }
  }
  for (int f = 0; f < frames; ++f) {
    const std::vector<double>* keys = timing.byKey ? &doc.channelTimes.front() : nullptr;
    timing.times.push_back(keys && f < static_cast<int>(keys->size()) ? (*keys)[static_cast<size_t>(f)]
                                                                       : timing.first + (ours.frameRate > 0 ? f / ours.frameRate : 0.0));
  }
  return timing;
}

// ---- Peer test 1: skeleton and motion ----------------------------------------------------------

struct Worst {
  double value = 0;
  std::string where;
  void Take(double v, const std::string& w) {
    if (v > value || (std::isnan(v) && !std::isnan(value))) {
      value = v;
      where = w;
    }
  }
};

// One joint's world placement, ours against Assimp's: the distance of the positions (relative to
// the model's `size`) into `position`, the largest difference of a rotation entry (against the
// orthonormal factor of Assimp's) into `rotation`.
void TakeJoint(const M4& our, const M4& their, double size, const std::string& where, Worst& position,
               Worst& rotation) {
  const double po[3] = {our(0, 3), our(1, 3), our(2, 3)}, pt[3] = {their(0, 3), their(1, 3), their(2, 3)};
  position.Take(Distance(po, pt) / size, where);
  double r[9];
  Rotation(their, r);
  double worst = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(our(i, k) - r[3 * i + k]));
  rotation.Take(worst, where);
}

int CheckSkeleton(const std::string& path) {
  AssimpScene ai;
  std::string error;
  if (!ai.Read(path, 0, error)) {
    std::printf("  FAIL: Assimp cannot read it: %s\n", error.c_str());
    return kDiffer;
  }
  const std::set<std::string> bones = ai.BoneNames();
  if (bones.empty() && ai.channels.empty()) {
    std::printf("  not compared: Assimp sees neither bones nor animation channels\n");
    return kNotCompared;
  }
  DocumentIndex doc;
  if (!doc.Read(path)) {
    std::printf("  FAIL: the document does not load as XML here\n");
    return kDiffer;
  }

  const int fromDocument = DocumentChannels(doc, ai);
  if (fromDocument)
    std::printf("  note: Assimp leaves out %d channels on nodes of library_nodes that instance_node copies (it looks "
                "targets up among the visual scene's nodes only): they are evaluated here from the document, as "
                "COLLADA defines them, on every copy\n",
                fromDocument);

  OurImport ours(g_extended);
  if (!ours.Run(path)) return Unread(ours);
  int failures = 0;
  auto fail = [&](const std::string& message) {
    if (failures < 12) std::printf("  FAIL: %s\n", message.c_str());
    ++failures;
  };

  const KEPMOSkeletonDescription* d = ours.description;
  const int n = d ? d->GetNbJoints() : 0;
  // Our joints and their Assimp nodes.
  std::vector<int> nodeOf(static_cast<size_t>(n), -1);
  std::set<int> ourNodes;
  int compared = 0;
  for (int j = 0; j < n; ++j) {
    const std::string name = JointName(d->GetJoint(j));
    if (IsSyntheticRoot(name)) continue;
    const int node = ai.NodeOfJoint(name);
    if (node <= 0) {
      fail("our joint \"" + name + "\" is no node of Assimp's");
      continue;
    }
    nodeOf[static_cast<size_t>(j)] = node;
    ourNodes.insert(node);
    ++compared;
  }
  if (compared == 0) fail("our import gives no joint to compare");
  // Hierarchy: our parent is the nearest ancestor node that is one of our joints.
  for (int j = 0; j < n; ++j) {
    const int node = nodeOf[static_cast<size_t>(j)];
    if (node < 0) continue;
    int up = ai.parent[static_cast<size_t>(node)];
    while (up > 0 && !ourNodes.count(up)) up = ai.parent[static_cast<size_t>(up)];
    const std::string expected = up > 0 ? ai.nodes[static_cast<size_t>(up)]->mName.C_Str() : "";
    // Compared as nodes: the copies of an instanced node share their names in Assimp's scene.
    std::string actual;
    int actualNode = 0;
    for (const KEPMOSkeletonJointDescription* p = d->GetJoint(j)->GetParent(); p; p = p->GetParent()) {
      if (!IsSyntheticRoot(JointName(p))) {
        actual = JointName(p);
        actualNode = nodeOf[static_cast<size_t>(p->GetIndex())];
        break;
      }
    }
    if (actualNode != (up > 0 ? up : 0))
      fail("joint \"" + JointName(d->GetJoint(j)) + "\": our parent \"" + actual + "\", Assimp's nearest joint ancestor \"" +
           expected + "\"");
  }
  // Every node a bone names is one of our joints; animated nodes that are not are listed.
  for (const std::string& bone : bones) {
    auto it = ai.byName.find(bone);
    if (it != ai.byName.end() && !ourNodes.count(it->second)) fail("Assimp's bone \"" + bone + "\" is none of our joints");
  }
  std::vector<std::string> animatedOthers;
  for (const auto& c : ai.channels)
    if (!ourNodes.count(c.first)) animatedOthers.push_back(ai.nodes[static_cast<size_t>(c.first)]->mName.C_Str());

  // The skeleton's size, at rest.
  const std::vector<M4> rest = ai.Worlds(0, false);
  double size = 0;
  std::vector<int> matched(ourNodes.begin(), ourNodes.end());
  for (size_t a = 0; a < matched.size(); ++a)
    for (size_t b = a + 1; b < matched.size(); ++b) {
      const M4& p = rest[static_cast<size_t>(matched[a])];
      const M4& q = rest[static_cast<size_t>(matched[b])];
      const double pa[3] = {p(0, 3), p(1, 3), p(2, 3)}, pb[3] = {q(0, 3), q(1, 3), q(2, 3)};
      size = std::max(size, Distance(pa, pb));
    }
  if (size == 0 && !matched.empty()) {
    const M4& p = rest[static_cast<size_t>(matched[0])];
    const double pa[3] = {p(0, 3), p(1, 3), p(2, 3)}, o[3] = {0, 0, 0};
    size = Distance(pa, o);
  }
  if (!(size > 0)) size = 1;

  Worst restPosition, restRotation, framePosition, frameRotation;
  auto compare = [&](const kepmo_tool::JointWorlds& worlds, const std::vector<M4>& assimp, Worst& position, Worst& rotation,
                     const std::string& when) {
    for (int j = 0; j < n; ++j) {
      const int node = nodeOf[static_cast<size_t>(j)];
      if (node < 0) continue;
      const std::string where = when + ", joint " + JointName(d->GetJoint(j));
      if (!worlds.Known(j)) {
        position.Take(HUGE_VAL, where + " (no placement of ours)");
        continue;
      }
      TakeJoint(FromHost(worlds.transforms[static_cast<size_t>(j)]), assimp[static_cast<size_t>(node)], size, where,
                position, rotation);
    }
  };
  if (d) compare(kepmo_tool::RestJointWorlds(*d), rest, restPosition, restRotation, "rest");

  const Timing timing = FrameTimes(doc, ours);
  const std::vector<double>& times = timing.times;
  int frames = 0;
  if (ours.motion && d) {
    for (size_t f = 0; f < times.size(); ++f) {
      compare(kepmo_tool::MotionJointWorlds(*d, *ours.motion, static_cast<int>(f)), ai.Worlds(times[f], true), framePosition,
              frameRotation, "frame " + std::to_string(f) + " (t=" + std::to_string(times[f]) + ")");
      ++frames;
    }
  }
  bool animatesJoints = false;
  for (const auto& c : ai.channels)
    if (ourNodes.count(c.first)) animatesJoints = true;
  if (animatesJoints && frames == 0) fail("Assimp animates our joints, but our import gives no motion frames");
  if (animatesJoints && timing.expectedFrames >= 0 && frames != timing.expectedFrames && frames != timing.alsoAccepted)
    fail("the document's keys call for " + std::to_string(timing.expectedFrames) + " frames" +
         (timing.byKey ? " (one per key)" : " (sampled from the first key to the last)") + ", ours has " +
         std::to_string(frames));

  std::printf("  %d joints (of %d), size %.6g; Assimp: %u animations, %zu animated nodes, keys %.6g..%.6g s\n", compared, n,
              size, ai.scene->mNumAnimations, ai.channels.size(), ai.firstKey, ai.lastKey);
  std::printf("  document: %zu channels, keys %.6g..%.6g s%s; ours: %d frames at %.6g frames per second\n",
              doc.channelTimes.size(), timing.first, timing.last,
              doc.channelTimes.empty() ? "" : timing.byKey ? ", the same key times on every channel" : ", key times differ",
              ours.motion ? ours.motion->GetNbFrames() : 0, ours.frameRate);
  if (ai.sharedChannels)
    std::printf("  note: %d channels animate a node that an earlier animation animates already; the first one is used\n",
                ai.sharedChannels);
  if (ai.instancedChannels)
    std::printf("  note: %d channels animate a node that instance_node copies: Assimp's look-up by name finds only the "
                "first copy; each channel is applied here to every copy, as COLLADA animates every instance\n",
                ai.instancedChannels);
  if (!animatedOthers.empty()) {
    std::printf("  note: %zu animated nodes are none of our joints:", animatedOthers.size());
    for (size_t i = 0; i < animatedOthers.size() && i < 6; ++i) std::printf(" %s", animatedOthers[i].c_str());
    std::printf("%s\n", animatedOthers.size() > 6 ? " ..." : "");
  }
  auto report = [&](const char* what, const Worst& w, double tolerance, bool relative) {
    std::printf("  %-16s worst %.3g%s (tolerance %g) at %s\n", what, w.value, relative ? " of the size" : "", tolerance,
                w.where.empty() ? "-" : w.where.c_str());
    if (!(w.value <= tolerance)) fail(std::string(what) + " differ");
  };
  report("rest positions", restPosition, kPositionTolerance, true);
  report("rest rotations", restRotation, kRotationTolerance, false);
  if (frames) {
    report("frame positions", framePosition, kPositionTolerance, true);
    report("frame rotations", frameRotation, kRotationTolerance, false);
  }
  std::string leak;
  if (!ours.Release(leak)) fail(leak);
  return failures ? kDiffer : kAgree;
}

// ---- Peer test 2: meshes and skins ---------------------------------------------------------------

// Assimp's meshes grouped by the instance they came from (the url of an instance_geometry or
// instance_controller), from the first node that instances each url.
struct MeshGroups {
  std::map<std::string, std::vector<unsigned>> meshesOfUrl;
  std::vector<std::string> unmatched;

  void Build(const AssimpScene& ai, const DocumentIndex& doc) {
    std::set<std::string> seen;
    for (const aiNode* node : ai.nodes) {
      if (!node->mNumMeshes) continue;
      auto it = doc.instancesOfNode.find(node->mName.C_Str());
      std::vector<std::string> urls = it == doc.instancesOfNode.end() ? std::vector<std::string>() : it->second;
      std::map<std::string, std::vector<unsigned>> here;
      for (unsigned k = 0; k < node->mNumMeshes; ++k) {
        const unsigned m = node->mMeshes[k];
        const std::string meshName = ai.scene->mMeshes[m]->mName.C_Str();
        std::string url;
        if (urls.size() == 1) {
          url = urls[0];
        } else {
          // Assimp names a mesh by its geometry (or, without one, by the instance's url).
          for (const std::string& u : urls) {
            const std::string base = doc.BaseGeometry(u);
            auto name = doc.geometryName.find(base);
            if (meshName == u || meshName == base || (name != doc.geometryName.end() && meshName == name->second)) {
              url = u;
              break;
            }
          }
        }
        if (url.empty()) {
          unmatched.push_back(std::string(node->mName.C_Str()) + "/" + meshName);
          continue;
        }
        here[url].push_back(m);
      }
      for (auto& entry : here)
        if (seen.insert(entry.first).second) meshesOfUrl[entry.first] = entry.second;
    }
  }
};

// The node a bone of Assimp's stands for. COLLADA looks a skin's Name_array up by sid; Assimp
// looks the text up as a node's name or id first (depth first from the scene's root) and as a
// sid only when that finds nothing. Where a node's name (or id) is another node's sid, Assimp's
// bone is the wrong node: the check says so and compares the bone as COLLADA binds it, with
// Assimp's node of that sid (COLLADA's formula, joint world times inverse bind matrix, on
// Assimp's node transforms). Bone name -> the node name it is compared as.
std::map<std::string, std::string> g_bindings;

std::string BoundNode(const std::string& bone) {
  const auto found = g_bindings.find(bone);
  return found == g_bindings.end() ? bone : found->second;
}

// Assimp's vertices of a group of meshes, findable by position.
struct AssimpVertices {
  struct Vertex {
    double p[3];
    unsigned mesh, index;
    std::map<std::string, double> weights;  // bone (node) name -> weight
  };
  std::vector<Vertex> vertices;
  std::unordered_map<long long, std::vector<size_t>> grid;
  double cell = 1;

  static long long Key(long long x, long long y, long long z) {
    return (x * 73856093LL) ^ (y * 19349663LL) ^ (z * 83492791LL);
  }
  void Build(const aiScene* scene, const std::vector<unsigned>& meshes, double size) {
    cell = std::max(size * kMatchTolerance * 4, 1e-12);
    for (unsigned m : meshes) {
      const aiMesh* mesh = scene->mMeshes[m];
      const size_t first = vertices.size();
      for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
        Vertex vertex;
        for (int c = 0; c < 3; ++c) vertex.p[c] = static_cast<double>(mesh->mVertices[v][static_cast<unsigned>(c)]);
        vertex.mesh = m;
        vertex.index = v;
        vertices.push_back(vertex);
      }
      for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        for (unsigned w = 0; w < bone->mNumWeights; ++w)
          if (bone->mWeights[w].mVertexId < mesh->mNumVertices)
            vertices[first + bone->mWeights[w].mVertexId].weights[BoundNode(bone->mName.C_Str())] +=
                static_cast<double>(bone->mWeights[w].mWeight);
      }
    }
    for (size_t i = 0; i < vertices.size(); ++i) {
      const double* p = vertices[i].p;
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
      grid[Key(std::llround(p[0] / cell), std::llround(p[1] / cell), std::llround(p[2] / cell))].push_back(i);
    }
  }
  std::vector<size_t> At(const double p[3], double tolerance) const {
    std::vector<size_t> found;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return found;
    const long long x = std::llround(p[0] / cell), y = std::llround(p[1] / cell), z = std::llround(p[2] / cell);
    for (long long dx = -1; dx <= 1; ++dx)
      for (long long dy = -1; dy <= 1; ++dy)
        for (long long dz = -1; dz <= 1; ++dz) {
          auto it = grid.find(Key(x + dx, y + dy, z + dz));
          if (it == grid.end()) continue;
          for (size_t i : it->second)
            if (Distance(vertices[i].p, p) <= tolerance && std::find(found.begin(), found.end(), i) == found.end())
              found.push_back(i);
        }
    return found;
  }
};

double WeightDifference(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  double worst = 0;
  for (const auto& w : a) {
    auto it = b.find(w.first);
    worst = std::max(worst, std::fabs(w.second - (it == b.end() ? 0.0 : it->second)));
  }
  for (const auto& w : b)
    if (!a.count(w.first)) worst = std::max(worst, std::fabs(w.second));
  return worst;
}

int CheckSkins(const std::string& path) {
  AssimpScene ai;
  std::string error;
  if (!ai.Read(path, aiProcess_Triangulate, error)) {
    std::printf("  FAIL: Assimp cannot read it: %s\n", error.c_str());
    return kDiffer;
  }
  if (!ai.realMeshes || ai.scene->mNumMeshes == 0) {
    std::printf("  not compared: Assimp reads no mesh from it\n");
    return kNotCompared;
  }
  DocumentIndex doc;
  if (!doc.Read(path)) {
    std::printf("  FAIL: the document does not load as XML here\n");
    return kDiffer;
  }
  MeshGroups groups;
  groups.Build(ai, doc);
  g_bindings = doc.SidBindings();
  for (const auto& b : g_bindings)
    std::printf("  note: Assimp binds a skin joint to node \"%s\", whose name (or id) is the joint's sid; COLLADA binds "
                "the node of that sid, \"%s\": compared with COLLADA's binding\n",
                b.first.c_str(), b.second.c_str());

  OurImport ours(g_extended);
  if (!ours.Run(path)) return Unread(ours);
  int failures = 0;
  auto fail = [&](const std::string& message) {
    if (failures < 12) std::printf("  FAIL: %s\n", message.c_str());
    ++failures;
  };
  if (!ours.skin) fail("our import gives no skin container");
  const int entries = ours.skin ? ours.skin->GetNbSkins() : 0;
  int comparedBodies = 0, comparedSkins = 0;
  std::vector<std::string> notInScene;
  for (int i = 0; i < entries; ++i) {
    const std::string id = ours.skin->GetSkinId(i).Std();
    KEPIPolyMesh* mesh = kepmo_tool::MeshOfBody(ours.skin->GetMesh(i, 0));
    if (!mesh) {
      fail("entry \"" + id + "\": no mesh of ours");
      continue;
    }
    // The entry's geometry and, for a skin, its controller: a controller id names itself; a
    // geometry id stands for the geometry and for the first skin controller over it.
    const bool isController = doc.controllerSource.count(id) > 0;
    const std::string geometry = isController ? doc.BaseGeometry(id) : id;
    std::string controller = isController ? id : "";
    if (!isController)
      for (const std::string& c : doc.skinControllers)
        if (doc.BaseGeometry(c) == id) {
          controller = c;
          break;
        }

    // Triangles: the meshes of any one instance of the geometry.
    const std::vector<unsigned>* group = nullptr;
    for (const auto& g : groups.meshesOfUrl)
      if (doc.BaseGeometry(g.first) == geometry) {
        group = &g.second;
        break;
      }
    if (!group) {
      notInScene.push_back(id);
      continue;
    }
    long theirs = 0, coincident = 0;
    for (unsigned m : *group) {
      const aiMesh* am = ai.scene->mMeshes[m];
      for (unsigned f = 0; f < am->mNumFaces; ++f) {
        const aiFace& face = am->mFaces[f];
        if (face.mNumIndices != 3) continue;
        ++theirs;
        const aiVector3D& a = am->mVertices[face.mIndices[0]];
        const aiVector3D& b = am->mVertices[face.mIndices[1]];
        const aiVector3D& c = am->mVertices[face.mIndices[2]];
        if (a == b || b == c || a == c) ++coincident;
      }
    }
    const long triangles = mesh->GetNbTriangles();
    ++comparedBodies;
    std::printf("  %-28s triangles: ours %ld, Assimp's %ld (%ld with two corners at one place) in %zu meshes\n",
                ("\"" + id + "\"").c_str(), triangles, theirs, coincident, group->size());
    if (triangles != theirs && triangles != theirs - coincident)
      fail("\"" + id + "\": " + std::to_string(triangles) + " triangles, Assimp " + std::to_string(theirs));

    // Skin: Assimp's meshes of an instance whose chain passes through the controller.
    KEPPolySurfaceVertexSkinLayer* layer = ours.skin->GetSkinLayer(i);
    if (controller.empty()) {
      if (layer && !layer->GetCalls().empty()) fail("\"" + id + "\": weights of ours, but no skin controller over it");
      continue;
    }
    const std::vector<unsigned>* skinned = nullptr;
    for (const auto& g : groups.meshesOfUrl)
      if (doc.Through(g.first, controller)) {
        skinned = &g.second;
        break;
      }
    if (!skinned) {
      std::printf("  %-28s skin controller \"%s\" has no instance in Assimp's scene: weights not compared\n", "", controller.c_str());
      continue;
    }
    bool assimpBones = false;
    for (unsigned m : *skinned) assimpBones = assimpBones || ai.scene->mMeshes[m]->mNumBones > 0;
    if (!assimpBones) {
      fail("\"" + id + "\": Assimp has no bones for skin controller \"" + controller + "\"");
      continue;
    }
    if (!layer) {
      fail("\"" + id + "\": Assimp has bones, we have no skin layer");
      continue;
    }
    KEPMOSkeleton* bindPose = ours.skin->GetSkeletons()[i];
    if (!bindPose || !ours.description) {
      fail("\"" + id + "\": no bind-pose skeleton of ours");
      continue;
    }
    ++comparedSkins;
    const KEPMOSkeletonDescription& d = *ours.description;

    // Our vertices: positions and weights (the last call for a vertex holds, as in the deformer).
    const int n = mesh->GetNbVertices();
    std::vector<KEPCDS3Vector> positions(static_cast<size_t>(n));
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int v = 1; v <= n; ++v) {
      const double* p = mesh->GetPosition(v);
      positions[static_cast<size_t>(v - 1)] = KEPCDS3Vector(p[0], p[1], p[2]);
      for (int c = 0; c < 3; ++c)
        if (std::isfinite(p[c])) {
          lo[c] = std::min(lo[c], p[c]);
          hi[c] = std::max(hi[c], p[c]);
        }
    }
    const double meshSize = std::max(Distance(lo, hi), 1e-9);
    std::vector<std::map<std::string, double>> ourWeights(static_cast<size_t>(n));
    {
      std::vector<const KEPPolySurfaceVertexSkinLayer::Call*> last(static_cast<size_t>(n), nullptr);
      for (const auto& call : layer->GetCalls())
        if (call.vertex >= 1 && call.vertex <= n) last[static_cast<size_t>(call.vertex - 1)] = &call;
      for (int v = 0; v < n; ++v) {
        const auto* call = last[static_cast<size_t>(v)];
        for (int k = 0; call && k < call->count; ++k) {
          const size_t at = call->first + static_cast<size_t>(k);
          if (at >= layer->GetJoints().size() || at >= layer->GetWeights().size()) break;
          ourWeights[static_cast<size_t>(v)][JointName(d.GetJoint(layer->GetJoints()[at]))] +=
              static_cast<double>(layer->GetWeights()[at]);
        }
      }
    }
    AssimpVertices theirVertices;
    theirVertices.Build(ai.scene, *skinned, meshSize);
    // Where the skin's bind shape matrix is not rigid (a mesh parented to a scaled armature),
    // our body holds the bind-shape positions, the matrix applied to the geometry's, while
    // Assimp's vertices are the geometry's own: ours are matched through its inverse.
    M4 toGeometry;
    const bool shaped = BindShapeInverse(doc, controller, toGeometry);
    if (shaped) std::printf("  %-28s bind shape matrix not rigid: our body holds the bind-shape positions\n", "");

    // Weights, and the Assimp vertex each of ours stands for.
    std::vector<long> partner(static_cast<size_t>(n), -1);
    Worst weight;
    int unmatched = 0, ambiguous = 0;
    for (int v = 0; v < n; ++v) {
      double p[3] = {positions[static_cast<size_t>(v)][0], positions[static_cast<size_t>(v)][1],
                     positions[static_cast<size_t>(v)][2]};
      if (shaped) {
        const double q[3] = {p[0], p[1], p[2]};
        Apply(toGeometry, q, p);
      }
      const std::vector<size_t> found = theirVertices.At(p, kMatchTolerance * meshSize);
      if (found.empty()) {
        ++unmatched;
        continue;
      }
      double best = HUGE_VAL;
      for (size_t k : found) {
        const double diff = WeightDifference(ourWeights[static_cast<size_t>(v)], theirVertices.vertices[k].weights);
        if (diff < best) {
          best = diff;
          partner[static_cast<size_t>(v)] = static_cast<long>(k);
        }
      }
      if (found.size() > 1) {
        for (size_t k : found)
          if (WeightDifference(theirVertices.vertices[k].weights, theirVertices.vertices[found[0]].weights) > kWeightTolerance) {
            ++ambiguous;
            break;
          }
      }
      weight.Take(best, "vertex " + std::to_string(v + 1));
    }
    std::printf("  %-28s skin \"%s\": %d vertices, %zu of Assimp's; weights worst %.3g (tolerance %g) at %s\n", "",
                controller.c_str(), n, theirVertices.vertices.size(), weight.value, kWeightTolerance,
                weight.where.empty() ? "-" : weight.where.c_str());
    if (ambiguous)
      std::printf("  %-28s note: %d positions where Assimp's vertices have different weights\n", "", ambiguous);
    if (unmatched) fail("\"" + id + "\": " + std::to_string(unmatched) + " of our vertices have no Assimp vertex at their position");
    if (!(weight.value <= kWeightTolerance)) fail("\"" + id + "\": weights differ");

    if (g_bindPoses) {
      // Assimp's offset matrix is the inverse bind matrix times the bind shape matrix; with an
      // identity bind shape it is the inverse of the joint's bind-pose world placement.
      const kepmo_tool::JointWorlds bindWorlds = kepmo_tool::SkeletonJointWorlds(d, *bindPose);
      std::map<std::string, int> jointOf;
      for (int j = 0; j < d.GetNbJoints(); ++j) jointOf[JointName(d.GetJoint(j))] = j;
      Worst rotation, translation;
      int bones = 0;
      for (unsigned m : *skinned) {
        const aiMesh* am = ai.scene->mMeshes[m];
        for (unsigned b = 0; b < am->mNumBones; ++b) {
          const std::string bone = am->mBones[b]->mName.C_Str();
          auto joint = jointOf.find(bone);
          if (joint == jointOf.end() || !bindWorlds.Known(joint->second)) {
            fail("\"" + id + "\": Assimp's bone \"" + bone + "\" has no bind pose of ours");
            continue;
          }
          KEPCDSTransformation inverse;
          bindWorlds.transforms[static_cast<size_t>(joint->second)].Inverse(inverse);
          const M4 ours4 = FromHost(inverse);
          const M4 theirs4 = FromAssimp(am->mBones[b]->mOffsetMatrix);
          for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) rotation.Take(std::fabs(ours4(r, c) - theirs4(r, c)), "bone " + bone);
            translation.Take(std::fabs(ours4(r, 3) - theirs4(r, 3)) / meshSize, "bone " + bone);
          }
          ++bones;
        }
      }
      std::printf("  %-28s bind poses of %d bones: rotation worst %.3g, translation worst %.3g of the mesh's size (tolerance 1e-6) at %s\n", "",
                  bones, rotation.value, translation.value,
                  (rotation.value >= translation.value ? rotation.where : translation.where).c_str());
      if (bones == 0) fail("\"" + id + "\": no bone to compare bind poses with");
      if (!(rotation.value <= 1e-6) || !(translation.value <= 1e-6)) fail("\"" + id + "\": bind poses differ");
    }

    // Deformation at rest and at a few frames.
    const kepmo_tool::SkinDeformer deformer(*layer, kepmo_tool::SkeletonJointWorlds(d, *bindPose), n);
    std::vector<std::pair<std::string, kepmo_tool::JointWorlds>> postures;
    std::vector<std::vector<M4>> theirPostures;
    postures.emplace_back("rest", kepmo_tool::RestJointWorlds(d));
    theirPostures.push_back(ai.Worlds(0, false));
    const std::vector<double> times = FrameTimes(doc, ours).times;
    std::set<size_t> frames;
    if (!times.empty()) frames = {0, times.size() / 2, times.size() - 1};
    for (size_t f : frames) {
      postures.emplace_back("frame " + std::to_string(f), kepmo_tool::MotionJointWorlds(d, *ours.motion, static_cast<int>(f)));
      theirPostures.push_back(ai.Worlds(times[f], true));
    }
    Worst deform;
    int unplaced = 0;
    for (size_t k = 0; k < postures.size(); ++k) {
      std::vector<KEPCDS3Vector> deformed;
      std::vector<unsigned char> placed;
      deformer.Deform(postures[k].second, positions, deformed, placed);
      const std::vector<M4>& worlds = theirPostures[k];
      // Assimp's skinning matrices per mesh and bone.
      std::map<std::pair<unsigned, std::string>, M4> skinning;
      for (unsigned m : *skinned) {
        const aiMesh* am = ai.scene->mMeshes[m];
        for (unsigned b = 0; b < am->mNumBones; ++b) {
          const std::string bound = BoundNode(am->mBones[b]->mName.C_Str());
          auto node = ai.byName.find(bound);
          if (node == ai.byName.end()) continue;
          skinning[{m, bound}] =
              Mul(worlds[static_cast<size_t>(node->second)], FromAssimp(am->mBones[b]->mOffsetMatrix));
        }
      }
      for (int v = 0; v < n; ++v) {
        const long match = partner[static_cast<size_t>(v)];
        if (match < 0) continue;
        const AssimpVertices::Vertex& tv = theirVertices.vertices[static_cast<size_t>(match)];
        if (tv.weights.empty()) continue;
        double sum[3] = {0, 0, 0};
        bool known = true;
        for (const auto& w : tv.weights) {
          auto s = skinning.find({tv.mesh, w.first});
          if (s == skinning.end()) {
            known = false;
            break;
          }
          double q[3];
          Apply(s->second, tv.p, q);
          for (int c = 0; c < 3; ++c) sum[c] += w.second * q[c];
        }
        if (!known) continue;
        const std::string where = postures[k].first + ", vertex " + std::to_string(v + 1);
        if (!placed[static_cast<size_t>(v)]) {
          ++unplaced;
          deform.Take(HUGE_VAL, where + " (not placed by ours)");
          continue;
        }
        const double ourPoint[3] = {deformed[static_cast<size_t>(v)][0], deformed[static_cast<size_t>(v)][1],
                                    deformed[static_cast<size_t>(v)][2]};
        deform.Take(Distance(ourPoint, sum) / meshSize, where);
      }
    }
    std::printf("  %-28s deformation at rest and %zu frames: worst %.3g of the mesh's size %.4g (tolerance %g) at %s\n", "",
                frames.size(), deform.value, meshSize, kDeformTolerance, deform.where.empty() ? "-" : deform.where.c_str());
    if (unplaced) std::printf("  %-28s %d vertex postures that Assimp deforms are not placed by ours\n", "", unplaced);
    if (!(deform.value <= kDeformTolerance)) fail("\"" + id + "\": deformations differ");
  }
  if (!notInScene.empty()) {
    std::printf("  not in Assimp's scene (no instance), not compared:");
    for (size_t k = 0; k < notInScene.size() && k < 6; ++k) std::printf(" %s", notInScene[k].c_str());
    std::printf("%s\n", notInScene.size() > 6 ? " ..." : "");
  }
  if (!groups.unmatched.empty())
    std::printf("  note: %zu Assimp meshes matched no instance of their node (first %s)\n", groups.unmatched.size(),
                groups.unmatched[0].c_str());
  // Every geometry Assimp made meshes of must be one of our entries.
  for (const auto& g : groups.meshesOfUrl) {
    const std::string base = doc.BaseGeometry(g.first);
    if (!base.empty() && ours.skin && ours.skin->GetSkinIndex(KEPUnicodeString(base.c_str())) < 0)
      fail("Assimp's meshes of geometry \"" + base + "\" have no entry of ours");
  }
  if (comparedBodies == 0) fail("no body of ours to compare with Assimp's meshes");
  std::printf("  compared %d bodies, %d skins\n", comparedBodies, comparedSkins);
  std::string leak;
  if (!ours.Release(leak)) fail(leak);
  return failures ? kDiffer : kAgree;
}

// ---- Peer test 3: animation clips --------------------------------------------------------------

// COLLADA's formula for a clip, evaluated here from the document itself (pugixml), apart from
// both importers: the node transforms of the visual scene (matrix, translate, rotate, scale, in
// document order) with the channels of the animations the clip instantiates (and those nested
// in them) written over them at a time, each channel's keys interpolated as its INTERPOLATION
// says (LINEAR, STEP; a matrix decomposed: position and scale linearly, rotation by slerp,
// with Assimp's maths) and held before its first key and after its last; element targets
// (i)(j) are column i of row j, as the exporters that write them mean it.
struct Formula {
  struct Step {
    std::string kind, sid;
    std::vector<double> values;
  };
  struct Node {
    std::string id;
    int parent = -1;
    std::vector<Step> steps;
  };
  struct Curve {
    int node = -1, step = -1, first = 0, width = 1;
    std::vector<double> times, values;
    std::vector<unsigned char> stepKeys;  // per key: STEP
    std::string target;
  };
  std::vector<Node> nodes;
  std::map<std::string, int> nodeById;
  std::vector<Curve> curves;                         // in document order
  std::map<const void*, std::pair<size_t, size_t>> curvesOfAnimation;  // its own channels
  std::map<std::string, pugi::xml_node> animationById;
  std::string unsupported;  // why the formula cannot be evaluated here ("" when it can)

  static std::vector<double> Numbers(const char* text) {
    std::vector<double> out;
    char* end = nullptr;
    for (double v = std::strtod(text, &end); end != text; v = std::strtod(text, &end)) {
      out.push_back(v);
      text = end;
    }
    return out;
  }

  void ReadNode(const pugi::xml_node& element, int parent, int depth) {
    if (depth > 256) return;
    Node node;
    node.id = element.attribute("id").value();
    node.parent = parent;
    for (const pugi::xml_node& child : element.children()) {
      const std::string kind = DocumentIndex::Local(child.name());
      if (kind == "matrix" || kind == "translate" || kind == "rotate" || kind == "scale") {
        node.steps.push_back({kind, child.attribute("sid").value(), Numbers(child.child_value())});
      } else if (kind == "lookat" || kind == "skew") {
        unsupported = "a <" + kind + "> step (not evaluated here)";
      }
    }
    const int index = static_cast<int>(nodes.size());
    if (!node.id.empty()) nodeById.emplace(node.id, index);
    nodes.push_back(node);
    for (const pugi::xml_node& child : element.children())
      if (DocumentIndex::Local(child.name()) == "node") ReadNode(child, index, depth + 1);
  }

  // The float_array of a source, read through its accessor: `width` numbers per entry.
  static bool SourceValues(const DocumentIndex& doc, const std::string& url, int& stride, std::vector<double>& out) {
    const auto source = doc.byId.find(DocumentIndex::Url(url.c_str()));
    if (source == doc.byId.end()) return false;
    const pugi::xml_node accessor = source->second.child("technique_common").child("accessor");
    stride = accessor.attribute("stride").as_int(1);
    const std::vector<double> all = Numbers(source->second.child("float_array").child_value());
    const int count = accessor.attribute("count").as_int(0);
    const int offset = accessor.attribute("offset").as_int(0);
    for (int e = 0; e < count; ++e)
      for (int d = 0; d < stride; ++d) {
        const size_t at = static_cast<size_t>(offset + e * stride + d);
        if (at >= all.size()) return false;
        out.push_back(all[at]);
      }
    return true;
  }

  void ReadChannel(const DocumentIndex& doc, const pugi::xml_node& channel) {
    Curve curve;
    curve.target = channel.attribute("target").value();
    const size_t slash = curve.target.find('/');
    if (slash == std::string::npos) return;
    const auto node = nodeById.find(curve.target.substr(0, slash));
    if (node == nodeById.end()) return;
    std::string rest = curve.target.substr(slash + 1), member;
    std::vector<int> indices;
    const size_t bracket = rest.find('(');
    if (bracket != std::string::npos) {
      for (size_t at = bracket; at < rest.size() && rest[at] == '(';) {
        const size_t close = rest.find(')', at);
        if (close == std::string::npos) return;
        indices.push_back(std::atoi(rest.substr(at + 1, close - at - 1).c_str()));
        at = close + 1;
      }
      rest.resize(bracket);
    }
    const size_t dot = rest.find('.');
    if (dot != std::string::npos) {
      member = rest.substr(dot + 1);
      rest.resize(dot);
    }
    const Node& n = nodes[static_cast<size_t>(node->second)];
    for (size_t i = 0; i < n.steps.size(); ++i)
      if (n.steps[i].sid == rest) curve.step = static_cast<int>(i);
    if (curve.step < 0) return;
    const Step& step = n.steps[static_cast<size_t>(curve.step)];
    if (indices.size() == 2) curve.first = 4 * indices[1] + indices[0];
    else if (indices.size() == 1) curve.first = indices[0];
    else if (member == "X") curve.first = 0;
    else if (member == "Y") curve.first = 1;
    else if (member == "Z") curve.first = 2;
    else if (member == "ANGLE") curve.first = 3;
    else if (!member.empty()) return;
    curve.width = indices.empty() && member.empty() ? static_cast<int>(step.values.size()) : 1;
    if (curve.first + curve.width > static_cast<int>(step.values.size())) return;
    curve.node = node->second;
    const auto sampler = doc.byId.find(DocumentIndex::Url(channel.attribute("source").value()));
    if (sampler == doc.byId.end()) return;
    int stride = 1;
    for (const pugi::xml_node& input : sampler->second.children("input")) {
      const std::string semantic = input.attribute("semantic").value();
      const std::string url = input.attribute("source").value();
      if (semantic == "INPUT") SourceValues(doc, url, stride, curve.times);
      else if (semantic == "OUTPUT" && (!SourceValues(doc, url, stride, curve.values) || stride < curve.width)) return;
      else if (semantic == "INTERPOLATION") {
        const auto names = doc.byId.find(DocumentIndex::Url(url.c_str()));
        if (names == doc.byId.end()) return;
        std::istringstream in(names->second.child("Name_array").child_value());
        for (std::string name; in >> name;) {
          if (name != "LINEAR" && name != "STEP") unsupported = name + " keys (not evaluated here)";
          curve.stepKeys.push_back(name == "STEP");
        }
      }
    }
    if (curve.times.empty() || curve.values.size() < curve.times.size() * static_cast<size_t>(curve.width)) return;
    curves.push_back(curve);
  }

  void ReadAnimation(const DocumentIndex& doc, const pugi::xml_node& animation, int depth) {
    if (depth > 64) return;
    if (animation.attribute("id")) animationById.emplace(animation.attribute("id").value(), animation);
    const size_t first = curves.size();
    for (const pugi::xml_node& channel : animation.children("channel")) ReadChannel(doc, channel);
    curvesOfAnimation[animation.internal_object()] = {first, curves.size()};
    for (const pugi::xml_node& nested : animation.children("animation")) ReadAnimation(doc, nested, depth + 1);
  }

  bool Read(const DocumentIndex& doc) {
    const pugi::xml_node collada = doc.xml.document_element();
    const pugi::xml_node scene = collada.child("library_visual_scenes").child("visual_scene");
    for (const pugi::xml_node& node : scene.children("node")) ReadNode(node, -1, 0);
    for (const pugi::xml_node& library : collada.children("library_animations"))
      for (const pugi::xml_node& animation : library.children("animation")) ReadAnimation(doc, animation, 0);
    return !nodes.empty();
  }

  // The curves of a clip, in document order, each once.
  std::vector<size_t> ClipCurves(const pugi::xml_node& clip) const {
    std::set<size_t> taken;
    for (const pugi::xml_node& instance : clip.children("instance_animation")) {
      const auto found = animationById.find(DocumentIndex::Url(instance.attribute("url").value()));
      if (found == animationById.end()) continue;
      std::vector<pugi::xml_node> pending = {found->second};
      while (!pending.empty()) {
        const pugi::xml_node animation = pending.back();
        pending.pop_back();
        const auto range = curvesOfAnimation.find(animation.internal_object());
        if (range != curvesOfAnimation.end())
          for (size_t c = range->second.first; c < range->second.second; ++c) taken.insert(c);
        for (const pugi::xml_node& nested : animation.children("animation")) pending.push_back(nested);
      }
    }
    return std::vector<size_t>(taken.begin(), taken.end());
  }

  static aiMatrix4x4t<double> ToAssimp(const double* v) {
    aiMatrix4x4t<double> m;
    double* to = &m.a1;
    for (int i = 0; i < 16; ++i) to[i] = v[i];
    return m;
  }

  void Value(const Curve& c, double t, double* out) const {
    const size_t n = c.times.size(), w = static_cast<size_t>(c.width);
    size_t k = 0;
    while (k + 1 < n && c.times[k + 1] <= t) ++k;
    const double* a = &c.values[k * w];
    if (t <= c.times[0] || k + 1 >= n || (k < c.stepKeys.size() && c.stepKeys[k])) {
      std::copy(t <= c.times[0] ? &c.values[0] : a, (t <= c.times[0] ? &c.values[0] : a) + w, out);
      return;
    }
    const double* b = &c.values[(k + 1) * w];
    const double s = (t - c.times[k]) / (c.times[k + 1] - c.times[k]);
    if (w != 16) {
      for (size_t d = 0; d < w; ++d) out[d] = a[d] + (b[d] - a[d]) * s;
      return;
    }
    aiVector3t<double> sa, sb, pa, pb;
    aiQuaterniont<double> qa, qb, q;
    ToAssimp(a).Decompose(sa, qa, pa);
    ToAssimp(b).Decompose(sb, qb, pb);
    aiQuaterniont<double>::Interpolate(q, qa, qb, s);
    const aiMatrix4x4t<double> m(sa + (sb - sa) * s, q.Normalize(), pa + (pb - pa) * s);
    std::copy(&m.a1, &m.a1 + 16, out);
  }

  static M4 StepMatrix(const Step& step) {
    M4 m;
    const std::vector<double>& v = step.values;
    if (step.kind == "matrix" && v.size() == 16) {
      std::copy(v.begin(), v.end(), m.m);
    } else if (step.kind == "translate" && v.size() == 3) {
      m(0, 3) = v[0], m(1, 3) = v[1], m(2, 3) = v[2];
    } else if (step.kind == "scale" && v.size() == 3) {
      m(0, 0) = v[0], m(1, 1) = v[1], m(2, 2) = v[2];
    } else if (step.kind == "rotate" && v.size() == 4) {
      aiMatrix3x3t<double> r;
      aiMatrix3x3t<double>::Rotation(v[3] * 3.14159265358979323846 / 180.0,
                                     aiVector3t<double>(v[0], v[1], v[2]).Normalize(), r);
      const double* e = &r.a1;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = e[3 * i + j];
    }
    return m;
  }

  // The world transform of every node at time t with the curves `active` written over the rest.
  std::vector<M4> Worlds(const std::vector<size_t>& active, double t) const {
    std::vector<std::vector<Step>> steps(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) steps[n] = nodes[n].steps;
    double value[16];
    for (size_t c : active) {
      const Curve& curve = curves[c];
      Value(curve, t, value);
      std::vector<double>& to = steps[static_cast<size_t>(curve.node)][static_cast<size_t>(curve.step)].values;
      std::copy(value, value + curve.width, to.begin() + curve.first);
    }
    std::vector<M4> worlds(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
      M4 local;
      for (const Step& step : steps[n]) local = Mul(local, StepMatrix(step));
      worlds[n] = nodes[n].parent < 0 ? local : Mul(worlds[static_cast<size_t>(nodes[n].parent)], local);
    }
    return worlds;
  }
};

int CheckClips(const std::string& path) {
  DocumentIndex doc;
  if (!doc.Read(path)) {
    std::printf("  FAIL: the document does not load as XML here\n");
    return kDiffer;
  }
  std::vector<pugi::xml_node> clipElements;
  for (const pugi::xml_node& library : doc.xml.document_element().children("library_animation_clips"))
    for (const pugi::xml_node& clip : library.children("animation_clip")) clipElements.push_back(clip);
  if (clipElements.empty()) {
    std::printf("  not compared: the document has no animation clips\n");
    return kNotCompared;
  }
  Formula formula;
  if (!formula.Read(doc) || !formula.unsupported.empty()) {
    std::printf("  not compared: the document holds %s\n",
                formula.unsupported.empty() ? "no node" : formula.unsupported.c_str());
    return kNotCompared;
  }
  // What Assimp makes of it: Assimp 5.2 reads library_animation_clips' own attributes and
  // children, not each animation_clip's, so it never splits the animations by clip; where it
  // reads the document at all, its animations are the document's. The clips are therefore
  // checked against the formula above.
  {
    AssimpScene ai;
    std::string error;
    if (!ai.Read(path, 0, error))
      std::printf("  Assimp cannot read it (%s): the clips are checked against COLLADA's formula\n", error.c_str());
    else
      std::printf("  Assimp reads it as %u animations, not split by its %zu clips: the clips are checked against "
                  "COLLADA's formula\n",
                  ai.scene->mNumAnimations, clipElements.size());
  }

  OurImport ours(true);
  if (!ours.Run(path)) return Unread(ours);
  int failures = 0;
  auto fail = [&](const std::string& message) {
    if (failures < 12) std::printf("  FAIL: %s\n", message.c_str());
    ++failures;
  };
  KEPMOColladaParser& parser = *ours.parser;
  const KEPMOSkeletonDescription* d = ours.description;
  const KEPUnicodeString key("doc");
  if (parser.GetNbClips(key) != static_cast<int>(clipElements.size()))
    fail("the document has " + std::to_string(clipElements.size()) + " clips, ours " +
         std::to_string(parser.GetNbClips(key)));
  const int n = d ? d->GetNbJoints() : 0;
  std::vector<int> nodeOf(static_cast<size_t>(n), -1);
  for (int j = 0; j < n; ++j) {
    const auto found = formula.nodeById.find(JointName(d->GetJoint(j)));
    if (found != formula.nodeById.end()) nodeOf[static_cast<size_t>(j)] = found->second;
  }
  // The size: the largest distance between two joints at rest.
  const std::vector<M4> rest = formula.Worlds({}, 0);
  double size = 0;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      if (nodeOf[static_cast<size_t>(a)] >= 0 && nodeOf[static_cast<size_t>(b)] >= 0) {
        const M4& p = rest[static_cast<size_t>(nodeOf[static_cast<size_t>(a)])];
        const M4& q = rest[static_cast<size_t>(nodeOf[static_cast<size_t>(b)])];
        const double pa[3] = {p(0, 3), p(1, 3), p(2, 3)}, pb[3] = {q(0, 3), q(1, 3), q(2, 3)};
        size = std::max(size, Distance(pa, pb));
      }
  if (!(size > 0)) size = 1;

  Worst position, rotation;
  int frames = 0;
  for (size_t c = 0; c < clipElements.size() && c < static_cast<size_t>(parser.GetNbClips(key)); ++c) {
    const pugi::xml_node& clip = clipElements[c];
    const int index = static_cast<int>(c);
    const std::string id = parser.GetClipId(key, index).Std();
    KEPMOBasicMotion* motion = parser.GetClipMotion(key, index);
    double start = 0, end = 0;
    parser.GetClipTimeSpan(key, index, start, end);
    const double rate = parser.GetClipFrameRate(key, index);
    if (!motion || !d) {
      fail("clip " + id + ": no motion of ours");
      continue;
    }
    const std::vector<size_t> active = formula.ClipCurves(clip);
    // The clip's span as written (start 0 and end the latest key where it leaves them out).
    double latest = clip.attribute("start").as_double(0);
    for (size_t a : active) latest = std::max(latest, formula.curves[a].times.back());
    const double wantStart = clip.attribute("start").as_double(0), wantEnd = clip.attribute("end").as_double(latest);
    if (start != wantStart || end != wantEnd)
      fail("clip " + id + ": span " + std::to_string(start) + ".." + std::to_string(end) + ", the document's " +
           std::to_string(wantStart) + ".." + std::to_string(wantEnd));
    // Frame times: a frame per key when the clip's channels share their keys and these run from
    // its start to its end, else start + f / rate up to the end.
    bool shared = !active.empty();
    for (size_t a : active) shared = shared && formula.curves[a].times == formula.curves[active.front()].times;
    const std::vector<double>* keys = shared ? &formula.curves[active.front()].times : nullptr;
    const bool byKey = keys && keys->front() == start && keys->back() == end;
    const double span = (end - start) * rate;
    const int expected = byKey ? static_cast<int>(keys->size()) : static_cast<int>(std::floor(span + 1e-6)) + 1;
    const int alsoAccepted = byKey ? expected : static_cast<int>(std::ceil(span - 1e-6)) + 1;
    if (motion->GetNbFrames() != expected && motion->GetNbFrames() != alsoAccepted)
      fail("clip " + id + ": " + std::to_string(motion->GetNbFrames()) + " frames, its span calls for " +
           std::to_string(expected));
    std::printf("  clip %-12s %zu channels, %.6g..%.6g s, %d frames at %.6g per second%s\n", id.c_str(), active.size(),
                start, end, motion->GetNbFrames(), rate, byKey ? " (a frame per key)" : "");
    for (int f = 0; f < motion->GetNbFrames(); ++f) {
      // The last sampled frame is no earlier than the end.
      double t = byKey ? (*keys)[static_cast<size_t>(f)] : start + f / rate;
      if (!byKey && f + 1 == motion->GetNbFrames()) t = std::max(t, end);
      const std::vector<M4> worlds = formula.Worlds(active, t);
      const kepmo_tool::JointWorlds ourWorlds = kepmo_tool::MotionJointWorlds(*d, *motion, f);
      for (int j = 0; j < n; ++j) {
        const int node = nodeOf[static_cast<size_t>(j)];
        if (node < 0 || !ourWorlds.Known(j)) continue;
        const std::string where =
            "clip " + id + ", frame " + std::to_string(f) + ", joint " + JointName(d->GetJoint(j));
        TakeJoint(FromHost(ourWorlds.transforms[static_cast<size_t>(j)]), worlds[static_cast<size_t>(node)], size,
                  where, position, rotation);
      }
      ++frames;
    }
  }
  if (frames == 0) fail("no clip frame was compared");
  std::printf("  %-16s worst %.3g of the size (tolerance %g) at %s\n", "clip positions", position.value,
              kPositionTolerance, position.where.empty() ? "-" : position.where.c_str());
  std::printf("  %-16s worst %.3g (tolerance %g) at %s\n", "clip rotations", rotation.value, kRotationTolerance,
              rotation.where.empty() ? "-" : rotation.where.c_str());
  if (!(position.value <= kPositionTolerance)) fail("clip positions differ");
  if (!(rotation.value <= kRotationTolerance)) fail("clip rotations differ");
  std::string leak;
  if (!ours.Release(leak)) fail(leak);
  return failures ? kDiffer : kAgree;
}

// ---- Documents and child processes ---------------------------------------------------------------

bool IsDocument(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return ends(".dae") || ends(".DAE") || ends(".xml");
}

// The documents of the arguments; notes of a folder's *.skipped files printed on the way.
std::vector<std::string> Documents(int argc, char** argv, int first, int& missing) {
  std::vector<std::string> documents;
  for (int a = first; a < argc; ++a) {
    const std::string path = argv[a];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      std::printf("FAIL: %s does not exist\n", path.c_str());
      ++missing;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      documents.push_back(path);
      continue;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (IsDocument(name)) documents.push_back(path + "/" + name);
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ".skipped") == 0) {
        FILE* f = std::fopen((path + "/" + name).c_str(), "r");
        char line[512] = "";
        if (f) {
          if (!std::fgets(line, sizeof line, f)) line[0] = 0;
          std::fclose(f);
        }
        std::printf("skipped %s: %s%s", name.substr(0, name.size() - 8).c_str(), line,
                    line[0] && line[std::strlen(line) - 1] == '\n' ? "" : "\n");
      }
    }
  }
  return documents;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > first && std::strcmp(argv[first], "--default-mode") == 0) {
    g_extended = false;
    ++first;
  }
  if (argc > first && std::strcmp(argv[first], "--bind-poses") == 0) {
    g_bindPoses = true;
    ++first;
  }
  if (argc < first + 2 || (std::strcmp(argv[first], "skeleton") != 0 && std::strcmp(argv[first], "skins") != 0 &&
                           std::strcmp(argv[first], "clips") != 0)) {
    std::fprintf(stderr,
                 "usage: assimp_extended_check [--default-mode] [--bind-poses] skeleton|skins|clips DOCUMENT|FOLDER...\n");
    return 2;
  }
  const std::string check = argv[first];
  int missing = 0;
  const std::vector<std::string> documents = Documents(argc, argv, first + 1, missing);
  int agree = 0, differ = 0, notCompared = 0, excluded = 0;
  std::vector<std::string> differing;
  for (const std::string& path : documents) {
    std::printf("%s\n", path.c_str());
    const Exclusion* e = ExclusionOf(path, check);
    if (e && !e->refused) {
      std::printf("  excluded: %s\n", e->reason);
      ++excluded;
      continue;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      g_excuse = e;
      const int outcome = check == "skeleton" ? CheckSkeleton(path)
                          : check == "skins"  ? CheckSkins(path)
                                              : CheckClips(path);
      std::fflush(stdout);
      _exit(outcome);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      std::printf("  FAIL: could not run the check\n");
      ++differ;
      differing.push_back(path);
      continue;
    }
    if (WIFSIGNALED(status)) {
      std::printf("  FAIL: the check crashed (signal %d)\n", WTERMSIG(status));
      ++differ;
      differing.push_back(path);
    } else if (WEXITSTATUS(status) == kAgree) {
      std::printf("  agree\n");
      ++agree;
    } else if (WEXITSTATUS(status) == kNotCompared) {
      ++notCompared;
    } else if (WEXITSTATUS(status) == kExcluded) {
      ++excluded;
    } else {
      ++differ;
      differing.push_back(path);
    }
  }
  std::printf("\n%s (%s import): %zu documents: %d agree with %s, %d differ, %d not compared, %d excluded\n",
              check.c_str(), g_extended ? "extended" : "default", documents.size(), agree,
              check == "clips" ? "COLLADA's formula" : "Assimp",
              differ, notCompared, excluded);
  for (const std::string& path : differing) std::printf("  differs: %s\n", path.c_str());
  if (agree + differ == 0) {
    std::printf("FAIL: nothing was compared\n");
    return 1;
  }
  return differ || missing ? 1 : 0;
}
