// inspect's report: what each document gave the host, gathered after its Parse while the
// parser still holds it, and the two ways of printing it.
#ifndef KEPMO_TOOL_REPORT_H
#define KEPMO_TOOL_REPORT_H

#include "KEPMOTool.h"

namespace kepmo_tool {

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

// One SetWeights call of a skin layer: its vertex (from 1) and its influences, those at
// [first, first + count) of the entry's `influenceList` (one list for all calls, so that a
// layer of many vertices is gathered without an allocation per vertex).
struct WeightCall {
  int vertex = 0;
  size_t first = 0;
  size_t count = 0;
};

struct SkinEntryReport {
  std::string id;
  std::string texture;
  bool hasMesh = false;
  MeshReport mesh;
  bool hasMapping = false;
  // Position p made the vertices mappingVertices[mappingStarts[p] .. mappingStarts[p + 1])
  // (numbers from 1); mappingStarts has one entry more than the positions listed.
  std::vector<size_t> mappingStarts;
  std::vector<int> mappingVertices;
  bool hasLayer = false;
  int layerVertices = 0;
  long long influences = 0;
  std::vector<WeightCall> weights;
  std::vector<std::pair<int, float>> influenceList;  // (joint, weight) of every call, in order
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

// The length unit a document records (GetUnit); COLLADA's default, the meter, when it records
// none that reads.
struct UnitReport {
  double meter = 1.0;
  std::string name = "meter";
  bool recorded = false;
};

// An animation clip of a document (the extended import reads them).
struct ClipReport {
  std::string id;
  std::string name;
  double start = 0.0, end = 0.0;
  float frameRate = -1.0f;
  bool hasMotion = false;
  int frames = 0;
  int motionJoints = 0;
  std::vector<Matrix> placements;  // with --frames: frame-major, motionJoints per frame
};

struct DocumentReport {
  std::string file;
  std::string id;
  bool extended = false;  // read by the extended import (GetExtendedImport at its Parse)
  ParseCapture capture;
  UnitReport unit;
  float frameRate = -1.0f;
  bool hasMotion = false;
  int frames = 0;
  int motionJoints = 0;
  std::vector<Matrix> placements;  // frame-major, motionJoints per frame
  std::vector<ClipReport> clips;   // GetNbClips .. (reported for the extended import only)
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


// What the host received from one Parse (`capture`, of `file` under `id`), gathered from the
// parser while it holds the results: inspect's report of one document (the Python package's
// too). `factory` is the parser's, for the skinned skeleton options.skinned asks for.
DocumentReport GatherDocument(KEPMOColladaParser& parser, KEPMOFactory& factory, const InspectOptions& options,
                              const std::string& file, const std::string& id, ParseCapture capture);
// How many positions of a skin's vertex mapping the report lists: those up to the last that
// made one of the mesh's `meshVertices` vertices.
size_t MappingPositions(const KEPRawCollint* mapping, int meshVertices);
// The parser's skeleton description as the report gives it.
SkeletonReport InspectSkeleton(KEPMOColladaParser& parser);

// "X_UP", "Y_UP" or "Z_UP"; null for any other value.
const char* UpAxisName(int axis);

// The JSON report of inspect --json.
void WriteJsonReport(FILE* out, const std::vector<DocumentReport>& documents, const SkeletonReport& skeleton,
                     const InspectOptions& options);
// The readable summary of inspect.
void PrintSummary(FILE* out, const std::vector<DocumentReport>& documents, const SkeletonReport& skeleton,
                  const InspectOptions& options);

}  // namespace kepmo_tool

#endif
