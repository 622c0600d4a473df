// bench_import FILE: our import of a document, as a host makes it: one KEPMOColladaParser on
// the project's host layer, Parse, a look at what the host received, and the parser's
// destruction (which releases everything it made). Prints counts only, so that no report
// formatting is measured.
//
//   bench_import [--extended] [--no-texcoords] [--threads N] [--max-resample N] FILE
//
// --extended reads the document with the extended import (SetExtendedImport(1));
// --max-resample sets its resample limit (SetResampleLimit; none unless given).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KEPMOColladaParser.h"
#include "KEPXMLLayer.h"

int main(int argc, char** argv) {
  bool texCoords = true;
  bool extended = false;
  unsigned long long resampleLimit = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-texcoords"))
      texCoords = false;
    else if (!std::strcmp(argv[i], "--extended"))
      extended = true;
    else if (!std::strcmp(argv[i], "--max-resample") && i + 1 < argc)
      resampleLimit = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      KEPMOXMLParserUtils::SetConversionThreads(std::atoi(argv[++i]));
    else if (!path && argv[i][0] != '-')
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (!path) {
    std::fprintf(stderr, "usage: bench_import [--extended] [--no-texcoords] [--threads N] [--max-resample N] FILE\n");
    return 2;
  }

  KEPMemAllocator allocator;
  KEPMOFactory factory(allocator);
  KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
  parser->SetErrorOutputStream(stderr);
  parser->SetGenerateTexCoords(texCoords ? 1 : 0);
  parser->SetExtendedImport(extended ? 1 : 0);
  parser->SetResampleLimit(resampleLimit);
  const KEPUnicodeString id(path);
  const long result = parser->Parse(KEPUnicodeString(path), id);

  int joints = 0, frames = 0, skins = 0, vertices = 0, triangles = 0;
  size_t weighted = 0;
  if (KEPMOSkeletonDescription* description = parser->GetSkeletonDescription())
    joints = description->GetNbJoints();
  if (KEPMOBasicMotion* motion = parser->GetMotionFromFileId(id)) frames = motion->GetNbFrames();
  if (KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(id)) {
    skins = skin->GetNbSkins();
    for (int i = 0; i < skins; ++i) {
      if (KEPPolyBody* body = skin->GetMesh(i, 0)) {
        const KEPRawCollPV& faces = body->GetFaces();
        for (int f = 1; f <= faces.Size(); ++f) {
          KEPIPolySurface* surface = static_cast<KEPPolyFace*>(faces[f])->GetSurface();
          if (KEPIPolyMesh* mesh = surface ? surface->AsMesh() : nullptr) {
            vertices += mesh->GetNbVertices();
            triangles += mesh->GetNbTriangles();
          }
        }
      }
      if (KEPPolySurfaceVertexSkinLayer* layer = skin->GetSkinLayer(i))
        weighted += layer->GetCalls().size();
    }
  }
  KEPMOColladaParser::RemoveInstance(allocator, parser);
  std::printf("parse=%ld joints=%d frames=%d skins=%d vertices=%d triangles=%d weight_calls=%zu "
              "allocator_peak=%zu\n",
              result, joints, frames, skins, vertices, triangles, weighted,
              allocator.GetPeakBytes());
  return result == 0 ? 0 : 1;
}
