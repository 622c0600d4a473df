// Imports a document we wrote with Assimp and compares it with what we wrote.
//   assimp_check DOCUMENT EXPECTED
// EXPECTED is write_sample's sample_expected.txt. Checks: every joint is a node with the same
// parent and number of joint children, and its transformation is our rest matrix; every joint
// has exactly one animation channel, with `frames` position, rotation and scaling keys, whose
// first key makes our key-0 matrix (within 1e-6).
#include <assimp/Importer.hpp>
#include <assimp/anim.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One joint line of EXPECTED. The matrices are listed row by row, so the translation is at 3, 7
// and 11; parent is "-" for the root.
struct Expected {
  std::string name, parent;
  double rest[16], key0[16];
};

// Mismatches are counted rather than ending the run, so one run reports them all.
int failures = 0;
void Fail(const std::string& message) {
  std::printf("FAIL: %s\n", message.c_str());
  ++failures;
}

// Walks the sixteen elements from a1 on as one array. The tolerance is absolute and applies alike
// to rotation and translation elements.
bool Close(const aiMatrix4x4& m, const double* expected, double tolerance) {
  const ai_real* v = &m.a1;  // row-major: a1 a2 a3 a4 b1 ...
  for (int i = 0; i < 16; ++i)
    if (std::fabs(static_cast<double>(v[i]) - expected[i]) > tolerance) return false;
  return true;
}

std::string Show(const aiMatrix4x4& m) {
  std::ostringstream s;
  const ai_real* v = &m.a1;
  for (int i = 0; i < 16; ++i) s << (i ? " " : "") << v[i];
  return s.str();
}

}  // namespace

// Returns 0 when everything matches, 1 on a mismatch or an unusable file, and 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: assimp_check DOCUMENT EXPECTED\n");
    return 2;
  }
  std::ifstream in(argv[2]);
  std::vector<Expected> joints;
  unsigned frames = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "frames") {
      words >> frames;
    } else if (kind == "joint") {
      Expected e;
      // Fields are split at white space, so a joint name holding a space would shift everything
      // after it.
      words >> e.name >> e.parent;
      for (double& v : e.rest) words >> v;
      for (double& v : e.key0) words >> v;
      joints.push_back(e);
    }
  }
  // Without this check a missing or empty EXPECTED would leave little to compare and could pass.
  // It also ensures that a channel with the right key counts has a key 0.
  if (joints.empty() || frames == 0) {
    std::printf("FAIL: nothing expected in %s\n", argv[2]);
    return 1;
  }

  Assimp::Importer importer;
  // Flags of 0 ask for no post-processing, so the node tree is compared as imported. The importer
  // owns the scene and must outlive its use.
  const aiScene* scene = importer.ReadFile(argv[1], 0);
  if (!scene || !scene->mRootNode) {
    std::printf("FAIL: Assimp could not import %s: %s\n", argv[1], importer.GetErrorString());
    return 1;
  }

  std::map<std::string, int> jointChildren;
  for (const Expected& e : joints)
    if (e.parent != "-") ++jointChildren[e.parent];
  for (const Expected& e : joints) {
    const aiNode* node = scene->mRootNode->FindNode(e.name.c_str());
    if (!node) {
      Fail("no node " + e.name);
      continue;
    }
    const std::string parent = node->mParent ? node->mParent->mName.C_Str() : "";
    if (e.parent != "-" && parent != e.parent) Fail(e.name + ": parent " + parent + ", expected " + e.parent);
    // The root may hang below a node of the scene, but not below another joint.
    if (e.parent == "-") {
      for (const Expected& other : joints)
        if (other.name == parent) Fail(e.name + ": the root joint has the joint " + parent + " as parent");
    }
    unsigned children = 0;
    for (unsigned i = 0; i < node->mNumChildren; ++i)
      for (const Expected& other : joints)
        if (other.name == node->mChildren[i]->mName.C_Str()) ++children;
    // Both counts must agree, so a node that is no joint also fails: Hips expects 3 joint
    // children, and an extra mesh node would make mNumChildren 4. For a leaf, the map's operator[]
    // gives 0.
    if (children != static_cast<unsigned>(jointChildren[e.name]) || node->mNumChildren != children)
      Fail(e.name + ": " + std::to_string(node->mNumChildren) + " children");
    if (!Close(node->mTransformation, e.rest, 1e-6)) Fail(e.name + ": rest " + Show(node->mTransformation));
  }

  std::map<std::string, int> channels;
  for (unsigned a = 0; a < scene->mNumAnimations; ++a) {
    const aiAnimation* animation = scene->mAnimations[a];
    for (unsigned c = 0; c < animation->mNumChannels; ++c) {
      const aiNodeAnim* channel = animation->mChannels[c];
      const std::string name = channel->mNodeName.C_Str();
      // Counted over all animations and before the key checks, so the last loop finds both missing
      // and repeated channels, and a channel with wrong key counts is not also reported as
      // missing.
      ++channels[name];
      const Expected* e = nullptr;
      for (const Expected& j : joints)
        if (j.name == name) e = &j;
      if (!e) {
        Fail("a channel for " + name + ", which is no joint");
        continue;
      }
      if (channel->mNumPositionKeys != frames || channel->mNumRotationKeys != frames || channel->mNumScalingKeys != frames) {
        Fail(name + ": keys " + std::to_string(channel->mNumPositionKeys) + "/" + std::to_string(channel->mNumRotationKeys) +
             "/" + std::to_string(channel->mNumScalingKeys));
        continue;
      }
      // Assimp keeps scaling, rotation and position keys apart, so the matrix is composed again
      // before it is compared with key0.
      const aiMatrix4x4 first(channel->mScalingKeys[0].mValue, channel->mRotationKeys[0].mValue,
                              channel->mPositionKeys[0].mValue);
      if (!Close(first, e->key0, 1e-6)) Fail(name + ": key 0 " + Show(first));
    }
  }
  for (const Expected& e : joints)
    if (channels[e.name] != 1) Fail(e.name + ": " + std::to_string(channels[e.name]) + " channels");

  if (failures) return 1;
  std::printf("assimp: %zu joints, %u keys each: ok\n", joints.size(), frames);
  return 0;
}
