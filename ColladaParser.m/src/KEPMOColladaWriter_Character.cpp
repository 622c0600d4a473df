// The writer's character sections: the skins of a skin container (KEPMOColladaWriter::SetSkins)
// written with the motion, as geometries, skin controllers, images, effects, materials and the
// scene nodes that instance them. They go through the writer's own output, number formatting
// and escaping (KEPMOColladaWriter.cpp).
//
// Everything the sections write is gathered and checked first, before the file is opened
// (PrepareCharacter): the document carries only finite numbers, vertices the meshes have and
// joints the skeleton has, and a bad entry fails the Write with nothing on disk.
//
// What is written stays in what the default import reads, so that both import modes read the
// character back:
// - one geometry per entry with a mesh, in entry order, its id the entry's id (made a valid,
//   unique NCName when it is not one: MakeNCName, and the uniqueness in PrepareCharacter): a
//   position source, a normal source and a texture-coordinate source (one value per mesh vertex,
//   when the mesh has them; zeros for a vertex without one where others have one), and one
//   `triangles` with the mesh's triangles in its order and winding. Positions: where the entry
//   has a vertex mapping, the vertices its list for one position names share one written
//   position (as exporters write them, so that weights apply per position), as long as they
//   lie at the same place with the same weights (a vertex that differs gets a position of its
//   own, so nothing is lost); without a mapping, every mesh vertex is a position. Normals and
//   texture coordinates are indexed per corner by mesh vertex.
// - the texture name in the mesh's Velmora extra (what both import modes read) and, for other
//   readers, as an image (init_from), an effect whose diffuse samples it and a material bound
//   to the triangles in the scene node.
// - for an entry with a skin layer, a controller with a skin over the geometry: an identity
//   bind shape matrix, every joint of the skeleton (Name_array of the joint nodes' sids, in
//   joint index order), the inverse of each joint's world placement in the entry's bind-pose
//   skeleton (the description's rest posture when the entry has none), and per written
//   position the weights of the layer's last call for its vertex, as they are held (neither
//   normalised nor pruned).
// - after the joint hierarchy, one NODE per entry with instance_controller (its skeleton the
//   root joint's node) or instance_geometry.
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParserSkin.h"
#include "KEPMOColladaWriter.h"

using namespace kepmo::detail;

namespace {

// The ids a document with a character derives from an entry's id B (B itself is the
// geometry's). An entry's id is free when none of these is taken yet.
const char* const kEntryIdSuffixes[] = {
    "",                 "-positions",      "-positions-array",   "-normals",
    "-normals-array",   "-map",            "-map-array",         "-vertices",
    "-skin",            "-skin-joints",    "-skin-joints-array", "-skin-bind_poses",
    "-skin-bind_poses-array", "-skin-weights", "-skin-weights-array", "-image",
    "-effect",          "-material",       "-node",
};

inline bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An id or sid made of `text`: every character other than an ASCII letter, digit, '_', '-' or
// '.' becomes '_' (a character of several UTF-8 bytes becomes one '_'), and a '_' goes in front
// when the result would not begin with a letter or '_' (it is empty, or begins with a digit,
// '-' or '.'). A text that is an NCName of those characters is kept as it is. (The same rule
// as Blender's exporter, so the ids are NCNames for every schema-validating reader.)
std::string MakeNCName(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    if (c >= 0x80)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  if (out.empty() || !(IsAsciiLetter(static_cast<unsigned char>(out[0])) || out[0] == '_')) out.insert(0, "_");
  return out;
}

// `base`, or the first of base_2, base_3, ... for which `free` holds. Many texts can make one
// base (every name of one non-ASCII character makes "_"): `tried` keeps per base the suffix
// to go on from, so that n such names cost n tries, not n^2 / 2.
template <class Free>
std::string FirstFree(const std::string& base, std::unordered_map<std::string, unsigned long long>& tried,
                      Free free) {
  unsigned long long& k = tried[base];
  if (k == 0) {
    k = 2;
    if (free(base)) return base;
  }
  for (;; ++k) {
    std::string candidate = base + "_" + std::to_string(k);
    if (free(candidate)) {
      ++k;
      return candidate;
    }
  }
}

// A character XML 1.0 cannot carry at all, not even as a reference (control characters other
// than tab, line feed and carriage return).
bool HasForbiddenControl(const std::string& text, unsigned& code) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      code = c;
      return true;
    }
  }
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

