// KEPMOColladaWriter: writes a motion of a skeleton as a COLLADA 1.4.1 document.
#ifndef KEPMO_COLLADA_WRITER_H
#define KEPMO_COLLADA_WRITER_H

#include <cstddef>
#include <cstdio>

#include "../HostInterfaces/KEPMotionFramework.h"
#include "../HostInterfaces/KEPSystemTypes.h"
#include "KEPMOColladaExport.h"

// The export class. Write samples the motion frame by frame on a working skeleton and writes
// the asset, the animations (one sampled matrix animation per joint), a fixed light and the
// visual scene with one joint node per joint. The document reads back through
// KEPMOColladaParser.
//
// Made with operator new(size, KEPMemAllocator&) and destroyed with RemoveInstance.
class KEPMO_COLLADA_API KEPMOColladaWriter {
 public:
  struct WriterContext {
    int level = 0;
    float frameRate = 0.0f;
    KEPMOMotion* motion = nullptr;
    const KEPMOSkeletonDescription* description = nullptr;
    KEPUnicodeString sceneName;
  };

  KEPMOColladaWriter(KEPMOFactory& factory, KEPMemAllocator& allocator);
  virtual ~KEPMOColladaWriter();

  static void* operator new(size_t size, KEPMemAllocator& allocator);
  static void operator delete(void* p, KEPMemAllocator& allocator);
  static void RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaWriter* writer);

  // Writes iNumberOfFrames frames of the motion, from its current frame on, for the
  // description the motion gives. True when the document was written completely; false when
  // the file cannot be opened or the document could not be completed (then nothing is left at
  // iFilePath that was not there before).
  unsigned char Write(const char* iFilePath, KEPMOMotion& iMotionToWrite, int iNumberOfFrames,
                      float iFps, const char* sceneName);
  // The old entry point: every frame of the motion, for the given description. Prints a notice
  // that recommends the entry point above.
  unsigned char Write(const char* iFilePath, KEPMOFiniteMotion& iMotionToWrite,
                      const KEPMOSkeletonDescription& description, float iFps,
                      const char* sceneName);

  // The interchange profile (off by default): the asset also gets created and modified times
  // and the document ends with a scene element that instances the visual scene, as schema
  // validators and some readers require.
  void SetInterchangeProfile(unsigned char on) { m_interchange = on; }

 protected:
  static void operator delete(void* p);

 private:
  friend class KEPMOColladaWriterTestAccess;

  unsigned char Write_COLLADA(int frames);
  unsigned char Write_asset();
  unsigned char Write_library_lights();
  unsigned char Write_library_visual_scenes();
  unsigned char Write_Joint_node(const KEPMOSkeletonJointDescription* joint);
  unsigned char Write_library_animations(int frames);
  unsigned char Write_animation(const KEPMOSkeletonJoint& joint, double* matrices, int frames);
  KEPUnicodeString GetNodeName(const KEPMOSkeletonJointDescription* joint);
  const char* space(WriterContext& context);
  void incTab();
  void decTab();
  // ---- (writer: further private members go here) ----

  KEPMemAllocator* m_allocator;
  KEPMOFactory* m_factory;
  char* m_indentation = nullptr;
  int m_indentationLength = 100;
  FILE* m_output = nullptr;
  WriterContext m_context;
  unsigned char m_interchange = 0;
  // ---- (writer: further fields go here) ----
};

#endif
