// inspect: imports the documents with one parser and gathers, after each Parse, what the host
// received; then prints it as JSON or as a summary for a person.
#include <algorithm>

#include "KEPMOToolPose.h"
#include "KEPMOToolReport.h"

namespace kepmo_tool {

namespace {

// The counts are filled in either case, the arrays only on request. The mesh numbers its vertices
// and triangles from 1 and the report's arrays start at 0, so vertex 2 has its position at
// elements 3 to 5.
void ReadMesh(KEPIPolyMesh& mesh, bool arrays, MeshReport& report) {
  report.vertices = mesh.GetNbVertices();
  report.triangles = mesh.GetNbTriangles();
  if (!arrays) return;
  const size_t n = static_cast<size_t>(report.vertices);
  report.positions.resize(3 * n);
  report.normals.resize(3 * n);
  // resize fills with zeros, so a vertex without a normal or a texture coordinate keeps zeros, and
  // only the flag tells these from a real zero value.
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
  // The vertex numbers are copied as the mesh gives them, counted from 1, unlike the corners of
  // ReadMeshCorners, which start at 0.
  report.faces.resize(3 * static_cast<size_t>(report.triangles));
  for (int t = 1; t <= report.triangles; ++t)
    std::copy(mesh.GetTriangle(t), mesh.GetTriangle(t) + 3, &report.faces[3 * static_cast<size_t>(t - 1)]);
}

// Flattens the lists into one array with offsets: position p owns mappingVertices from
// mappingStarts[p] up to, but not including, mappingStarts[p + 1]. Lists {1, 2}, {} and {3} give
// vertices 1, 2, 3 and starts 0, 2, 2, 3. There is always one more start than there are positions,
// even when there are none.
void ReadMapping(const KEPRawCollint* mapping, int meshVertices, SkinEntryReport& entry) {
  const size_t positions = MappingPositions(mapping, meshVertices);
  entry.mappingVertices.reserve(static_cast<size_t>(std::max(meshVertices, 0)));
  entry.mappingStarts.push_back(0);
  for (size_t p = 0; p < positions; ++p) {
    const KEPRawCollint& list = mapping[p];
    for (int r = 1; r <= list.Size(); ++r) entry.mappingVertices.push_back(list[r]);
    entry.mappingStarts.push_back(entry.mappingVertices.size());
  }
}

// Each call names a vertex and a range in the layer's joint and weight arrays, which run in
// parallel. The total of influences is counted even when the weights themselves are not wanted.
void ReadLayer(const KEPPolySurfaceVertexSkinLayer& layer, bool weights, SkinEntryReport& entry) {
  entry.layerVertices = layer.GetNbVertices();
  const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls = layer.GetCalls();
  const std::vector<short>& joints = layer.GetJoints();
  const std::vector<float>& values = layer.GetWeights();
  if (weights) {
    entry.weights.reserve(calls.size());
    entry.influenceList.reserve(std::min(joints.size(), values.size()));
  }
  for (const KEPPolySurfaceVertexSkinLayer::Call& call : calls) {
    // This adds the count the call declares, whereas w.count below holds the pairs really found in
    // the arrays.
    entry.influences += call.count;
    if (!weights) continue;
    WeightCall w;
    w.vertex = call.vertex;
    w.first = entry.influenceList.size();
    for (int k = 0; k < call.count; ++k) {
      const size_t i = call.first + static_cast<size_t>(k);
      // An index past the end of either array is skipped. A call with first 4 and count 3 over
      // arrays of 6 elements yields the pairs at 4 and 5, so w.count is 2 while influences grows
      // by 3.
      if (i < joints.size() && i < values.size()) entry.influenceList.emplace_back(joints[i], values[i]);
    }
    w.count = entry.influenceList.size() - w.first;
    entry.weights.push_back(w);
  }
}

// A missing joint still gets an entry, made from a default transformation and marked as not
// present, so that element j of both arrays remains joint j.
void ReadSkeleton(KEPMOSkeleton& skeleton, SkinEntryReport& entry) {
  for (int j = 0; j < skeleton.GetNbJoints(); ++j) {
    KEPMOSkeletonJoint* joint = skeleton.GetJointByIndex(j);
    KEPCDSTransformation t;
    if (joint) joint->GetMOSkeletonJointImpl()->GetPlacement(t);
    entry.skeleton.push_back(Compose(t));
    entry.skeletonJointPresent.push_back(joint ? 1 : 0);
  }
}

// Entries without a mesh are reported too, so an index in doc.skins is the container's own index.
// ReadSkinCorners, in contrast, leaves such entries out.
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
      // The mapping does not know its own length and is measured by the mesh's vertex count.
      // Without a mesh the count is 0 and none of its lists is read.
      if (options.mesh) ReadMapping(mapping, mesh ? mesh->GetNbVertices() : 0, entry);
    }
    if (const KEPPolySurfaceVertexSkinLayer* layer = skin.GetSkinLayer(i)) {
      entry.hasLayer = true;
      ReadLayer(*layer, options.weights, entry);
    }
    // Both the array of skeletons and each of its elements can be null.
    if (skeletons && skeletons[i]) {
      entry.hasSkeleton = true;
      ReadSkeleton(*skeletons[i], entry);
    }
    doc.skins.push_back(std::move(entry));
  }
}

