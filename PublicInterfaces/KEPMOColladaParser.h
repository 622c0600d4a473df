// KEPMOColladaParser: reads COLLADA 1.4 documents into host objects.
#ifndef KEPMO_COLLADA_PARSER_H
#define KEPMO_COLLADA_PARSER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "../HostInterfaces/KEPMaths.h"
#include "../HostInterfaces/KEPMotionFramework.h"
#include "../HostInterfaces/KEPPolyMesh.h"
#include "../HostInterfaces/KEPSystemTypes.h"
#include "../HostInterfaces/KEPXMLLayer.h"
#include "KEPMOColladaExport.h"
#include "KEPMOColladaParserCorrectiveShape.h"
#include "KEPMOColladaParserEventHandler.h"
#include "KEPMOColladaParserSkin.h"

struct KEPMO4x4Matrix;
class CDSDynFactory;

// The import class. A host makes it with its factory, sets options, and calls Parse once per
// document with the document's path and a file identifier of its own choosing. One parser may
// read several documents: the skeleton description is built by the first document that holds
// a joint hierarchy (or adopted from the caller) and every later document is read against it.
// Motions, frame rates and skin containers are kept per file identifier.
//
// Everything the look-ups hand out stays owned by the parser and is released when it is
// destroyed (RemoveInstance). Calls on one parser must not overlap.
//
// Failures: Parse returns 1; the error stream (SetErrorOutputStream) receives the messages and
// the chain of failure points, innermost first, as "<source path>:<line>" lines (the points are
// listed in KEPMOColladaFailurePoints.h).
class KEPMO_COLLADA_API KEPMOColladaParser {
 public:
  KEPMOColladaParser(KEPMOFactory& factory, KEPMemAllocator& allocator);
  // As the first constructor; the dynamics factory is neither kept nor used.
  KEPMOColladaParser(KEPMOFactory& factory, CDSDynFactory& dynFactory, KEPMemAllocator& allocator);
  virtual ~KEPMOColladaParser();