struct KEPMOColladaWriter::Character {
  struct Entry {
    int index = 0;          // in the container
    std::string id;         // B: the geometry's id, the stem of the entry's other ids
    KEPIPolyMesh* mesh = nullptr;
    int vertices = 0;
    int triangles = 0;
    bool normals = false;    // some vertex has a normal: every vertex gets one (zero where unset)
    bool texCoords = false;  // likewise for texture coordinates
    // Written position -> the mesh vertex (from 1) whose place and weights it carries, and
    // mesh vertex - 1 -> its written position.
    std::vector<int> positionVertex;
    std::vector<int> vertexPosition;
    // Every corner's position index equals its vertex - 1: one index per corner suffices.
    bool identityPositions = true;
    // Skin: the layer (null for a geometry without controller), per mesh vertex - 1 the index
    // of the layer's last call for it (-1: none), and per joint its inverse bind matrix.
    const KEPPolySurfaceVertexSkinLayer* layer = nullptr;
    std::vector<long long> callOf;
    std::vector<KEPMO4x4Matrix> inverseBinds;
    long long influences = 0;  // over the written positions
    long long weightedPositions = 0;
    std::string texture;  // empty: no texture name
  };
  std::vector<Entry> entries;
  std::vector<std::string> sids;  // by joint index
  std::string rootNodeId;         // the root joint node's id (escaped when written)
  bool anyTexture = false;
  bool anySkin = false;
};

// ---------------------------------------------------------------------------------------------
// Lists of numbers (here, so that the sections' loops inline them)
// ---------------------------------------------------------------------------------------------

void KEPMOColladaWriter::PutListDouble(double value, bool first) {
  char* p = Reserve(kNumberRoom + 1);
  if (!first) *p++ = ' ';
  m_used = static_cast<size_t>(FormatDouble(p, value) - m_buffer);
}

void KEPMOColladaWriter::PutListInt(long long value, bool first) {
  char* p = Reserve(kNumberRoom + 1);
  if (!first) *p++ = ' ';
  m_used = static_cast<size_t>(FormatInt(p, value) - m_buffer);
}

// ---------------------------------------------------------------------------------------------
// Preparation: the checks and what the sections write
// ---------------------------------------------------------------------------------------------

void KEPMOColladaWriter::ReleaseCharacter() {
  delete m_character;
  m_character = nullptr;
}

const std::string* KEPMOColladaWriter::JointSid(const KEPMOSkeletonJointDescription* joint) const {
  if (!m_character || !joint) return nullptr;
  const int j = joint->GetIndex();
  if (j < 0 || static_cast<size_t>(j) >= m_character->sids.size()) return nullptr;
  return &m_character->sids[static_cast<size_t>(j)];
}

