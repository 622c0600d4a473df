// inspect: imports the documents with one parser and reports what the host received, as JSON
// or as a summary for a person.
#include <algorithm>

#include "KEPMOTool.h"

namespace kepmo_tool {

namespace {

// ---- What one document gave the host ------------------------------------------------------

struct MeshReport {
  int vertices = 0;
  int triangles = 0;
  std::vector<double> positions;        // 3 per vertex
  std::vector<double> normals;          // 3 per vertex
  std::vector<unsigned char> hasNormal;
  std::vector<double> texcoords;        // 2 per vertex
  std::vector<unsigned char> hasTexCoord;
  std::vector<int> faces;               // 3 per triangle, vertex numbers from 1
};

struct WeightCall {
  int vertex = 0;
  std::vector<std::pair<int, float>> influences;
};

struct SkinEntryReport {
  std::string id;
  std::string texture;
  bool hasMesh = false;
  MeshReport mesh;
  bool hasMapping = false;
  std::vector<std::vector<int>> mapping;
  bool hasLayer = false;
  int layerVertices = 0;
  long long influences = 0;
  std::vector<WeightCall> weights;
  bool hasSkeleton = false;
  std::vector<Matrix> skeleton;
  std::vector<unsigned char> skeletonJointPresent;
};

struct SkinnedReport {
  bool created = false;
  int skins = 0;
  std::vector<std::string> textures;
  long long correctiveShapes = 0;
};

struct DocumentReport {
  std::string file;
  std::string id;
  ParseCapture capture;
  float frameRate = -1.0f;
  bool hasMotion = false;
  int frames = 0;
  int motionJoints = 0;
  std::vector<Matrix> placements;  // frame-major, motionJoints per frame
  std::vector<SkinEntryReport> skins;
  bool hasSkinned = false;  // a container to make a skinned skeleton from
  SkinnedReport skinned;
};

struct JointReport {
  std::string name;
  bool hasName = false;
  int parent = -1;
  std::vector<int> children;
  Matrix rest{};
  bool chainRoot = false;
  bool marked = false;
};

struct SkeletonReport {
  bool present = false;
  int upAxis = 2;
  bool dof = false;
  std::vector<JointReport> joints;
};

KEPIPolyMesh* MeshOfBody(KEPPolyBody* body) {
  if (!body) return nullptr;
  const KEPRawCollPV& faces = body->GetFaces();
  if (faces.Size() != 1) return nullptr;
  const KEPPolyFace* face = static_cast<const KEPPolyFace*>(faces[1]);
  if (!face || !face->GetSurface()) return nullptr;
  return face->GetSurface()->AsMesh();
}

void ReadMesh(KEPIPolyMesh& mesh, bool arrays, MeshReport& report) {
  report.vertices = mesh.GetNbVertices();
  report.triangles = mesh.GetNbTriangles();
  if (!arrays) return;
  const size_t n = static_cast<size_t>(report.vertices);
  report.positions.resize(3 * n);
  report.normals.resize(3 * n);
  report.hasNormal.resize(n);
  report.texcoords.resize(2 * n);
  report.hasTexCoord.resize(n);
  for (int v = 1; v <= report.vertices; ++v) {
    const size_t i = static_cast<size_t>(v - 1);
    std::copy(mesh.GetPosition(v), mesh.GetPosition(v) + 3, &report.positions[3 * i]);
    if (const double* normal = mesh.GetNormal(v)) {
      std::copy(normal, normal + 3, &report.normals[3 * i]);
      report.hasNormal[i] = 1;
    }
    if (const double* uv = mesh.GetTexCoord(v)) {
      std::copy(uv, uv + 2, &report.texcoords[2 * i]);
      report.hasTexCoord[i] = 1;
    }
  }
  report.faces.resize(3 * static_cast<size_t>(report.triangles));
  for (int t = 1; t <= report.triangles; ++t)
    std::copy(mesh.GetTriangle(t), mesh.GetTriangle(t) + 3, &report.faces[3 * static_cast<size_t>(t - 1)]);
}

// The container does not record how many COLLADA positions a mapping has. Its lists together
// name every mesh vertex exactly once (one vertex per triangle corner, each made from one
// position), so the walk stops once they have named all of them: the report lists the mapping
// up to the last position that made a vertex, and positions after it, which made none, are
// not shown.
void ReadMapping(const KEPRawCollint* mapping, int meshVertices, SkinEntryReport& entry) {
  long long listed = 0;
  for (size_t p = 0; listed < meshVertices; ++p) {
    const KEPRawCollint& list = mapping[p];
    std::vector<int> numbers;
    for (int r = 1; r <= list.Size(); ++r) numbers.push_back(list[r]);
    listed += list.Size();
    entry.mapping.push_back(std::move(numbers));
  }
}

void ReadLayer(const KEPPolySurfaceVertexSkinLayer& layer, bool weights, SkinEntryReport& entry) {
  entry.layerVertices = layer.GetNbVertices();
  const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer.GetCalls();
  const std::vector<short>& joints = layer.GetJoints();
  const std::vector<float>& values = layer.GetWeights();
  for (const KEPPolySurfaceVertexSkinLayer::Call& call : calls) {
    entry.influences += call.count;
    if (!weights) continue;
    WeightCall w;
    w.vertex = call.vertex;
    for (int k = 0; k < call.count; ++k) {
      const size_t i = call.first + static_cast<size_t>(k);
      if (i < joints.size() && i < values.size()) w.influences.emplace_back(joints[i], values[i]);
    }
    entry.weights.push_back(std::move(w));
  }
}

void ReadSkeleton(KEPMOSkeleton& skeleton, SkinEntryReport& entry) {
  for (int j = 0; j < skeleton.GetNbJoints(); ++j) {
    KEPMOSkeletonJoint* joint = skeleton.GetJointByIndex(j);
    KEPCDSTransformation t;
    if (joint) joint->GetMOSkeletonJointImpl()->GetPlacement(t);
    entry.skeleton.push_back(Compose(t));
    entry.skeletonJointPresent.push_back(joint ? 1 : 0);
  }
}

void ReadSkins(KEPMOColladaParserSkin& skin, const InspectOptions& options, DocumentReport& doc) {
  KEPMOSkeleton** skeletons = skin.GetSkeletons();
  for (int i = 0; i < skin.GetNbSkins(); ++i) {
    SkinEntryReport entry;
    entry.id = skin.GetSkinId(i).Std();
    entry.texture = skin.GetTexture(i).Std();
    KEPIPolyMesh* mesh = MeshOfBody(skin.GetMesh(i, 0));
    if (mesh) {
      entry.hasMesh = true;
      ReadMesh(*mesh, options.mesh, entry.mesh);
    }
    if (const KEPRawCollint* mapping = skin.GetVertexMapping(i)) {
      entry.hasMapping = true;
      if (options.mesh) ReadMapping(mapping, mesh ? mesh->GetNbVertices() : 0, entry);
    }
    if (const KEPPolySurfaceVertexSkinLayer* layer = skin.GetSkinLayer(i)) {
      entry.hasLayer = true;
      ReadLayer(*layer, options.weights, entry);
    }
    if (skeletons && skeletons[i]) {
      entry.hasSkeleton = true;
      ReadSkeleton(*skeletons[i], entry);
    }
    doc.skins.push_back(std::move(entry));
  }
}

void MakeSkinned(ToolHost& host, KEPMOColladaParserSkin& skin, const KEPUnicodeString& key,
                 DocumentReport& doc) {
  doc.hasSkinned = true;
  KEPMOSkinnedSkeletonDescription* description = nullptr;
  KEPMOSkinnedSkeleton* skinned = host.Parser().CreateSkinnedSkeleton(key, &description);
  if (!skin.OwnsMeshes()) host.TakeOverMeshes(skin);
  if (!skinned) return;
  // The description handed back carries no hold of the caller's; the skinned skeleton keeps
  // it alive, so it is read through the skeleton and released with it.
  const KEPMOSkinnedSkeletonDescription* used = skinned->GetDescription();
  doc.skinned.created = true;
  if (used) {
    doc.skinned.skins = used->GetNbSkins();
    for (int i = 0; i < used->GetNbSkins(); ++i) doc.skinned.textures.push_back(used->GetTexture(i));
    doc.skinned.correctiveShapes = static_cast<long long>(used->GetCorrectiveShapes().size());
  }
  host.factory.Release(skinned);
}

DocumentReport InspectDocument(ToolHost& host, const InspectOptions& options, const std::string& file,
                               const std::string& id) {
  DocumentReport doc;
  doc.file = file;
  doc.id = id;
  doc.capture = ParseCaptured(host.Parser(), file, id);
  const KEPUnicodeString key(id.data(), id.size());
  KEPMOColladaParser& parser = host.Parser();
  doc.frameRate = parser.GetFrameRate(key);

  if (KEPMOBasicMotion* motion = parser.GetMotionFromFileId(key)) {
    doc.hasMotion = true;
    doc.frames = motion->GetNbFrames();
    const KEPMOSkeletonDescription* description = motion->GetSkeletonDescription();
    doc.motionJoints = description ? description->GetNbJoints() : 0;
    if (options.frames) {
      doc.placements.reserve(static_cast<size_t>(doc.frames) * static_cast<size_t>(doc.motionJoints));
      for (int f = 0; f < doc.frames; ++f)
        for (int j = 0; j < doc.motionJoints; ++j) {
          KEPCDSTransformation t;
          motion->GetPlacement(f, j, t);
          doc.placements.push_back(Compose(t));
        }
    }
  }

  if (KEPMOColladaParserSkin* skin = parser.GetSkinFromFileId(key)) {
    ReadSkins(*skin, options, doc);
    if (options.skinned) MakeSkinned(host, *skin, key, doc);
  }
  return doc;
}

SkeletonReport InspectSkeleton(KEPMOColladaParser& parser) {
  SkeletonReport report;
  const KEPMOSkeletonDescription* description = parser.GetSkeletonDescription();
  if (!description) return report;
  report.present = true;
  report.upAxis = description->GetUpAxis();
  report.dof = description->IsDOF();
  for (int j = 0; j < description->GetNbJoints(); ++j) {
    JointReport joint;
    if (const KEPMOSkeletonJointDescription* d = description->GetJoint(j)) {
      if (const KEPUnicodeString* name = d->GetName()) {
        joint.hasName = true;
        joint.name = name->Std();
      }
      if (d->GetParent()) joint.parent = d->GetParent()->GetIndex();
      for (int c = 0; c < d->GetNbChildren(); ++c)
        if (const KEPMOSkeletonJointDescription* child = d->GetChild(c)) joint.children.push_back(child->GetIndex());
      KEPCDSTransformation t;
      d->GetMOSkeletonJointDescriptionImpl()->GetPlacement(t);
      joint.rest = Compose(t);
      joint.chainRoot = d->IsChainRoot();
      joint.marked = d->IsMarked();
    }
    report.joints.push_back(std::move(joint));
  }
  return report;
}

const char* UpAxisName(int axis) {
  switch (axis) {
    case 0: return "X_UP";
    case 1: return "Y_UP";
    case 2: return "Z_UP";
    default: return nullptr;
  }
}

// ---- JSON report ----------------------------------------------------------------------------

void WriteStrings(JsonWriter& json, const std::vector<std::string>& lines) {
  json.BeginArray();
  for (const std::string& line : lines) json.String(line);
  json.EndArray();
}

void WriteMesh(JsonWriter& json, const SkinEntryReport& entry, const InspectOptions& options) {
  json.Key("mesh");
  if (!entry.hasMesh) {
    json.Null();
    return;
  }
  const MeshReport& mesh = entry.mesh;
  json.BeginObject();
  json.Key("vertices");
  json.Integer(mesh.vertices);
  json.Key("triangles");
  json.Integer(mesh.triangles);
  if (options.mesh) {
    json.Key("positions");
    json.BeginArray();
    for (int v = 0; v < mesh.vertices; ++v) {
      json.BeginArray(true);
      for (int k = 0; k < 3; ++k) json.Number(mesh.positions[static_cast<size_t>(3 * v + k)]);
      json.EndArray();
    }
    json.EndArray();
    json.Key("normals");
    json.BeginArray();
    for (int v = 0; v < mesh.vertices; ++v) {
      if (!mesh.hasNormal[static_cast<size_t>(v)]) {
        json.Null();
        continue;
      }
      json.BeginArray(true);
      for (int k = 0; k < 3; ++k) json.Number(mesh.normals[static_cast<size_t>(3 * v + k)]);
      json.EndArray();
    }
    json.EndArray();
    json.Key("texcoords");
    json.BeginArray();
    for (int v = 0; v < mesh.vertices; ++v) {
      if (!mesh.hasTexCoord[static_cast<size_t>(v)]) {
        json.Null();
        continue;
      }
      json.BeginArray(true);
      for (int k = 0; k < 2; ++k) json.Number(mesh.texcoords[static_cast<size_t>(2 * v + k)]);
      json.EndArray();
    }
    json.EndArray();
    json.Key("faces");
    json.BeginArray();
    for (int t = 0; t < mesh.triangles; ++t) {
      json.BeginArray(true);
      for (int k = 0; k < 3; ++k) json.Integer(mesh.faces[static_cast<size_t>(3 * t + k)]);
      json.EndArray();
    }
    json.EndArray();
  }
  json.EndObject();
}

void WriteSkin(JsonWriter& json, const SkinEntryReport& entry, const InspectOptions& options) {
  json.BeginObject();
  json.Key("id");
  json.String(entry.id);
  json.Key("texture");
  json.String(entry.texture);
  WriteMesh(json, entry, options);
  if (options.mesh) {
    json.Key("vertex_mapping");
    if (!entry.hasMapping) {
      json.Null();
    } else {
      json.BeginArray();
      for (const std::vector<int>& list : entry.mapping) {
        json.BeginArray(true);
        for (int v : list) json.Integer(v);
        json.EndArray();
      }
      json.EndArray();
    }
  }
  json.Key("layer");
  if (!entry.hasLayer) {
    json.Null();
  } else {
    json.BeginObject();
    json.Key("vertices");
    json.Integer(entry.layerVertices);
    if (options.weights) {
      json.Key("weights");
      json.BeginArray();
      for (const WeightCall& call : entry.weights) {
        json.BeginArray(true);
        json.Integer(call.vertex);
        json.BeginArray();
        for (const std::pair<int, float>& influence : call.influences) {
          json.BeginArray();
          json.Integer(influence.first);
          json.Number(influence.second);
          json.EndArray();
        }
        json.EndArray();
        json.EndArray();
      }
      json.EndArray();
    }
    json.EndObject();
  }
  json.Key("skeleton");
  if (!entry.hasSkeleton) {
    json.Null();
  } else {
    json.BeginArray();
    for (size_t j = 0; j < entry.skeleton.size(); ++j) {
      if (entry.skeletonJointPresent[j])
        json.Matrix16(entry.skeleton[j]);
      else
        json.Null();
    }
    json.EndArray();
  }
  json.EndObject();
}

void WriteDocument(JsonWriter& json, const DocumentReport& doc, const InspectOptions& options) {
  json.BeginObject();
  json.Key("file");
  json.String(doc.file);
  json.Key("id");
  json.String(doc.id);
  json.Key("parse");
  json.Integer(doc.capture.result);
  json.Key("errors");
  WriteStrings(json, doc.capture.errors);
  json.Key("failure_lines");
  json.BeginArray(true);
  for (int line : doc.capture.failureLines) json.Integer(line);
  json.EndArray();
  json.Key("console");
  WriteStrings(json, doc.capture.console);
  if (doc.capture.hasXmlError) {
    json.Key("xml_error");
    json.String(doc.capture.xmlError);
  }
  json.Key("frame_rate");
  if (doc.frameRate == -1.0f)
    json.Null();
  else
    json.Number(doc.frameRate);

  json.Key("motion");
  if (!doc.hasMotion) {
    json.Null();
  } else {
    json.BeginObject();
    json.Key("frames");
    json.Integer(doc.frames);
    if (options.frames) {
      json.Key("placements");
      json.BeginArray();
      for (int f = 0; f < doc.frames; ++f) {
        json.BeginArray();
        for (int j = 0; j < doc.motionJoints; ++j)
          json.Matrix16(doc.placements[static_cast<size_t>(f) * static_cast<size_t>(doc.motionJoints) +
                                       static_cast<size_t>(j)]);
        json.EndArray();
      }
      json.EndArray();
    }
    json.EndObject();
  }

  json.Key("skins");
  json.BeginArray();
  for (const SkinEntryReport& entry : doc.skins) WriteSkin(json, entry, options);
  json.EndArray();

  if (options.skinned) {
    json.Key("skinned");
    if (!doc.hasSkinned) {
      json.Null();
    } else {
      json.BeginObject();
      json.Key("created");
      json.Bool(doc.skinned.created);
      json.Key("skins");
      json.Integer(doc.skinned.skins);
      json.Key("textures");
      json.BeginArray(true);
      for (const std::string& texture : doc.skinned.textures) json.String(texture);
      json.EndArray();
      json.Key("corrective_shapes");
      json.Integer(doc.skinned.correctiveShapes);
      json.EndObject();
    }
  }
  json.EndObject();
}

void WriteSkeleton(JsonWriter& json, const SkeletonReport& skeleton) {
  json.Key("skeleton");
  if (!skeleton.present) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("up_axis");
  if (const char* axis = UpAxisName(skeleton.upAxis))
    json.String(axis);
  else
    json.Null();
  json.Key("dof");
  json.Bool(skeleton.dof);
  json.Key("joints");
  json.BeginArray();
  for (size_t j = 0; j < skeleton.joints.size(); ++j) {
    const JointReport& joint = skeleton.joints[j];
    json.BeginObject(true);
    json.Key("index");
    json.Integer(static_cast<long long>(j));
    json.Key("name");
    if (joint.hasName)
      json.String(joint.name);
    else
      json.Null();
    json.Key("parent");
    json.Integer(joint.parent);
    json.Key("children");
    json.BeginArray();
    for (int c : joint.children) json.Integer(c);
    json.EndArray();
    json.Key("rest");
    json.Matrix16(joint.rest);
    json.Key("chain_root");
    json.Bool(joint.chainRoot);
    json.Key("marked");
    json.Bool(joint.marked);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

// ---- Summary for a person -----------------------------------------------------------------

std::string Plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Quoted(const std::string& text) { return JsonWriter::Escape(text); }

void PrintDocument(FILE* out, const DocumentReport& doc, const InspectOptions& options) {
  std::string title = doc.file;
  if (doc.id != doc.file) title += " (file identifier " + Quoted(doc.id) + ")";
  if (doc.capture.result == 0) {
    std::fprintf(out, "%s: parsed\n", title.c_str());
  } else if (doc.capture.hasXmlError) {
    std::fprintf(out, "%s: FAILED, could not be loaded: %s\n", title.c_str(), doc.capture.xmlError.c_str());
    PrintFailureChain(out, doc.capture, "    ");
  } else {
    const std::string hint = SectionHint(doc.capture.failureLines);
    std::fprintf(out, "%s: FAILED%s%s\n", title.c_str(), hint.empty() ? "" : ", ", hint.c_str());
    PrintFailureChain(out, doc.capture, "    ");
  }
  if (!doc.capture.console.empty()) {
    std::fprintf(out, "  the module printed:\n");
    for (const std::string& line : doc.capture.console) std::fprintf(out, "    %s\n", line.c_str());
  }
  if (doc.frameRate == -1.0f)
    std::fprintf(out, "  frame rate: none recorded\n");
  else
    std::fprintf(out, "  frame rate: %.9g fps\n", static_cast<double>(doc.frameRate));
  if (doc.hasMotion)
    std::fprintf(out, "  motion: %s\n", Plural(doc.frames, "frame", "frames").c_str());
  else
    std::fprintf(out, "  motion: none\n");
  if (doc.skins.empty()) std::fprintf(out, "  skins: none\n");
  for (const SkinEntryReport& entry : doc.skins) {
    std::string line = "  skin " + Quoted(entry.id) + ": ";
    if (entry.hasMesh)
      line += "mesh of " + Plural(entry.mesh.vertices, "vertex", "vertices") + " and " +
              Plural(entry.mesh.triangles, "triangle", "triangles");
    else
      line += "no mesh";
    if (!entry.texture.empty()) line += ", texture " + Quoted(entry.texture);
    std::fprintf(out, "%s\n", line.c_str());
    if (entry.hasLayer)
      std::fprintf(out, "    weights on %s, %s in all\n", Plural(entry.layerVertices, "vertex", "vertices").c_str(),
                   Plural(entry.influences, "influence", "influences").c_str());
    else
      std::fprintf(out, "    no skin weights\n");
    if (entry.hasSkeleton)
      std::fprintf(out, "    bind-pose skeleton of %s\n",
                   Plural(static_cast<long long>(entry.skeleton.size()), "joint", "joints").c_str());
  }
  if (options.skinned) {
    if (!doc.hasSkinned) {
      std::fprintf(out, "  skinned skeleton: nothing to make it from\n");
    } else if (!doc.skinned.created) {
      std::fprintf(out, "  skinned skeleton: not created\n");
    } else {
      std::string textures;
      for (const std::string& t : doc.skinned.textures) textures += (textures.empty() ? "" : ", ") + Quoted(t);
      std::fprintf(out, "  skinned skeleton: created, %s (textures %s), %s\n",
                   Plural(doc.skinned.skins, "skin", "skins").c_str(), textures.empty() ? "none" : textures.c_str(),
                   Plural(doc.skinned.correctiveShapes, "corrective shape", "corrective shapes").c_str());
    }
  }
}

// The tree of joint names, parents before children, walked without recursion so that a deep
// chain costs no stack.
void PrintSkeleton(FILE* out, const SkeletonReport& skeleton) {
  if (!skeleton.present) {
    std::fprintf(out, "skeleton: none\n");
    return;
  }
  const char* axis = UpAxisName(skeleton.upAxis);
  std::fprintf(out, "skeleton: %s%s, up axis %s\n", Plural(static_cast<long long>(skeleton.joints.size()), "joint", "joints").c_str(),
               skeleton.dof ? " (DOF)" : "", axis ? axis : "unknown");
  const int n = static_cast<int>(skeleton.joints.size());
  std::vector<unsigned char> shown(static_cast<size_t>(n), 0);
  std::vector<std::pair<int, int>> stack;  // joint, depth
  for (int root = n - 1; root >= 0; --root)
    if (skeleton.joints[static_cast<size_t>(root)].parent < 0) stack.emplace_back(root, 1);
  while (!stack.empty()) {
    const std::pair<int, int> top = stack.back();
    stack.pop_back();
    if (top.first < 0 || top.first >= n || shown[static_cast<size_t>(top.first)]) continue;
    shown[static_cast<size_t>(top.first)] = 1;
    const JointReport& joint = skeleton.joints[static_cast<size_t>(top.first)];
    const std::string name = joint.hasName ? joint.name : "(joint " + std::to_string(top.first) + ", no name)";
    std::fprintf(out, "%*s%s\n", 2 * top.second, "", name.c_str());
    for (size_t c = joint.children.size(); c-- > 0;) stack.emplace_back(joint.children[c], top.second + 1);
  }
}

}  // namespace

int RunInspect(const InspectOptions& options) {
  std::vector<DocumentReport> documents;
  SkeletonReport skeleton;
  bool allParsed = true;
  {
    ToolHost host;
    KEPMOColladaParser& parser = host.Parser();
    parser.SetGenerateTexCoords(options.noTexCoords ? 0 : 1);
    parser.SetCreateDOFSkeleton(options.dof ? 1 : 0);
    for (const std::string& file : options.files) {
      const std::string id = options.hasId ? options.id : file;
      documents.push_back(InspectDocument(host, options, file, id));
      if (documents.back().capture.result != 0) allParsed = false;
    }
    skeleton = InspectSkeleton(parser);
  }

  if (options.json) {
    JsonWriter json(stdout);
    json.BeginObject();
    json.Key("documents");
    json.BeginArray();
    for (const DocumentReport& doc : documents) WriteDocument(json, doc, options);
    json.EndArray();
    WriteSkeleton(json, skeleton);
    json.EndObject();
    json.Finish();
  } else {
    for (const DocumentReport& doc : documents) PrintDocument(stdout, doc, options);
    PrintSkeleton(stdout, skeleton);
  }
  std::fflush(stdout);
  return allParsed ? kExitOk : kExitFailed;
}

}  // namespace kepmo_tool
