// KEPMOColladaWriter: writes a motion of a skeleton as a COLLADA 1.4.1 document.
#ifndef KEPMO_COLLADA_WRITER_H
#define KEPMO_COLLADA_WRITER_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "../HostInterfaces/KEPMotionFramework.h"
#include "../HostInterfaces/KEPSystemTypes.h"
#include "KEPMOColladaExport.h"

class KEPMOColladaParserSkin;

// The export class. Write samples the motion frame by frame on a working skeleton and writes
// the asset, the animations (one sampled matrix animation per joint), a fixed light and the
// visual scene with one joint node per joint; with SetSkins, also the skins of a skin container
// (meshes, skin controllers, textures, scene nodes). The document reads back through
// KEPMOColladaParser, in either import mode.
//
// The document is written to a temporary file beside the target (same directory) and renamed
// over the target only once it is complete, so a failed Write never leaves a partial document
// and an existing target keeps its content. A replaced file keeps its permissions. A path that
// is a symbolic link is written through: the target is the file at the end of its chain of
// links (created when the chain dangles, as a shell's redirection would), and the links stay;
// a loop of links fails as a file that cannot be opened.
//
// Names of joints are written with the XML special characters & < > " ' escaped, and tab, line
// feed and carriage return as character references (so that they read back as written from an
// attribute value); a name without them is written exactly as it is.
//
// Made with operator new(size, KEPMemAllocator&) and destroyed with RemoveInstance. One writer
// writes one document at a time; calls must not overlap.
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
  // description the motion gives. True when the document was written completely. False when
  // the file cannot be opened (a console notice names the path), and when the document could
  // not be completed: an up axis outside 0..2, no working skeleton, a null root joint, a motion
  // without a description, a negative frame count, storage refused, or a write error; and when
  // an entry of the skins set with SetSkins cannot be written (checked before the file is
  // opened). Then nothing is left at iFilePath that was not there before.
  unsigned char Write(const char* iFilePath, KEPMOMotion& iMotionToWrite, int iNumberOfFrames,
                      float iFps, const char* sceneName);
  // The old entry point: every frame of the motion, for the given description. Prints a notice
  // that recommends the entry point above. Results as above.
  unsigned char Write(const char* iFilePath, KEPMOFiniteMotion& iMotionToWrite,
                      const KEPMOSkeletonDescription& description, float iFps,
                      const char* sceneName);

  // The interchange profile (off by default): the asset also gets created and modified times
  // and the document ends with a scene element that instances the visual scene, as schema
  // validators and some readers require.
  void SetInterchangeProfile(unsigned char on) { m_interchange = on; }

  // The skins to write with the motion: every entry of the container that holds a mesh becomes
  // a geometry (with a skin controller when it has a skin layer, and an image, effect and
  // material when it has a texture name) and a node of the visual scene, after the joints.
  // Null (the default) writes the motion alone, byte for byte as without this option. The
  // writer neither owns nor changes the container; it must outlive every Write that uses it.
  // The entries are checked before the file is opened: one the document cannot carry (weights
  // on a vertex the mesh lacks, a joint index outside the skeleton, a bind-pose skeleton of
  // another description, a number that is not finite, ...) makes Write return false with a
  // console notice naming the entry and what is wrong, and the target is left as it was.
  void SetSkins(KEPMOColladaParserSkin* skins) { m_skins = skins; }

  // What the last successful Write wrote of the skins (all 0 without skins).
  struct CharacterCounts {
    int geometries = 0;         // entries written
    int controllers = 0;        // of them, with a skin controller
    long long triangles = 0;    // over all geometries
    long long weightedPositions = 0;  // positions of the controllers with at least one influence
  };
  const CharacterCounts& GetCharacterCounts() const { return m_characterCounts; }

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
  // One of an animation's three sources (key times, matrices, interpolations); `values`
  // writes the values of its array.
  struct AnimationSource;
  template <class Values>
  void WriteSource(const std::string& stem, const AnimationSource& source, Values values);
  KEPUnicodeString GetNodeName(const KEPMOSkeletonJointDescription* joint);
  const char* space(WriterContext& context);
  void incTab();
  void decTab();
  // ---- (writer: further private members go here) ----

  // The character: the skins' sections (KEPMOColladaWriter_Character.cpp). PrepareCharacter
  // checks the container and gathers what the sections write, before the file is opened; on
  // a problem it gives false and says what and where in `problem`. A container without an entry
  // that holds a mesh prepares no character: the document is the motion's alone.
  struct Character;
  bool PrepareCharacter(const KEPMOSkeletonDescription* description, std::string& problem);
  void ReleaseCharacter();
  unsigned char Write_character_libraries();
  unsigned char Write_library_images();
  unsigned char Write_library_effects();
  unsigned char Write_library_materials();
  unsigned char Write_library_geometries();
  unsigned char Write_library_controllers();
  // The nodes that instance the geometries and controllers, in the visual scene.
  unsigned char Write_character_nodes();
  // The sid a joint node carries in a document with a character (null without one).
  const std::string* JointSid(const KEPMOSkeletonJointDescription* joint) const;

  // Size of the output buffer: the document leaves it in writes of this size.
  static constexpr size_t kOutputBufferSize = 1 << 16;
  // Room that one formatted number needs at most.
  static constexpr size_t kNumberRoom = 32;

  // Both entry points: opens the temporary file, writes, and puts the document in place.
  unsigned char WriteDocument(const char* path, KEPMOMotion& motion,
                              const KEPMOSkeletonDescription* description, int frames, float fps,
                              const char* sceneName, bool currentEntry);
  // Writes `value` as printf's "%.16g" does, except that non-finite values are written as
  // NaN, INF and -INF. Needs kNumberRoom bytes at `first`; returns the end.
  static char* FormatDouble(char* first, double value);
  static char* FormatInt(char* first, long long value);
  // The frame rate the key times and the frame_rate line are made from.
  float EffectiveFrameRate() const;

  // Output: everything goes through the buffer.
  char* Reserve(size_t n);  // room for n bytes at the returned position; advance m_used yourself
  void Put(const char* text, size_t length);
  void Put(const char* text);
  void PutEscaped(const KEPUnicodeString& text);
  void PutEscaped(const std::string& text);
  // One value of a blank-separated list: a blank first unless it is the list's first value.
  void PutListDouble(double value, bool first);
  void PutListInt(long long value, bool first);
  void PutDouble(double value);
  void PutInt(long long value);
  void PutIndent() { Put(space(m_context)); }
  // One line: indentation, text, line feed.
  void Line(const char* text);
  void FlushOutput();
  void CloseOutput();

  KEPMemAllocator* m_allocator;
  KEPMOFactory* m_factory;
  char* m_indentation = nullptr;
  int m_indentationLength = 100;
  FILE* m_output = nullptr;
  WriterContext m_context;
  unsigned char m_interchange = 0;
  // ---- (writer: further fields go here) ----
  KEPMOColladaParserSkin* m_skins = nullptr;
  Character* m_character = nullptr;  // while a Write with a character runs
  CharacterCounts m_characterCounts;
  bool m_outputFailed = false;
  size_t m_used = 0;
  // The created/modified text of the interchange profile ("2026-12-22T10:00:00Z").
  char m_timestamp[32] = {0};
  // When not negative, the time (seconds since 1970, UTC) that the interchange profile writes
  // instead of the clock's.
  long long m_fixedTime = -1;
  // The key times of the document being written, formatted once for all joints (set while
  // Write_library_animations runs).
  const char* m_keyTimes = nullptr;
  size_t m_keyTimesLength = 0;
  char m_buffer[kOutputBufferSize];
};

#endif
