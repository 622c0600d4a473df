// A host of the KEPMO COLLADA module, from start to end. Copy it as the start of your own.
//
//   kepmo-example-host [FIRST.dae [SECOND.dae [OUT.dae]]]
//
// It makes the host services (a memory allocator and a motion factory), a parser with its
// options and an event handler, and parses two documents through that one parser: the first
// document with a joint hierarchy gives the skeleton, and the second is read against it. Then
// it walks the skeleton, plays the first document's motion frame by frame, reads the skins,
// makes a skinned skeleton, writes the motion back out as COLLADA (and reads that back), and
// releases everything. Whatever a document did not yield is reported as missing; the run goes
// on with the rest.
//
// Exit status: 0 when the run left nothing behind (no storage, motion object or mesh object
// still alive, nothing released twice), 1 otherwise, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "KEPMOColladaParser.h"
#include "KEPMOColladaWriter.h"

#ifndef KEPMO_EXAMPLE_DOCUMENTS
#define KEPMO_EXAMPLE_DOCUMENTS "."
#endif

namespace {

// The parser calls this once, when it has built the skeleton description from a document.
// The description stays the parser's: keep the pointer, do not release it.
class SkeletonEvents : public KEPMOColladaParserEventHandler {
 public:
  int SkeletonDescriptionCreated(KEPMOSkeletonDescription* description) override {
    std::printf("  event: skeleton description created (%d joints)\n", description->GetNbJoints());
    return 0;
  }
};

// The file identifier is the host's own key for a document's results; here the file name
// without directory and extension ("walk" for examples/walk.dae).
std::string FileIdOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

const char* JointName(const KEPMOSkeletonJointDescription* joint) {
  if (!joint) return "(no joint)";
  const KEPUnicodeString* name = joint->GetName();
  return name ? name->ConvertToChar() : "(unnamed)";
}

void PrintJointTree(const KEPMOSkeletonJointDescription* joint, int depth) {
  KEPCDSTransformation rest;
  joint->GetMOSkeletonJointDescriptionImpl()->GetPlacement(rest);
  const KEPCDS3Vector& offset = rest.GetVector();
  std::printf("  %*s%s (joint %d), rest offset from parent (%g, %g, %g)\n", 2 * depth, "",
              JointName(joint), joint->GetIndex(), offset.X(), offset.Y(), offset.Z());
  for (int i = 0; i < joint->GetNbChildren(); ++i)
    if (const KEPMOSkeletonJointDescription* child = joint->GetChild(i)) PrintJointTree(child, depth + 1);
}

KEPCDS3Vector WorldPosition(KEPMOSkeleton& skeleton, int jointIndex) {
  KEPCDSTransformation world;
  if (KEPMOSkeletonJoint* joint = skeleton.GetJointByIndex(jointIndex))
    joint->GetMOSkeletonJointImpl()->GetAbsoluteTransformation(world);
  return world.GetVector();
}

// Frame rate of a document, or `fallback` when the document recorded none (-1).
float FrameRateOr(KEPMOColladaParser& parser, const KEPUnicodeString& fileId, float fallback) {
  const float fps = parser.GetFrameRate(fileId);
  return fps > 0.0f ? fps : fallback;
}

void PlayMotion(KEPMOFactory& factory, KEPMOBasicMotion& motion, float fps) {
  // A skeleton of the motion's description to pose: it starts in the rest posture and takes
  // the posture of the current frame with ApplyToSkeleton.
  KEPMOSkeleton* skeleton = factory.CreateSkeleton(motion.GetSkeletonDescription(), nullptr);
  if (!skeleton) {
    std::printf("  no skeleton to play the motion on\n");
    return;
  }
  const KEPMOSkeletonDescription* description = motion.GetSkeletonDescription();
  const int last = skeleton->GetNbJoints() - 1;
  const char* lastName = JointName(description->GetJoint(last));
  motion.SetCurrentFrame(0);
  for (int frame = 0; frame < motion.GetNbFrames(); ++frame) {
    if (frame > 0 && !motion.Advance(1)) break;
    motion.ApplyToSkeleton(skeleton);
    const KEPCDS3Vector root = WorldPosition(*skeleton, 0);
    const KEPCDS3Vector end = WorldPosition(*skeleton, last);
    std::printf("  frame %d at %.3f s: %s at (%g, %g, %g), %s at (%g, %g, %g)\n", frame,
                static_cast<double>(static_cast<float>(frame) / fps), JointName(description->GetRootJoint()),
                root.X(), root.Y(), root.Z(),
                lastName, end.X(), end.Y(), end.Z());
  }
  factory.Release(skeleton);
}

void PrintSkins(KEPMOColladaParser& parser) {
  std::printf("skins: %d document(s) with skin containers\n", parser.GetNbSkins());
  KEPUnicodeString fileId;
  for (int d = 0; KEPMOColladaParserSkin* skin = parser.GetSkin(d, fileId); ++d) {
    for (int i = 0; i < skin->GetNbSkins(); ++i) {
      std::printf("  %s / %s, texture \"%s\"\n", fileId.ConvertToChar(),
                  skin->GetSkinId(i).ConvertToChar(), skin->GetTexture(i).ConvertToChar());
      // The body's faces lie on meshes; GetMesh(i, 0) only looks, the container keeps it.
      if (KEPPolyBody* body = skin->GetMesh(i, 0)) {
        const KEPRawCollPV& faces = body->GetFaces();
        for (int f = 1; f <= faces.Size(); ++f) {
          KEPPolyFace* face = static_cast<KEPPolyFace*>(faces[f]);
          KEPIPolyMesh* mesh = face && face->GetSurface() ? face->GetSurface()->AsMesh() : nullptr;
          if (mesh)
            std::printf("    mesh: %d vertices, %d triangles\n", mesh->GetNbVertices(),
                        mesh->GetNbTriangles());
        }
      } else {
        std::printf("    mesh: none\n");
      }
      // The vertex mapping holds one list per position of the document (an array, element 0
      // for the first position) of the mesh vertices made from that position.
      if (KEPRawCollint* mapping = skin->GetVertexMapping(i)) {
        std::printf("    vertex mapping: the document's first position became mesh vertices");
        for (int k = 1; k <= mapping[0].Size(); ++k) std::printf(" %d", mapping[0][k]);
        std::printf("\n");
      }
      if (KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(i)) {
        std::printf("    skin layer: weights on %d vertices\n", layer->GetNbVertices());
        if (!layer->GetCalls().empty()) {
          const KEPPolySurfaceVertexSkinLayer::Call& call = layer->GetCalls().front();
          std::printf("      vertex %d:", call.vertex);
          for (int k = 0; k < call.count; ++k)
            std::printf(" joint %d x %g", layer->GetJoints()[call.first + k],
                        layer->GetWeights()[call.first + k]);
          std::printf("\n");
        }
      } else {
        std::printf("    skin layer: none\n");
      }
      std::printf("    bind-pose skeleton: %s\n", skin->GetSkeletons() && skin->GetSkeletons()[i] ? "yes" : "none");
    }
  }
}

void MakeSkinnedSkeleton(KEPMOFactory& factory, KEPMOColladaParser& parser) {
  KEPUnicodeString fileId;
  if (!parser.GetSkin(0, fileId)) {
    std::printf("skinned skeleton: no skin container to make one from\n");
    return;
  }
  // The description handed back carries no hold of ours: it lives as long as the skinned
  // skeleton does. The meshes are handed over to it; the container still gives up its own
  // references when the parser goes, so the host releases no body itself.
  KEPMOSkinnedSkeletonDescription* used = nullptr;
  KEPMOSkinnedSkeleton* skinned = parser.CreateSkinnedSkeleton(fileId, &used);
  if (!skinned) {
    std::printf("skinned skeleton of %s: none made\n", fileId.ConvertToChar());
    return;
  }
  const KEPMOSkinnedSkeletonDescription* description = skinned->GetDescription();
  std::printf("skinned skeleton of %s: %d skin(s), %zu corrective shape(s)\n", fileId.ConvertToChar(),
              description->GetNbSkins(), description->GetCorrectiveShapes().size());
  for (int i = 0; i < description->GetNbSkins(); ++i)
    std::printf("  skin %d: texture \"%s\", %s\n", i, description->GetTexture(i).c_str(),
                description->GetMesh(i) ? "with its mesh" : "no mesh");
  factory.Release(skinned);
}

// Writes the motion from its first frame, with the document's skins (its meshes, weights, bind
// poses and textures; null writes the motion alone), and reads the document back with a parser
// of its own.
void WriteMotion(KEPMOFactory& factory, KEPMemAllocator& allocator, KEPMOBasicMotion& motion,
                 KEPMOColladaParserSkin* skins, float fps, const std::string& sceneName,
                 const std::string& path) {
  KEPMOColladaWriter* writer = new (allocator) KEPMOColladaWriter(factory, allocator);
  writer->SetSkins(skins);  // the container stays the parser's; it must outlive Write
  motion.SetCurrentFrame(0);
  const unsigned char written = writer->Write(path.c_str(), motion, motion.GetNbFrames(), fps,
                                            sceneName.c_str());
  const KEPMOColladaWriter::CharacterCounts counts = writer->GetCharacterCounts();
  KEPMOColladaWriter::RemoveInstance(allocator, writer);
  std::printf("writer: %s %d frame(s) at %g fps and %d skin(s) of %lld triangle(s) to %s\n",
              written ? "wrote" : "could not write", motion.GetNbFrames(), fps, counts.geometries,
              counts.triangles, path.c_str());
  if (!written) return;

  KEPMOColladaParser* reader = new (allocator) KEPMOColladaParser(factory, allocator);
  reader->SetErrorOutputStream(stderr);
  const KEPUnicodeString id("written");
  const long result = reader->Parse(KEPUnicodeString(path.c_str()), id);
  const KEPMOBasicMotion* back = reader->GetMotionFromFileId(id);
  KEPMOColladaParserSkin* backSkins = reader->GetSkinFromFileId(id);
  std::printf("  read back: %s, %d frame(s), %d skin(s)\n", result == 0 ? "parsed" : "failed",
              back ? back->GetNbFrames() : 0, backSkins ? backSkins->GetNbSkins() : 0);
  KEPMOColladaParser::RemoveInstance(allocator, reader);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 || (argc > 1 && std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "usage: %s [FIRST.dae [SECOND.dae [OUT.dae]]]\n", argv[0]);
    return 2;
  }
  const std::string documents[2] = {
      argc > 1 ? argv[1] : KEPMO_EXAMPLE_DOCUMENTS "/character.dae",
      argc > 2 ? argv[2] : KEPMO_EXAMPLE_DOCUMENTS "/character_sway.dae"};
  const std::string output = argc > 3 ? argv[3] : "kepmo-example-host-out.dae";