bool KEPMOColladaWriter::PrepareCharacter(const KEPMOSkeletonDescription* description, std::string& problem) {
  ReleaseCharacter();
  KEPMOColladaParserSkin& skins = *m_skins;
  const int count = skins.GetNbSkins();
  const int jointCount = description->GetNbJoints();

  // Entries with a mesh are written; the others (a texture or weights with nothing to carry
  // them) are not.
  std::vector<int> written;
  for (int i = 0; i < count; ++i)
    if (skins.GetMesh(i, 0)) written.push_back(i);
  if (written.empty()) return true;

  Character character;
  auto where = [&skins](int index) { return "skin " + Quoted(skins.GetSkinId(index).Std()) + " (entry " + std::to_string(index) + ")"; };

  // Joints: every joint index must give a joint (the skin names them all, by sid).
  std::vector<const KEPMOSkeletonJointDescription*> joints(static_cast<size_t>(jointCount < 0 ? 0 : jointCount));
  for (int j = 0; j < jointCount; ++j) {
    joints[static_cast<size_t>(j)] = description->GetJoint(j);
    if (!joints[static_cast<size_t>(j)]) {
      problem = "the skeleton description has no joint of index " + std::to_string(j);
      return false;
    }
  }

  // The ids the motion's sections write, which the entries' ids must not repeat (the joint
  // nodes, their animations and the fixed light, scene and node).
  std::unordered_set<std::string> taken = {"ambient-environment-light", "business01_h_walk_max", "VisualSceneNode"};
  for (const KEPMOSkeletonJointDescription* joint : joints) {
    const std::string n = GetNodeName(joint).Std();
    const std::string s = n + "-node-transform_" + n + "-node_transform-";
    taken.insert(n);
    taken.insert(n + "-node-transform");
    for (const char* kind : {"input", "output", "interpolations"}) {
      taken.insert(s + kind);
      taken.insert(s + kind + "-array");
    }
    taken.insert(s + "sampler");
  }
  auto freeId = [&taken](const std::string& base) {
    for (const char* suffix : kEntryIdSuffixes)
      if (taken.count(base + suffix)) return false;
    return true;
  };
  auto take = [&taken](const std::string& base) {
    for (const char* suffix : kEntryIdSuffixes) taken.insert(base + suffix);
  };
  // Ids that are already NCNames keep their text where it is free, before any other entry's id
  // is made: an entry "a b" (written a_b) never takes the id of an entry "a_b".
  std::vector<std::string> ids(written.size());
  for (size_t k = 0; k < written.size(); ++k) {
    const std::string id = skins.GetSkinId(written[k]).Std();
    if (MakeNCName(id) == id && freeId(id)) {
      ids[k] = id;
      take(id);
    }
  }
  std::unordered_map<std::string, unsigned long long> tried;
  for (size_t k = 0; k < written.size(); ++k) {
    if (!ids[k].empty()) continue;
    ids[k] = FirstFree(MakeNCName(skins.GetSkinId(written[k]).Std()), tried, freeId);
    take(ids[k]);
  }

  // A skinned entry without a bind-pose skeleton of its own is bound in the rest posture.
  struct SkeletonHold {
    KEPMOFactory* factory;
    KEPMOSkeleton* skeleton = nullptr;
    ~SkeletonHold() {
      if (skeleton) factory->Release(skeleton);
    }
  } rest{m_factory};

  KEPMOSkeleton** skeletons = skins.GetSkeletons();
  for (size_t k = 0; k < written.size(); ++k) {
    const int index = written[k];
    Character::Entry entry;
    entry.index = index;
    entry.id = ids[k];
    KEPPolyBody* body = skins.GetMesh(index, 0);
    const KEPRawCollPV& faces = body->GetFaces();
    KEPPolyFace* face = faces.Size() == 1 ? static_cast<KEPPolyFace*>(faces[1]) : nullptr;
    entry.mesh = face && face->GetSurface() ? face->GetSurface()->AsMesh() : nullptr;
    if (!entry.mesh) {
      problem = where(index) + ": its body is not one triangle mesh";
      return false;
    }
    KEPIPolyMesh& mesh = *entry.mesh;
    const int n = mesh.GetNbVertices();
    entry.vertices = n;
    entry.triangles = mesh.GetNbTriangles();
    if (entry.triangles == 0) {
      problem = where(index) + ": its mesh has no triangle";
      return false;
    }
    for (int v = 1; v <= n; ++v) {
      const double* p = mesh.GetPosition(v);
      const double* normal = mesh.GetNormal(v);
      const double* uv = mesh.GetTexCoord(v);
      bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
      if (normal) {
        entry.normals = true;
        finite = finite && std::isfinite(normal[0]) && std::isfinite(normal[1]) && std::isfinite(normal[2]);
      }
      if (uv) {
        entry.texCoords = true;
        finite = finite && std::isfinite(uv[0]) && std::isfinite(uv[1]);
      }
      if (!finite) {
        problem = where(index) + ": vertex " + std::to_string(v) + " has a number that is not finite";
        return false;
      }
    }

    // Skin layer: the last call for each vertex holds, as for every reader of the layer.
    const KEPPolySurfaceVertexSkinLayer* layer = skins.GetSkinLayer(index);
    entry.layer = layer;
    if (layer) {
      entry.callOf.assign(static_cast<size_t>(n), -1);
      const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer->GetCalls();
      const std::vector<short>& layerJoints = layer->GetJoints();
      const std::vector<float>& weights = layer->GetWeights();
      for (size_t c = 0; c < calls.size(); ++c) {
        const KEPPolySurfaceVertexSkinLayer::Call& call = calls[c];
        // Made only for a notice: the loop runs once per weighted vertex.
        auto vertex = [&call] { return "vertex " + std::to_string(call.vertex); };
        if (call.vertex < 1 || call.vertex > n) {
          problem = where(index) + ": its skin layer weights " + vertex() + ", which the mesh (" + std::to_string(n) +
                    " vertices) does not have";
          return false;
        }
        if (call.count > jointCount) {
          problem = where(index) + ": " + vertex() + " has " + std::to_string(call.count) +
                    " influences, more than the skeleton's " + std::to_string(jointCount) + " joints";
          return false;
        }
        for (int i = 0; i < call.count; ++i) {
          const size_t at = call.first + static_cast<size_t>(i);
          if (at >= layerJoints.size() || at >= weights.size()) {
            problem = where(index) + ": " + vertex() + ": its skin layer holds fewer influences than it counts";
            return false;
          }
          const int joint = layerJoints[at];
          if (joint < 0 || joint >= jointCount) {
            problem = where(index) + ": " + vertex() + " is weighted by joint index " + std::to_string(joint) +
                      ", outside the skeleton's " + std::to_string(jointCount) + " joints";
            return false;
          }
          if (!std::isfinite(weights[at])) {
            problem = where(index) + ": " + vertex() + " has a weight that is not finite";
            return false;
          }
        }
        entry.callOf[static_cast<size_t>(call.vertex - 1)] = static_cast<long long>(c);
      }
    }
    // Two vertices share a written position when they lie at the same place with the same
    // influences.
    auto same = [&](int a, int b) {
      const double* pa = mesh.GetPosition(a);
      const double* pb = mesh.GetPosition(b);
      if (pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2]) return false;
      if (!layer) return true;
      const long long ca = entry.callOf[static_cast<size_t>(a - 1)];
      const long long cb = entry.callOf[static_cast<size_t>(b - 1)];
      const int na = ca < 0 ? 0 : layer->GetCalls()[static_cast<size_t>(ca)].count;
      const int nb = cb < 0 ? 0 : layer->GetCalls()[static_cast<size_t>(cb)].count;
      if (na != nb) return false;
      for (int i = 0; i < na; ++i) {
        const size_t ia = layer->GetCalls()[static_cast<size_t>(ca)].first + static_cast<size_t>(i);
        const size_t ib = layer->GetCalls()[static_cast<size_t>(cb)].first + static_cast<size_t>(i);
        if (layer->GetJoints()[ia] != layer->GetJoints()[ib] || layer->GetWeights()[ia] != layer->GetWeights()[ib])
          return false;
      }
      return true;
    };

    // Positions.
    entry.vertexPosition.assign(static_cast<size_t>(n), -1);
    const KEPRawCollint* mapping = skins.GetVertexMapping(index);
    if (mapping) {
      // The container keeps no length with a mapping: its lists together name every vertex of
      // the mesh once (as the import makes them), so they are read up to the one that names
      // the last vertex.
      long long listed = 0;
      for (size_t p = 0; listed < n; ++p) {
        const KEPRawCollint& list = mapping[p];
        listed += list.Size();
        int first = 0;
        for (int r = 1; r <= list.Size(); ++r) {
          const int v = list[r];
          if (v < 1 || v > n) {
            problem = where(index) + ": its vertex mapping names vertex " + std::to_string(v) + ", which the mesh (" +
                      std::to_string(n) + " vertices) does not have";
            return false;
          }
          if (entry.vertexPosition[static_cast<size_t>(v - 1)] >= 0) {
            problem = where(index) + ": its vertex mapping names vertex " + std::to_string(v) + " twice";
            return false;
          }
          if (first && same(first, v)) {
            entry.vertexPosition[static_cast<size_t>(v - 1)] = entry.vertexPosition[static_cast<size_t>(first - 1)];
            continue;
          }
          if (!first) first = v;
          entry.vertexPosition[static_cast<size_t>(v - 1)] = static_cast<int>(entry.positionVertex.size());
          entry.positionVertex.push_back(v);
        }
      }
    } else {
      for (int v = 1; v <= n; ++v) {
        entry.vertexPosition[static_cast<size_t>(v - 1)] = v - 1;
        entry.positionVertex.push_back(v);
      }
    }
    for (int v = 1; v <= n; ++v)
      if (entry.vertexPosition[static_cast<size_t>(v - 1)] != v - 1) entry.identityPositions = false;

    if (layer) {
      for (const int v : entry.positionVertex) {
        const long long c = entry.callOf[static_cast<size_t>(v - 1)];
        const int influences = c < 0 ? 0 : layer->GetCalls()[static_cast<size_t>(c)].count;
        entry.influences += influences;
        if (influences > 0) ++entry.weightedPositions;
      }
      // The bind pose: each joint's world placement in the entry's bind-pose skeleton.
      KEPMOSkeleton* bindPose = skeletons ? skeletons[index] : nullptr;
      if (bindPose && bindPose->GetSkeletonDescription() != description) {
        problem = where(index) + ": its bind-pose skeleton is of another skeleton description than the motion's";
        return false;
      }
      if (!bindPose) {
        if (!rest.skeleton) rest.skeleton = m_factory->CreateSkeleton(description, nullptr);
        if (!rest.skeleton) {
          problem = where(index) + ": no skeleton could be made for its bind pose (the rest posture)";
          return false;
        }
        bindPose = rest.skeleton;
      }
      entry.inverseBinds.resize(static_cast<size_t>(jointCount));
      for (int j = 0; j < jointCount; ++j) {
        const KEPMOSkeletonJoint* joint = bindPose->GetJoint(joints[static_cast<size_t>(j)]);
        const std::string name = Quoted(GetNodeName(joints[static_cast<size_t>(j)]).Std());
        if (!joint) {
          problem = where(index) + ": its bind-pose skeleton has no joint " + name;
          return false;
        }
        KEPCDSTransformation world;
        joint->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(world);
        KEPCDS3x3Matrix inverse;
        if (!IsFinite(world) || !world.GetMatrix().Invert(inverse)) {
          problem = where(index) + ": the bind pose of joint " + name +
                    (IsFinite(world) ? " cannot be inverted" : " has a number that is not finite");
          return false;
        }
        KEPCDSTransformation inverseWorld;
        world.Inverse(inverseWorld);
        if (!IsFinite(inverseWorld)) {
          problem = where(index) + ": the bind pose of joint " + name + " cannot be inverted";
          return false;
        }
        entry.inverseBinds[static_cast<size_t>(j)] = KEPMO4x4Matrix::Compose(inverseWorld);
        // The negated translation of a joint at the origin would read -0.
        for (double& v : entry.inverseBinds[static_cast<size_t>(j)].m) v += 0.0;
      }
      character.anySkin = true;
    }

    entry.texture = skins.GetTexture(index).Std();
    unsigned code = 0;
    if (HasForbiddenControl(entry.texture, code)) {
      problem = where(index) + ": its texture name holds the control character " + std::to_string(code) +
                ", which an XML document cannot carry";
      return false;
    }
    if (!entry.texture.empty()) character.anyTexture = true;
    character.entries.push_back(std::move(entry));
  }

  // Joint sids: the joint's node name made an NCName, unique among the joints.
  if (character.anySkin) {
    std::unordered_set<std::string> sids;
    std::unordered_map<std::string, unsigned long long> triedSids;
    character.sids.reserve(joints.size());
    for (const KEPMOSkeletonJointDescription* joint : joints) {
      std::string sid = FirstFree(MakeNCName(GetNodeName(joint).Std()), triedSids,
                                  [&sids](const std::string& s) { return sids.count(s) == 0; });
      sids.insert(sid);
      character.sids.push_back(std::move(sid));
    }
  }
  character.rootNodeId = GetNodeName(description->GetRootJoint()).Std();

  m_character = new Character(std::move(character));
  for (const Character::Entry& e : m_character->entries) {
    ++m_characterCounts.geometries;
    if (e.layer) ++m_characterCounts.controllers;
    m_characterCounts.triangles += e.triangles;
    m_characterCounts.weightedPositions += e.weightedPositions;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The sections
// ---------------------------------------------------------------------------------------------

unsigned char KEPMOColladaWriter::Write_character_libraries() {
  if (m_character->anyTexture) {
    if (!Write_library_images() || !Write_library_effects() || !Write_library_materials()) return false;
  }
  if (!Write_library_geometries()) return false;
  if (m_character->anySkin && !Write_library_controllers()) return false;
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_images() {
  Line("<library_images>");
  incTab();
  for (const Character::Entry& e : m_character->entries) {
    if (e.texture.empty()) continue;
    PutIndent();
    Put("<image id=\"");
    Put(e.id.data(), e.id.size());
    Put("-image\">\n");
    incTab();
    // init_from is a URI: the characters a URI cannot hold as they are go out percent-encoded
    // (readers decode them back to the name); the import reads the name from the mesh's extra.
    std::string uri;
    for (const char ch : e.texture) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7F || c == '%' || c == '#' || c == '?' || c == '"' || c == '<' || c == '>' ||
          c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
        static const char kHex[] = "0123456789ABCDEF";
        uri += '%';
        uri += kHex[c >> 4];
        uri += kHex[c & 15];
      } else {
        uri += ch;
      }
    }
    PutIndent();
    Put("<init_from>");
    PutEscaped(uri);
    Put("</init_from>\n");
    decTab();
    Line("</image>");
  }
  decTab();
  Line("</library_images>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_effects() {
  Line("<library_effects>");
  incTab();
  for (const Character::Entry& e : m_character->entries) {
    if (e.texture.empty()) continue;
    auto id = [this, &e] { Put(e.id.data(), e.id.size()); };
    PutIndent();
    Put("<effect id=\"");
    id();
    Put("-effect\">\n");
    Line("  <profile_COMMON>");
    PutIndent();
    Put("    <newparam sid=\"surface\"><surface type=\"2D\"><init_from>");
    id();
    Put("-image</init_from></surface></newparam>\n");
    Line("    <newparam sid=\"sampler\"><sampler2D><source>surface</source></sampler2D></newparam>");
    Line("    <technique sid=\"common\">");
    Line("      <lambert>");
    Line("        <diffuse><texture texture=\"sampler\" texcoord=\"UVMap\"/></diffuse>");
    Line("      </lambert>");
    Line("    </technique>");
    Line("  </profile_COMMON>");
    Line("</effect>");
  }
  decTab();
  Line("</library_effects>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_materials() {
  Line("<library_materials>");
  incTab();
  for (const Character::Entry& e : m_character->entries) {
    if (e.texture.empty()) continue;
    PutIndent();
    Put("<material id=\"");
    Put(e.id.data(), e.id.size());
    Put("-material\" name=\"");
    Put(e.id.data(), e.id.size());
    Put("-material\"><instance_effect url=\"#");
    Put(e.id.data(), e.id.size());
    Put("-effect\"/></material>\n");
  }
  decTab();
  Line("</library_materials>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_geometries() {
  Line("<library_geometries>");
  incTab();
  for (const Character::Entry& e : m_character->entries) {
    const KEPIPolyMesh& mesh = *e.mesh;
    const std::string& b = e.id;
    auto id = [this, &b](const char* suffix) {
      Put(b.data(), b.size());
      Put(suffix);
    };
    // One source: `count` groups of the params' values, written by `values`.
    auto source = [&](const char* suffix, long long count, const char* const* params, int stride, auto values) {
      PutIndent();
      Put("<source id=\"");
      id(suffix);
      Put("\">\n");
      incTab();
      PutIndent();
      Put("<float_array id=\"");
      id(suffix);
      Put("-array\" count=\"");
      PutInt(count * stride);
      Put("\">");
      values();
      Put("</float_array>\n");
      Line("<technique_common>");
      PutIndent();
      Put("  <accessor source=\"#");
      id(suffix);
      Put("-array\" count=\"");
      PutInt(count);
      Put("\" stride=\"");
      PutInt(stride);
      Put("\">\n");
      for (int k = 0; k < stride; ++k) {
        PutIndent();
        Put("    <param name=\"");
        Put(params[k]);
        Put("\" type=\"float\"/>\n");
      }
      Line("  </accessor>");
      Line("</technique_common>");
      decTab();
      Line("</source>");
    };
    static const char* const kXYZ[] = {"X", "Y", "Z"};
    static const char* const kST[] = {"S", "T"};

    PutIndent();
    Put("<geometry id=\"");
    id("");
    Put("\" name=\"");
    id("");
    Put("\">\n");
    incTab();
    Line("<mesh>");
    incTab();
    source("-positions", static_cast<long long>(e.positionVertex.size()), kXYZ, 3, [&] {
      bool first = true;
      for (const int v : e.positionVertex) {
        const double* p = mesh.GetPosition(v);
        for (int c = 0; c < 3; ++c, first = false) PutListDouble(p[c], first);
      }
    });
    if (e.normals)
      source("-normals", e.vertices, kXYZ, 3, [&] {
        static const double kNone[3] = {0, 0, 0};
        for (int v = 1; v <= e.vertices; ++v) {
          const double* normal = mesh.GetNormal(v);
          if (!normal) normal = kNone;
          for (int c = 0; c < 3; ++c) PutListDouble(normal[c], v == 1 && c == 0);
        }
      });
    if (e.texCoords)
      source("-map", e.vertices, kST, 2, [&] {
        static const double kNone[2] = {0, 0};
        for (int v = 1; v <= e.vertices; ++v) {
          const double* uv = mesh.GetTexCoord(v);
          if (!uv) uv = kNone;
          for (int c = 0; c < 2; ++c) PutListDouble(uv[c], v == 1 && c == 0);
        }
      });
    PutIndent();
    Put("<vertices id=\"");
    id("-vertices");
    Put("\"><input semantic=\"POSITION\" source=\"#");
    id("-positions");
    Put("\"/></vertices>\n");

    PutIndent();
    Put("<triangles");
    if (!e.texture.empty()) {
      Put(" material=\"");
      id("-material");
      Put("\"");
    }
    Put(" count=\"");
    PutInt(e.triangles);
    Put("\">\n");
    incTab();
    // Normals and texture coordinates are per mesh vertex; where the positions are the mesh
    // vertices themselves, one index per corner serves all inputs.
    const bool perVertex = e.normals || e.texCoords;
    const bool twoIndices = perVertex && !e.identityPositions;
    PutIndent();
    Put("<input semantic=\"VERTEX\" source=\"#");
    id("-vertices");
    Put("\" offset=\"0\"/>\n");
    if (e.normals) {
      PutIndent();
      Put("<input semantic=\"NORMAL\" source=\"#");
      id("-normals");
      Put(twoIndices ? "\" offset=\"1\"/>\n" : "\" offset=\"0\"/>\n");
    }
    if (e.texCoords) {
      PutIndent();
      Put("<input semantic=\"TEXCOORD\" source=\"#");
      id("-map");
      Put(twoIndices ? "\" offset=\"1\" set=\"0\"/>\n" : "\" offset=\"0\" set=\"0\"/>\n");
    }
    PutIndent();
    Put("<p>");
    for (int t = 1; t <= e.triangles; ++t) {
      const int* corners = mesh.GetTriangle(t);
      for (int k = 0; k < 3; ++k) {
        const int v = corners[k];
        PutListInt(e.vertexPosition[static_cast<size_t>(v - 1)], t == 1 && k == 0);
        if (twoIndices) PutListInt(v - 1, false);
      }
    }
    Put("</p>\n");
    decTab();
    Line("</triangles>");
    if (!e.texture.empty()) {
      Line("<extra>");
      Line("  <technique profile=\"Velmora\">");
      PutIndent();
      Put("    <texture>");
      PutEscaped(e.texture);
      Put("</texture>\n");
      Line("  </technique>");
      Line("</extra>");
    }
    decTab();
    Line("</mesh>");
    decTab();
    Line("</geometry>");
  }
  decTab();
  Line("</library_geometries>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_library_controllers() {
  const std::vector<std::string>& sids = m_character->sids;
  const long long jointCount = static_cast<long long>(sids.size());
  Line("<library_controllers>");
  incTab();
  for (const Character::Entry& e : m_character->entries) {
    if (!e.layer) continue;
    const KEPPolySurfaceVertexSkinLayer& layer = *e.layer;
    const std::string& b = e.id;
    auto id = [this, &b](const char* suffix) {
      Put(b.data(), b.size());
      Put(suffix);
    };
    // The layer's call for a written position, or null.
    auto callOf = [&e, &layer](int v) -> const KEPPolySurfaceVertexSkinLayer::Call* {
      const long long c = e.callOf[static_cast<size_t>(v - 1)];
      return c < 0 ? nullptr : &layer.GetCalls()[static_cast<size_t>(c)];
    };
    auto sourceHead = [&](const char* suffix, const char* array, long long count) {
      PutIndent();
      Put("<source id=\"");
      id(suffix);
      Put("\">\n");
      PutIndent();
      Put("  <");
      Put(array);
      Put(" id=\"");
      id(suffix);
      Put("-array\" count=\"");
      PutInt(count);
      Put("\">");
    };
    auto sourceTail = [&](const char* suffix, const char* array, long long count, const char* stride, const char* param) {
      Put("</");
      Put(array);
      Put(">\n");
      Line("  <technique_common>");
      PutIndent();
      Put("    <accessor source=\"#");
      id(suffix);
      Put("-array\" count=\"");
      PutInt(count);
      Put("\" stride=\"");
      Put(stride);
      Put("\">\n");
      Line(param);
      Line("    </accessor>");
      Line("  </technique_common>");
      Line("</source>");
    };

    PutIndent();
    Put("<controller id=\"");
    id("-skin");
    Put("\" name=\"");
    id("-skin");
    Put("\">\n");
    incTab();
    PutIndent();
    Put("<skin source=\"#");
    id("");
    Put("\">\n");
    incTab();
    Line("<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>");

    sourceHead("-skin-joints", "Name_array", jointCount);
    for (size_t j = 0; j < sids.size(); ++j) {
      if (j) Put(" ", 1);
      Put(sids[j].data(), sids[j].size());
    }
    sourceTail("-skin-joints", "Name_array", jointCount, "1", "      <param name=\"JOINT\" type=\"name\"/>");

    sourceHead("-skin-bind_poses", "float_array", 16 * jointCount);
    for (size_t j = 0; j < e.inverseBinds.size(); ++j)
      for (int k = 0; k < 16; ++k) PutListDouble(e.inverseBinds[j].m[k], j == 0 && k == 0);
    sourceTail("-skin-bind_poses", "float_array", jointCount, "16", "      <param name=\"TRANSFORM\" type=\"float4x4\"/>");

    sourceHead("-skin-weights", "float_array", e.influences);
    {
      bool first = true;
      for (const int v : e.positionVertex)
        if (const KEPPolySurfaceVertexSkinLayer::Call* call = callOf(v))
          for (int i = 0; i < call->count; ++i, first = false)
            PutListDouble(static_cast<double>(layer.GetWeights()[call->first + static_cast<size_t>(i)]), first);
    }
    sourceTail("-skin-weights", "float_array", e.influences, "1", "      <param name=\"WEIGHT\" type=\"float\"/>");

    Line("<joints>");
    PutIndent();
    Put("  <input semantic=\"JOINT\" source=\"#");
    id("-skin-joints");
    Put("\"/>\n");
    PutIndent();
    Put("  <input semantic=\"INV_BIND_MATRIX\" source=\"#");
    id("-skin-bind_poses");
    Put("\"/>\n");
    Line("</joints>");

    PutIndent();
    Put("<vertex_weights count=\"");
    PutInt(static_cast<long long>(e.positionVertex.size()));
    Put("\">\n");
    incTab();
    PutIndent();
    Put("<input semantic=\"JOINT\" source=\"#");
    id("-skin-joints");
    Put("\" offset=\"0\"/>\n");
    PutIndent();
    Put("<input semantic=\"WEIGHT\" source=\"#");
    id("-skin-weights");
    Put("\" offset=\"1\"/>\n");
    PutIndent();
    Put("<vcount>");
    {
      bool first = true;
      for (const int v : e.positionVertex) {
        const KEPPolySurfaceVertexSkinLayer::Call* call = callOf(v);
        PutListInt(call ? call->count : 0, first);
        first = false;
      }
    }
    Put("</vcount>\n");
    PutIndent();
    Put("<v>");
    {
      bool first = true;
      long long weight = 0;
      for (const int v : e.positionVertex)
        if (const KEPPolySurfaceVertexSkinLayer::Call* call = callOf(v))
          for (int i = 0; i < call->count; ++i, first = false) {
            PutListInt(layer.GetJoints()[call->first + static_cast<size_t>(i)], first);
            PutListInt(weight++, false);
          }
    }
    Put("</v>\n");
    decTab();
    Line("</vertex_weights>");
    decTab();
    Line("</skin>");
    decTab();
    Line("</controller>");
  }
  decTab();
  Line("</library_controllers>");
  return true;
}

unsigned char KEPMOColladaWriter::Write_character_nodes() {
  for (const Character::Entry& e : m_character->entries) {
    const std::string& b = e.id;
    auto id = [this, &b](const char* suffix) {
      Put(b.data(), b.size());
      Put(suffix);
    };
    PutIndent();
    Put("<node id=\"");
    id("-node");
    Put("\" name=\"");
    id("");
    Put("\" type=\"NODE\">\n");
    incTab();
    PutIndent();
    if (e.layer) {
      Put("<instance_controller url=\"#");
      id("-skin");
      Put("\">\n");
      PutIndent();
      Put("  <skeleton>#");
      PutEscaped(m_character->rootNodeId);
      Put("</skeleton>\n");
    } else {
      Put("<instance_geometry url=\"#");
      id("");
      Put("\">\n");
    }
    if (!e.texture.empty()) {
      Line("  <bind_material>");
      Line("    <technique_common>");
      PutIndent();
      Put("      <instance_material symbol=\"");
      id("-material");
      Put("\" target=\"#");
      id("-material");
      Put("\">\n");
      Line("        <bind_vertex_input semantic=\"UVMap\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>");
      Line("      </instance_material>");
      Line("    </technique_common>");
      Line("  </bind_material>");
    }
    Line(e.layer ? "</instance_controller>" : "</instance_geometry>");
    decTab();
    Line("</node>");
  }
  return true;
}
