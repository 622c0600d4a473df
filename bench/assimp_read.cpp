// bench_assimp_read FILE: Assimp's import of a document, as a reference: Importer::ReadFile
// with no post-processing steps. Prints what the scene holds.
#include <cstdio>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

// Imports the one file named on the command line and totals its mesh and animation sizes into one
// line on stdout; a wrong argument count exits with 2, a failed import with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_assimp_read FILE\n");
    return 2;
  }
  // Owns the scene that ReadFile returns, so it must outlive the last use of that pointer.
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(argv[1], 0);
  if (!scene) {
    std::fprintf(stderr, "bench_assimp_read: %s: %s\n", argv[1], importer.GetErrorString());
    return 1;
  }
  unsigned vertices = 0, faces = 0, bones = 0, channels = 0, keys = 0;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    vertices += scene->mMeshes[i]->mNumVertices;
    faces += scene->mMeshes[i]->mNumFaces;
    // Summed per mesh: a joint that skins two meshes counts twice.
    bones += scene->mMeshes[i]->mNumBones;
  }
  for (unsigned i = 0; i < scene->mNumAnimations; ++i) {
    channels += scene->mAnimations[i]->mNumChannels;
    // Counts position keys alone; rotation and scaling keys are separate arrays in each channel.
    for (unsigned c = 0; c < scene->mAnimations[i]->mNumChannels; ++c)
      keys += scene->mAnimations[i]->mChannels[c]->mNumPositionKeys;
  }
  std::printf("meshes=%u vertices=%u faces=%u bones=%u animations=%u channels=%u keys=%u\n",
              scene->mNumMeshes, vertices, faces, bones, scene->mNumAnimations, channels, keys);
  return 0;
}
