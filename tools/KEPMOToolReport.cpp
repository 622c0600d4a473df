// inspect's report printed: the JSON report and the readable summary.
#include "KEPMOToolReport.h"

namespace kepmo_tool {

namespace {

// ---- JSON report ----------------------------------------------------------------------------

void WriteStrings(JsonWriter& json, const std::vector<std::string>& lines) {
  // Writes only the array value, so the caller must have written its key first, as WriteDocument
  // does for "errors" and "console". An empty vector still gives an empty array rather than null.
  json.BeginArray();
  for (const std::string& line : lines) json.String(line);
  json.EndArray();
}

// Writes the "mesh" key together with its one value, so it must be called while the skin's object
// is open. The value is null without a mesh, otherwise an object that holds the two counts; the
// per-vertex and per-triangle arrays join it only when options.mesh is set.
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
      // Positions lie flat, three numbers to a vertex, so vertex 2 takes elements 6, 7 and 8.
      for (int k = 0; k < 3; ++k) json.Number(mesh.positions[static_cast<size_t>(3 * v + k)]);
      json.EndArray();
    }
    json.EndArray();
    json.Key("normals");
    json.BeginArray();
    for (int v = 0; v < mesh.vertices; ++v) {
      // A vertex without a normal gets null instead of being skipped, which keeps entry v of this
      // array about the same vertex as entry v of "positions". The texture coordinates follow the
      // same rule.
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
      // The stride is two here, not three: vertex 2 takes elements 4 and 5.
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

// Builds one element of the "skins" array. "mesh", "layer" and "skeleton" are written for each
// skin, with null for a part it lacks, while "vertex_mapping" appears only when options.mesh is
// set.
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
      // mappingStarts is a table of offsets into mappingVertices, where group p runs from its own
      // start up to the next one. Starts of 0, 2, 2, 5 give three groups: elements 0 and 1, an
      // empty group, then elements 2 to 4. Testing p + 1 < size() also copes with an empty table,
      // where size() - 1 would wrap around to a huge unsigned value.
      for (size_t p = 0; p + 1 < entry.mappingStarts.size(); ++p) {
        json.BeginArray(true);
        for (size_t i = entry.mappingStarts[p]; i < entry.mappingStarts[p + 1]; ++i)
          json.Integer(entry.mappingVertices[i]);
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
      // Each call owns a slice of the shared influenceList, given by first and count: first 4 and
      // count 2 select elements 4 and 5. The output nests them as the vertex number followed by a
      // list of integer and weight pairs, in the order they were stored.
      for (const WeightCall& call : entry.weights) {
        json.BeginArray(true);
        json.Integer(call.vertex);
        json.BeginArray();
        for (size_t i = call.first; i < call.first + call.count; ++i) {
          const std::pair<int, float>& influence = entry.influenceList[i];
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
      // skeletonJointPresent runs parallel to skeleton. A joint without a matrix is written as
      // null so that the position in the array remains the joint's index.
      if (entry.skeletonJointPresent[j])
        json.Matrix16(entry.skeleton[j]);
      else
        json.Null();
    }
    json.EndArray();
  }
  json.EndObject();
}

// Writes one element of "documents", including for a document that failed to parse. A reader must
// tell null from a missing key: "motion" is null when there is none, whereas "xml_error", "clips"
// and "skinned" are left out altogether when their condition does not hold.
void WriteDocument(JsonWriter& json, const DocumentReport& doc, const InspectOptions& options) {
  json.BeginObject();
  json.Key("file");
  json.String(doc.file);
  json.Key("id");
  json.String(doc.id);
  json.Key("extended");
  json.Bool(doc.extended);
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
  json.Key("unit");
  json.BeginObject(true);
  json.Key("meter");
  json.Number(doc.unit.meter);
  json.Key("name");
  json.String(doc.unit.name);
  json.Key("recorded");
  json.Bool(doc.unit.recorded);
  json.EndObject();
  json.Key("frame_rate");
  // -1 stands for a rate that was not recorded. It has an exact float value, so the equality test
  // is reliable. PrintDocument tests for the same value, and the two must change together.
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
      // Matrices are stored frame by frame, one per joint, so with 20 joints the matrix of joint 3
      // in frame 2 is element 2 * 20 + 3 = 43. Both factors are widened before the multiplication
      // so that the product is not computed in int.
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

  // The clips, for a document the extended import read (the default import reads none).
  if (doc.extended) {
    json.Key("clips");
    json.BeginArray();
    for (const ClipReport& clip : doc.clips) {
      json.BeginObject();
      json.Key("id");
      json.String(clip.id);
      json.Key("name");
      json.String(clip.name);
      json.Key("start");
      json.Number(clip.start);
      json.Key("end");
      json.Number(clip.end);
      json.Key("frame_rate");
      json.Number(clip.frameRate);
      json.Key("frames");
      json.Integer(clip.frames);
      if (options.frames) {
        json.Key("placements");
        json.BeginArray();
        // A clip brings its own frame and joint counts, and its stride must come from
        // clip.motionJoints, not from the document's.
        for (int f = 0; f < clip.frames; ++f) {
          json.BeginArray();
          for (int j = 0; j < clip.motionJoints; ++j)
            json.Matrix16(clip.placements[static_cast<size_t>(f) * static_cast<size_t>(clip.motionJoints) +
                                          static_cast<size_t>(j)]);
          json.EndArray();
        }
        json.EndArray();
      }
      json.EndObject();
    }
    json.EndArray();
  }

  json.Key("skins");
  json.BeginArray();
  for (const SkinEntryReport& entry : doc.skins) WriteSkin(json, entry, options);
  json.EndArray();

  if (options.skinned) {
    json.Key("skinned");
    // Null means there was no skinned result to report at all; a result whose creation did not
    // succeed is still an object, with "created" false.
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

// Writes the "skeleton" key and its value into the root object that WriteJsonReport holds open.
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
  // Joints go out in index order, which lets the numbers in "parent" and "children" be used
  // directly as positions in this array.
  for (size_t j = 0; j < skeleton.joints.size(); ++j) {
    const JointReport& joint = skeleton.joints[j];
    json.BeginObject(true);
    json.Key("index");
    json.Integer(static_cast<long long>(j));
    json.Key("name");
    // A joint with no name gives null, which stays distinct from a joint whose name is an empty
    // string.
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
  // Only exactly 1 takes the singular, so zero reads as "0 frames".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Quoted(const std::string& text) { return JsonWriter::Escape(text); }

// Prints the status line first and then the same sections whether or not the parse succeeded, so a
// failed document still shows its unit, motion and skins as far as the report holds them.
void PrintDocument(FILE* out, const DocumentReport& doc, const InspectOptions& options) {
  std::string title = doc.file;
  if (doc.id != doc.file) title += " (file identifier " + Quoted(doc.id) + ")";
  // Zero is the only successful result. A failure with an XML error shows that message; any other
  // failure shows a hint drawn from the failure lines, and the comma is printed only when there is
  // a hint.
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
  if (doc.extended) std::fprintf(out, "  read by the extended import\n");
  // The meter value of the unit, and its name when the document gives one; the import never
  // rescales, so positions are in this unit.
  if (!doc.unit.recorded)
    std::fprintf(out, "  unit: none recorded (1 m, COLLADA's default)\n");
  else if (doc.unit.name.empty())
    std::fprintf(out, "  unit: %.9g m\n", doc.unit.meter);
  else
    std::fprintf(out, "  unit: %s, %.9g m\n", Quoted(doc.unit.name).c_str(), doc.unit.meter);
  if (doc.frameRate == -1.0f)
    std::fprintf(out, "  frame rate: none recorded\n");
  else
    std::fprintf(out, "  frame rate: %.9g fps\n", static_cast<double>(doc.frameRate));
  if (doc.hasMotion)
    std::fprintf(out, "  motion: %s\n", Plural(doc.frames, "frame", "frames").c_str());
  else
    std::fprintf(out, "  motion: none\n");
  // Printed only for the extended import, since the absence of clips says nothing about a document
  // whose clips were not read.
  if (doc.extended && doc.clips.empty()) std::fprintf(out, "  clips: none\n");
  for (const ClipReport& clip : doc.clips) {
    std::string line = "  clip " + Quoted(clip.id);
    if (!clip.name.empty() && clip.name != clip.id) line += " (name " + Quoted(clip.name) + ")";
    // The buffer serves twice: its first text must be appended to line before the second snprintf
    // overwrites it. A %.9g number takes at most 16 characters, so both texts fit easily.
    char span[128];
    std::snprintf(span, sizeof span, ": %.9g s to %.9g s, ", clip.start, clip.end);
    line += span + Plural(clip.frames, "frame", "frames");
    std::snprintf(span, sizeof span, " at %.9g fps", static_cast<double>(clip.frameRate));
    std::fprintf(out, "%s%s\n", line.c_str(), span);
  }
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
  // Marks joints already printed, so a joint reached twice, or a loop among the children, gives
  // one row and the walk still ends.
  std::vector<unsigned char> shown(static_cast<size_t>(n), 0);
  std::vector<std::pair<int, int>> stack;  // joint, depth
  // Roots are pushed from last to first because the stack reverses them: with roots 0 and 5, joint
  // 0 is popped first and its whole subtree is printed before joint 5.
  for (int root = n - 1; root >= 0; --root)
    if (skeleton.joints[static_cast<size_t>(root)].parent < 0) stack.emplace_back(root, 1);
  while (!stack.empty()) {
    const std::pair<int, int> top = stack.back();
    stack.pop_back();
    // The range test must come before the lookup in shown, as child indices are taken from the
    // report unchecked.
    if (top.first < 0 || top.first >= n || shown[static_cast<size_t>(top.first)]) continue;
    shown[static_cast<size_t>(top.first)] = 1;
    const JointReport& joint = skeleton.joints[static_cast<size_t>(top.first)];
    const std::string name = joint.hasName ? joint.name : "(joint " + std::to_string(top.first) + ", no name)";
    // The empty string padded to a width of twice the depth makes the indent: two spaces for a
    // root, six at depth 3.
    std::fprintf(out, "%*s%s\n", 2 * top.second, "", name.c_str());
    // Pushed in reverse so that children print in their listed order: for 4 and 7, 7 goes on first
    // and 4 comes off first. Comparing before decrementing lets the unsigned counter handle an
    // empty list.
    for (size_t c = joint.children.size(); c-- > 0;) stack.emplace_back(joint.children[c], top.second + 1);
  }
}

}  // namespace

// Returns null for a value outside 0 to 2, and callers must check for it: the JSON report then
// writes null and the summary prints "unknown".
const char* UpAxisName(int axis) {
  switch (axis) {
    case 0: return "X_UP";
    case 1: return "Y_UP";
    case 2: return "Z_UP";
    default: return nullptr;
  }
}

// Writes a single root object, with the documents in the order given and then the one skeleton
// they share. The nesting calls must stay balanced through all the helpers, and Finish comes only
// after the root is closed.
void WriteJsonReport(FILE* out, const std::vector<DocumentReport>& documents, const SkeletonReport& skeleton,
                     const InspectOptions& options) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("documents");
  json.BeginArray();
  for (const DocumentReport& doc : documents) WriteDocument(json, doc, options);
  json.EndArray();
  WriteSkeleton(json, skeleton);
  json.EndObject();
  json.Finish();
}

// Of the options, only skinned affects this output; mesh, weights and frames add detail to the
// JSON report alone.
void PrintSummary(FILE* out, const std::vector<DocumentReport>& documents, const SkeletonReport& skeleton,
                  const InspectOptions& options) {
  for (const DocumentReport& doc : documents) PrintDocument(out, doc, options);
  PrintSkeleton(out, skeleton);
}

}  // namespace kepmo_tool