void MakeSkinned(KEPMOColladaParser& parser, KEPMOFactory& factory, const KEPUnicodeString& key,
                 DocumentReport& doc) {
  // Set before the attempt, so the report can tell a skinned skeleton that was asked for and not
  // created from one that nobody asked for.
  doc.hasSkinned = true;
  KEPMOSkinnedSkeletonDescription* description = nullptr;
  // The container keeps its own reference on each body after the hand-over, and the skinned
  // description takes references of its own, so the skinned skeleton is all the tool releases.
  KEPMOSkinnedSkeleton* skinned = parser.CreateSkinnedSkeleton(key, &description);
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
  // The description read above lives no longer than the skinned skeleton, so everything the report
  // needs is copied out before this release.
  factory.Release(skinned);
}

// A motion's frame count, joints and (with --frames) every placement, frame-major.
void ReadMotion(KEPMOBasicMotion& motion, bool frames, int& frameCount, int& joints, std::vector<Matrix>& placements) {
  frameCount = motion.GetNbFrames();
  const KEPMOSkeletonDescription* description = motion.GetSkeletonDescription();
  joints = description ? description->GetNbJoints() : 0;
  // The frame and joint counts are filled in by now, so they are reported even when the placements
  // are not wanted.
  if (!frames) return;
  // Joint j of frame f lands at element f * joints + j: with 20 joints, joint 5 of frame 3 is
  // element 65.
  placements.reserve(static_cast<size_t>(frameCount) * static_cast<size_t>(joints));
  for (int f = 0; f < frameCount; ++f)
    for (int j = 0; j < joints; ++j) {
      // A new transformation for every joint keeps one joint's values from leaking into the next.
      // One matrix is added per joint whatever GetPlacement answers, which the f * joints + j
      // indexing depends on.
      KEPCDSTransformation t;
      motion.GetPlacement(f, j, t);
      placements.push_back(Compose(t));
    }
}

// The clips keep the parser's order, so a position in doc.clips is the index the parser's clip
// calls take. A clip without a motion is listed with hasMotion unset.
void ReadClips(KEPMOColladaParser& parser, const KEPUnicodeString& key, bool frames, DocumentReport& doc) {
  for (int i = 0; i < parser.GetNbClips(key); ++i) {
    ClipReport clip;
    clip.id = parser.GetClipId(key, i).Std();
    clip.name = parser.GetClipName(key, i).Std();
    parser.GetClipTimeSpan(key, i, clip.start, clip.end);
    clip.frameRate = parser.GetClipFrameRate(key, i);
    if (KEPMOBasicMotion* motion = parser.GetClipMotion(key, i)) {
      clip.hasMotion = true;
      ReadMotion(*motion, frames, clip.frames, clip.motionJoints, clip.placements);
    }
    doc.clips.push_back(std::move(clip));
  }
}

}  // namespace