  // The mesh library counts its objects process-wide; the run is judged on what it adds.
  const long meshObjectsAtStart = KEPPolyRefCounted::GetLiveCount();
  const long meshBadReleasesAtStart = KEPPolyRefCounted::GetBadReleases();

  // The host services. The factory makes every motion object; the parser, the skin containers
  // and the writer live in storage from the allocator.
  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  SkeletonEvents events;

  KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
  parser->SetErrorOutputStream(stderr);  // failure messages and failure points, innermost first
  parser->SetEventHandler(&events);
  parser->SetGenerateTexCoords(1);  // one mesh vertex per triangle corner, with its texture coordinate
  // Records the parser copies and hands, in order, to every skinned skeleton it makes; what the
  // two fields mean is the host's business.
  KEPMOColladaParserCorrectiveShape shapes[1] = {{1, 0}};
  parser->SetCorrectiveShapes(1, shapes);

  std::string fileIds[2];
  for (int d = 0; d < 2; ++d) {
    fileIds[d] = FileIdOf(documents[d]);
    // A second document under the same identifier would replace the first one's results.
    if (d == 1 && fileIds[1] == fileIds[0]) fileIds[1] += "-2";
    std::printf("parse %s as \"%s\"\n", documents[d].c_str(), fileIds[d].c_str());
    std::fflush(stdout);  // so that the failure output of this document follows this line
    const long result = parser->Parse(KEPUnicodeString(documents[d].c_str()),
                                      KEPUnicodeString(fileIds[d].c_str()));
    std::printf("  %s: %s\n", fileIds[d].c_str(), result == 0 ? "parsed" : "failed (see the error output)");
  }