  static void* operator new(size_t size, KEPMemAllocator& allocator) noexcept;
  static void operator delete(void* p, KEPMemAllocator& allocator);
  // Runs the destructor (when p is not null), then returns the storage (also for null).
  static void RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaParser* p);

  // Reads one document. 0 on success, 1 on any failure.
  long Parse(const KEPUnicodeString& path, const KEPUnicodeString& fileId);

  // The skeleton description (null if none). The argument is ignored.
  KEPMOSkeletonDescription* GetSkeletonDescription();
  KEPMOSkeletonDescription* GetSkeletonDescription(int);
  // The motion of a document, or null.
  KEPMOBasicMotion* GetMotionFromFileId(const KEPUnicodeString& fileId);
  // The document's frame rate, or -1 when none was recorded (a recorded 0 reads as -1 too).
  float GetFrameRate(const KEPUnicodeString& fileId);
  // Animation clips (library_animation_clips, read by the extended import; none in the default
  // mode): each animation_clip of a document is a motion of its own, made of the channels of
  // the animations it instantiates (nested ones included) over its start to end, sampled as the
  // document's motion is; joints that none of them drives keep their rest placement. The
  // document's own motion (GetMotionFromFileId) spans all animations, as without clips. Clips
  // are indexed 0 .. GetNbClips - 1 in document order; everything handed out stays owned by
  // the parser. Failure results: for a file identifier that names no document or an index out
  // of range, GetNbClips gives 0, GetClipId and GetClipName an empty string, GetClipIndex -1,
  // GetClipMotion null, GetClipFrameRate -1 and GetClipTimeSpan false (start and end left as
  // they were).
  int GetNbClips(const KEPUnicodeString& fileId) const;
  // The clip's identifier: its id; for a clip without one, its name, else "clip-N" (N its
  // place, from 1); made unique within the document by "-2", "-3", ... Never empty.
  KEPUnicodeString GetClipId(const KEPUnicodeString& fileId, int index) const;
  // The clip's name attribute as written (empty when it has none).
  KEPUnicodeString GetClipName(const KEPUnicodeString& fileId, int index) const;
  // The index of the clip with that identifier, or -1.
  int GetClipIndex(const KEPUnicodeString& fileId, const KEPUnicodeString& clipId) const;
  KEPMOBasicMotion* GetClipMotion(const KEPUnicodeString& fileId, int index) const;
  // The rate the clip's frames stand at, per second: the document's recorded rate, else that
  // of the clip's evenly spaced shared keys, else the sampling rate (30).
  float GetClipFrameRate(const KEPUnicodeString& fileId, int index) const;
  // The clip's time span in seconds: its start and end attributes (start 0 and end the clip's
  // latest key where the document leaves them out).
  bool GetClipTimeSpan(const KEPUnicodeString& fileId, int index, double& start, double& end) const;
  // Number of documents that produced a skin container.
  int GetNbSkins();
  // The index-th container in the registry's order, its file identifier in fileId; null (and
  // fileId unchanged) past the end.
  KEPMOColladaParserSkin* GetSkin(int index, KEPUnicodeString& fileId);
  KEPMOColladaParserSkin* GetSkinFromFileId(const KEPUnicodeString& fileId);

  // Skinned skeletons of a document's skin container; null on any failure. The results are the
  // caller's. CreateSkinnedSkeleton hands the container's meshes over and applies the corrective
  // shapes; *description (when not null) receives the description it used.
  KEPMOSkinnedSkeletonDescription* CreateSkinnedSkeletonDescription(const KEPUnicodeString& fileId);
  KEPMOSkinnedSkeleton* CreateSkinnedSkeleton(const KEPUnicodeString& fileId,
                                              KEPMOSkinnedSkeletonDescription** description);

  // Options (effective for the Parse calls that follow).
  void SetGenerateTexCoords(unsigned char on);
  void SetCreateDOFSkeleton(unsigned char on);
  void SetErrorOutputStream(FILE* stream);
  void SetEventHandler(KEPMOColladaParserEventHandler* handler);
  void SetCorrectiveShapes(int count, KEPMOColladaParserCorrectiveShape* shapes);
  // Adopts the caller's description while the parser has none (takes a hold on it).
  void UseExternalSkeletonDescription(const KEPMOSkeletonDescription& description);
  // A bound on what one Parse may take, in bytes; 0 (the default) sets none beyond the
  // allocator's own. Counted against it: the storage the import takes from the factory's
  // allocator (beyond what was live when Parse began), and the host objects it makes, as they
  // count their own storage: the joints of the skeleton description, the motion's postures,
  // meshes with their layers and vertex mappings, skin layers and bind-pose skeletons. (The
  // document's DOM is not counted.) A step that would pass the limit fails, before it takes
  // the storage, at a failure point of its own; the error stream is told the limit, what asked
  // and how much; the step gives back what it made, and the import fails at the section being
  // read, leaving what the sections before it stored.
  void SetMemoryLimit(size_t bytes);
  // The most bytes that the last Parse had counted at once, with or without a limit.
  size_t GetMemoryPeak() const;
  // 0 (the default): the documents are read as described above, and only so. 1: the extended
  // import, which reads what the common exporters write (Blender, Maya, 3ds Max, Assimp) into
  // the same host objects: joints at any depth of the scene and under NODE parents, every kind
  // of transformation element, nested animations with channels on any member of a transform and
  // with any interpolation (the motion sampled when the channels' keys differ), polygons of any
  // corner count and every primitive kind, several primitives per mesh, joints named by sid or
  // by id, skins over morphs. The README tells what it reads and what it leaves out.
  void SetExtendedImport(unsigned char on);
  // A bound on the work of the motion the extended import builds: its frames (one per key when
  // the channels share their key times, else sampled at the document's frame rate) times what
  // each frame makes and evaluates, counted as the joints that move, the plain nodes above them
  // that are multiplied again, the key sets evaluated and the channels written. 0 (the
  // default) sets none beyond the frame count's own (a million sampled frames). A motion past
  // it fails before anything is made for it, at a failure point of its own (2140), with a
  // message that tells the frames, the work per frame and the limit. A long motion of few joints stays
  // within a bound in the millions: nine hours of one joint driven by two channels of differing
  // keys, sampled at 30 frames per second, are 972,001 frames x 5. (The default import is not
  // bounded by it.)
  void SetResampleLimit(unsigned long long work);
  unsigned char GetExtendedImport() const { return m_extendedImport; }
  // The length unit a document records (asset/unit, in either mode): its meter value and name.
  // False when it records none that reads (meter is then 1 and the name "meter", COLLADA's
  // default). The import itself never rescales.
  bool GetUnit(const KEPUnicodeString& fileId, double& meter, KEPUnicodeString& name) const;

  // Prints a DOM subtree to standard output, indented by depth blanks. A diagnostic.
  void DumpNodeHierarchy(KEPIDOMNode_var node, int depth);

 protected:
  static void operator delete(void* p);

 private:
  friend class KEPMOColladaParserTestAccess;

  // ---- Import driver --------------------------------------------------------------------
  unsigned char ProcessNode_COLLADA(KEPIDOMNode_var document, const KEPUnicodeString& fileId);
  KEPMOColladaParserSkin* GetOrCreateParserSkin(const KEPUnicodeString& fileId);
  // Reports "Node <name> is expecting a <expected> node" through the XML helper.
  void ReportExpecting(const KEPIDOMNode_var& node, const char* expected);
  // Moves what an earlier document left under fileId out of the registries (kept until the
  // destructor releases it).
  void RetireDocument(const KEPUnicodeString& fileId);

  // ---- Matrices and placements ----------------------------------------------------------
  unsigned char ProcessNode_Matrix(KEPIDOMNode_var node, KEPMO4x4Matrix& matrix);
  unsigned char ProcessNode_GetTransformation(KEPIDOMNode_var node, KEPMO4x4Matrix& matrix);
  unsigned char ProcessNode_PlacementFromFloatData(KEPIDOMNode_var node,
                                                   KEPCDSTransformation* placements, int count);

  // ---- Sources and arrays ---------------------------------------------------------------
  unsigned char ProcessNode_FindSource(KEPIDOMNode_var parent, const char* container,
                                       const char* semantic, KEPIDOMNode_var& source,
                                       unsigned char optional);
  unsigned char GetSourceNodeCount(KEPIDOMNode_var source, int& count);
  unsigned char GetSourceNodeStride(KEPIDOMNode_var source, int& stride);
  unsigned char ProcessNode_PositionFromFloatData(KEPIDOMNode_var node, double* values, int count);
  unsigned char ProcessNode_IntegersFromNode(KEPUnicodeString& text, int* values, int count,
                                             int offset, int stride);
  KEPIDOMNode_var Find_technique(KEPIDOMNode_var node, const char* profile, const char* child);

  // ---- Visual scenes and skeleton -------------------------------------------------------
  unsigned char ProcessNode_library_visual_scenes(KEPIDOMNode_var collada,
                                                  const KEPUnicodeString& fileId);
  unsigned char ProcessNode_Index_visual_scene(KEPIDOMNode_var library, int index,
                                               unsigned char& done, const KEPUnicodeString& fileId);
  unsigned char ProcessNode_Index_Root_node(KEPIDOMNode_var scene, int index, unsigned char& done);
  unsigned char ProcessNode_SkeletonNode(KEPIDOMNode_var node, KEPMOSkeletonJointDescription& joint);
  unsigned char ProcessNode_asset(KEPIDOMNode_var collada, KEPMOSkeletonDescription* description);
  int GetJointFromSid(KEPUnicodeString& sid);
  // The frame rate a visual scene records (a MAX3D technique's frame_rate), registered under
  // fileId; recorded tells whether there was one.
  unsigned char ProcessNode_frame_rate(KEPIDOMNode_var scene, const KEPUnicodeString& fileId, bool& recorded);
  // ---- (scene section: further private members go here) ----
  // The joint step at a nesting depth (the root joint is at depth 1), which it keeps within
  // the module's deepest nesting (2,000 levels).
  unsigned char ProcessNode_SkeletonNodeAtDepth(KEPIDOMNode_var node,
                                                KEPMOSkeletonJointDescription& joint, int depth);
  // The joint step's work on one joint (flags, name, registries, rest placement), kept out of
  // the recursion so that each level of a deep hierarchy costs little stack.
  unsigned char FillSkeletonJoint(KEPIDOMNode_var node, KEPMOSkeletonJointDescription& joint);
  // Gives up a description whose reading failed: its joints' and sids' registry entries (the
  // sids registered after the first sidsBefore) are removed and it is released.
  void DiscardSkeletonDescription(KEPMOSkeletonDescription* description, int sidsBefore);

  // ---- Animations -----------------------------------------------------------------------
  unsigned char ProcessNode_library_animations(KEPIDOMNode_var collada, const KEPUnicodeString& fileId);
  unsigned char PreProcessNode_Index_animation(KEPIDOMNode_var library, int& keyCount,
                                               KEPMOSkeletonDescription*& description);
  unsigned char ProcessNode_Index_animation(KEPIDOMNode_var library, int index, unsigned char& done,
                                            KEPCDSTransformation* table, int keyCount);
  KEPMOSkeletonJointDescription* GetAnimationNodeTarget(KEPIDOMNode_var animation);
  // ---- (animation section: further private members go here) ----

  // ---- Geometries -----------------------------------------------------------------------
  unsigned char ProcessNode_library_geometries(KEPIDOMNode_var node, const KEPUnicodeString& fileId);
  unsigned char ProcessNode_geometry(KEPIDOMNode_var library, int index, unsigned char& done,
                                     const KEPUnicodeString& fileId);
  unsigned char ProcessNode_mesh(KEPIDOMNode_var geometry, const KEPUnicodeString& fileId,
                                 const KEPUnicodeString& geometryId);
  // The mesh step's reading, one named step after the other (KEPMOColladaParser_Geometry.cpp).
  struct MeshReading;
  // The polygon-list step as text: the triangle index text of a polygon list and its triangle
  // count. (The mesh step reads the same list with the same checks, without writing the text.)
  unsigned char ProcessNode_polylist(KEPIDOMNode_var polylist, int stride, KEPUnicodeString& text,
                                     int& triangleCount);
  void AppendPrimitiveText(KEPUnicodeString& text, int* indices, int corner, int stride);
  KEPPolyBody* CreateMesh(int positionCount, int triangleCount, double* const positions,
                          int* const triangleIndices, double* const cornerNormals,
                          double* const vertexNormals, unsigned char generateTexCoords,
                          KEPRawCollint*& vertexMapping, double* const cornerTexCoords,
                          int texCoordStride);
  // ---- (geometry section: further private members go here) ----

  // ---- Controllers and skins ------------------------------------------------------------
  unsigned char ProcessNode_library_controllers(KEPIDOMNode_var collada,
                                                const KEPUnicodeString& fileId);
  unsigned char ProcessNode_controller(KEPIDOMNode_var library, int index, unsigned char& done,
                                       const KEPUnicodeString& fileId, KEPMOColladaParserSkin& skin);
  unsigned char ProcessNode_skin(KEPIDOMNode_var controller, const KEPUnicodeString& fileId,
                                 KEPMOColladaParserSkin& skin);
  // The skin step's reading, one named step after the other (KEPMOColladaParser_Controllers.cpp).
  struct SkinReading;
  unsigned char ProcessNode_JointsFromNameArray(KEPIDOMNode_var nameArray,
                                                KEPMOSkeletonJointDescription** joints, int count);
  // ---- (skin section: further private members go here) ----

  // ---- Extended import (KEPMOColladaExtended*.cpp) ---------------------------------------
  // One document read in extended mode, with the model it resolves (KEPMOColladaExtended.h).
  struct ExtendedReading;
  // The COLLADA step of the extended mode: the same sections, in the same order, each read by
  // its extended reader, with the chains ending at the same section points.
  unsigned char ProcessExtended_COLLADA(KEPIDOMNode_var collada, const KEPUnicodeString& fileId);
  // Records the document's asset/unit under fileId (never fails).
  void ReadUnit(KEPIDOMNode_var document, const KEPUnicodeString& fileId);

  // ---- Memory limit ---------------------------------------------------------------------
  // What one Parse has taken against the memory limit. While the Parse runs, the meter watches
  // the factory's allocator, so that every request beyond the limit is refused (the first one
  // with the message and its failure point); the steps that make host objects reserve their
  // storage here before they make it.
  class ImportMeter : public KEPMemWatcher {
   public:
    void Begin(KEPMemAllocator& allocator, size_t limit, KEPMOXMLParserUtils& xml);
    void End();
    bool Admit(size_t bytes, size_t liveBytes) override;
    // Counts objectBytes of host objects about to be made, when they and scratchBytes of
    // storage the step is about to take from the allocator fit; otherwise the limit is reached
    // (nothing counted) and false. Without a limit, always counts and gives true.
    bool Reserve(size_t objectBytes, size_t scratchBytes);
    // True when objectBytes more fit the limit (whether or not it was reached before); they
    // are counted then.
    bool Fits(size_t objectBytes);
    // The message of a reached limit (the first one of the Parse): what asked and how much.
    void Report(const std::string& what, size_t asked);
    bool Reached() const { return m_reached; }
    size_t InUse() const;
    size_t Peak() const { return m_peak; }

   private:
    void Count(size_t inUse) {
      if (inUse > m_peak) m_peak = inUse;
    }
    KEPMOXMLParserUtils* m_xml = nullptr;
    KEPMemAllocator* m_allocator = nullptr;
    KEPMemWatcher* m_previous = nullptr;
    size_t m_limit = 0;
    size_t m_base = 0;     // the allocator's live bytes when the Parse began
    size_t m_objects = 0;  // host objects counted so far
    size_t m_peak = 0;
    bool m_reached = false;
    bool m_reported = false;
  };

  // ---- Fields ---------------------------------------------------------------------------
  KEPMOXMLParserUtils m_xml;
  KEPMOFactory* m_factory;
  KEPMOSkeletonDescription* m_skeletonDescription = nullptr;
  KEPHashDico m_jointRegistry{10};
  KEPHashDico m_sidRegistry{10};
  KEPHashDico m_motionRegistry{10};
  KEPHashDico m_skinRegistry{10};
  KEPHashDico m_frameRateRegistry{10};
  unsigned char m_generateTexCoords = 1;
  unsigned char m_createDOFSkeleton = 0;
  int m_correctiveShapeCount = 0;
  KEPMOColladaParserCorrectiveShape* m_correctiveShapes = nullptr;
  KEPMOColladaParserEventHandler* m_eventHandler = nullptr;
  size_t m_memoryLimit = 0;
  unsigned long long m_resampleLimit = 0;
  // What the last extended Parse did, counted for the tests that bound its work by the
  // document's size (KEPMOColladaExtended*.cpp adds to them; Parse clears them).
  struct ExtendedWork {
    unsigned long long stepsEvaluated = 0;      // transformation-step matrices made
    unsigned long long nodesEvaluated = 0;      // node chains multiplied
    unsigned long long channelsEvaluated = 0;   // channel values written into a frame's steps
    unsigned long long samplersEvaluated = 0;   // key sets evaluated at a frame's time
    unsigned long long samplersRead = 0;        // key sets read from the document
    unsigned long long jointsPlaced = 0;        // joint placements computed
    unsigned long long rootLookups = 0;         // nodes visited to scope names under skeleton roots
    unsigned long long subtreeComparisons = 0;  // node pairs compared to find a repeated subtree
  } m_extendedWork;
  ImportMeter m_meter;
  // Set by the animations step of a document without animations, which counts the default
  // motion that Parse then makes.
  bool m_defaultMotionCounted = false;
  // Results of earlier documents read under a file identifier that was used again.
  std::vector<KEPMOBasicMotion*> m_retiredMotions;
  std::vector<KEPMOColladaParserSkin*> m_retiredSkins;
  // ---- (further fields go here, each owned by the section that adds it) ----
  unsigned char m_extendedImport = 0;
  // The unit each document records: file identifier -> (meter value, name).
  struct RecordedUnit {
    double meter = 1.0;
    std::string name;
  };
  std::unordered_map<std::string, RecordedUnit> m_units;
  // Animation clips: file identifier -> its clips in document order (their motions are the
  // parser's, released by the destructor or retired with the document).
  struct AnimationClip {
    std::string id, name;
    double start = 0.0, end = 0.0;
    float frameRate = -1.0f;
    KEPMOBasicMotion* motion = nullptr;
  };
  std::unordered_map<std::string, std::vector<AnimationClip>> m_clips;
  const AnimationClip* FindClip(const KEPUnicodeString& fileId, int index) const;
  // Skin section: while the controllers step runs, the library it reads (node identity and
  // child list) and where the controller step found the last controller (index and child
  // position), so that the next index continues from there. Cleared when the step ends.
  void* m_controllerCursorLibrary = nullptr;
  KEPIDOMNodeList_var m_controllerCursorChildren;
  int m_controllerCursorIndex = -1;
  int m_controllerCursorPosition = -1;
};

// The module's marker: takes nothing and returns 1.
extern "C" KEPMO_COLLADA_API int KEPMOColladaModuleMarker();

#endif