// The container does not record how many COLLADA positions a mapping has. Its lists together
// name every mesh vertex exactly once (one vertex per triangle corner, each made from one
// position), so the walk stops once they have named all of them: the report lists the mapping
// up to the last position that made a vertex, and positions after it, which made none, are
// not shown.
size_t MappingPositions(const KEPRawCollint* mapping, int meshVertices) {
  // For 5 vertices, lists of 2, 0 and 3 entries give 3 positions. The running total is the loop's
  // only bound, so meshVertices must be the count of the mesh this mapping was made for. A count
  // of 0 or less returns 0 without touching the mapping, which may then be null.
  long long listed = 0;
  size_t p = 0;
  for (; listed < meshVertices; ++p) listed += mapping[p].Size();
  return p;
}

// Looks up by id everything the parser holds for one document and copies it into the report, so
// the report stays valid after the parser is gone. It has to follow the Parse of that id, whose
// captured output is moved in.
DocumentReport GatherDocument(KEPMOColladaParser& parser, KEPMOFactory& factory, const InspectOptions& options,
                              const std::string& file, const std::string& id, ParseCapture capture) {
  DocumentReport doc;
  doc.file = file;
  doc.id = id;
  doc.extended = parser.GetExtendedImport() != 0;
  doc.capture = std::move(capture);
  const KEPUnicodeString key(id.data(), id.size());
  doc.frameRate = parser.GetFrameRate(key);
  KEPUnicodeString unitName;
  doc.unit.recorded = parser.GetUnit(key, doc.unit.meter, unitName);
  doc.unit.name = unitName.Std();

  if (KEPMOBasicMotion* motion = parser.GetMotionFromFileId(key)) {
    doc.hasMotion = true;
    ReadMotion(*motion, options.frames, doc.frames, doc.motionJoints, doc.placements);
  }
  ReadClips(parser, key, options.frames, doc);

  // A document without a skin container leaves hasSkinned unset, even when the skinned skeleton
  // was asked for.
  if (KEPMOColladaParserSkin* skin = parser.GetSkinFromFileId(key)) {
    ReadSkins(*skin, options, doc);
    if (options.skinned) MakeSkinned(parser, factory, key, doc);
  }
  return doc;
}

// The parser has one skeleton description, not one per document, so this is called once, after the
// last Parse. A null joint is still added, with default values, to keep report.joints[j] in step
// with joint j.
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
      // Parents and children are recorded as joint indices instead of pointers, because the report
      // outlives the description.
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

namespace {

DocumentReport InspectDocument(ToolHost& host, const InspectOptions& options, const std::string& file,
                               const std::string& id) {
  KEPMOColladaParser& parser = host.Parser();
  // The arguments are evaluated before the call, so the document is parsed before GatherDocument
  // asks the parser for its results.
  return GatherDocument(parser, host.factory, options, file, id, ParseCaptured(parser, file, id));
}

}  // namespace

// Every file is tried: one that fails is still reported and does not stop the others, but a single
// failure makes the exit code kExitFailed.
int RunInspect(const InspectOptions& options) {
  std::vector<DocumentReport> documents;
  SkeletonReport skeleton;
  bool allParsed = true;
  {
    // The host ends with this block, so its warning about objects left behind comes before the
    // report is printed. Documents and skeleton are declared outside and hold copies, which is why
    // they can still be printed.
    ToolHost host;
    KEPMOColladaParser& parser = host.Parser();
    ApplyImportOptions(options.import, parser);
    for (const std::string& file : options.files) {
      // Without an id of its own, a file is known to the parser by its path as given. An id that
      // was given is used for every file in the list.
      const std::string id = options.hasId ? options.id : file;
      documents.push_back(InspectDocument(host, options, file, id));
      if (documents.back().capture.result != 0) allParsed = false;
    }
    skeleton = InspectSkeleton(parser);
  }

  if (options.json)
    WriteJsonReport(stdout, documents, skeleton, options);
  else
    PrintSummary(stdout, documents, skeleton, options);
  std::fflush(stdout);
  return allParsed ? kExitOk : kExitFailed;
}

}  // namespace kepmo_tool