  const KEPMOSkeletonDescription* description = parser->GetSkeletonDescription();
  if (description) {
    std::printf("skeleton: %d joints, up axis %d\n", description->GetNbJoints(), description->GetUpAxis());
    PrintJointTree(description->GetRootJoint(), 0);
  } else {
    std::printf("skeleton: none\n");
  }

  const KEPUnicodeString firstId(fileIds[0].c_str());
  KEPMOBasicMotion* motion = parser->GetMotionFromFileId(firstId);
  const float fps = FrameRateOr(*parser, firstId, 30.0f);
  if (motion) {
    std::printf("motion of %s: %d frame(s) at %g fps\n", fileIds[0].c_str(), motion->GetNbFrames(), fps);
    PlayMotion(factory, *motion, fps);
  } else {
    std::printf("motion of %s: none\n", fileIds[0].c_str());
  }

  PrintSkins(*parser);
  MakeSkinnedSkeleton(factory, *parser);
  if (motion) WriteMotion(factory, allocator, *motion, parser->GetSkinFromFileId(firstId), fps, fileIds[0], output);

  // Destroying the parser releases everything it holds: description, motions, skin containers.
  KEPMOColladaParser::RemoveInstance(allocator, parser);

  const size_t blocks = allocator.GetLiveBlocks();
  const int objects = factory.GetLiveObjects();
  const long meshObjects = KEPPolyRefCounted::GetLiveCount() - meshObjectsAtStart;
  const size_t badFrees = allocator.GetBadFrees();
  const int badReleases = factory.GetBadReleases();
  const long badMeshReleases = KEPPolyRefCounted::GetBadReleases() - meshBadReleasesAtStart;
  if (blocks == 0 && objects == 0 && meshObjects == 0 && badFrees == 0 && badReleases == 0 &&
      badMeshReleases == 0) {
    std::printf("released everything: nothing left behind\n");
    return 0;
  }
  std::printf("left behind: %zu storage block(s), %d motion object(s), %ld mesh object(s); "
              "released twice: %zu block(s), %d motion object(s), %ld mesh object(s)\n",
              blocks, objects, meshObjects, badFrees, badReleases, badMeshReleases);
  return 1;
}
