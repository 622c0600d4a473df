// The COLLADA writer.
// (Filled in with the motion export.)
#include "KEPMOColladaWriter.h"

#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"

KEPMOColladaWriter::KEPMOColladaWriter(KEPMOFactory& factory, KEPMemAllocator& allocator)
    : m_allocator(&allocator), m_factory(&factory) {}
KEPMOColladaWriter::~KEPMOColladaWriter() {}
void* KEPMOColladaWriter::operator new(size_t size, KEPMemAllocator& allocator) { return allocator.Allocate(size); }
void KEPMOColladaWriter::operator delete(void* p, KEPMemAllocator& allocator) { allocator.Free(p); }
void KEPMOColladaWriter::operator delete(void*) {}
void KEPMOColladaWriter::RemoveInstance(KEPMemAllocator& allocator, KEPMOColladaWriter* w) {
  if (w) w->~KEPMOColladaWriter();
  allocator.Free(w);
}
unsigned char KEPMOColladaWriter::Write(const char*, KEPMOMotion&, int, float, const char*) { return 0; }
unsigned char KEPMOColladaWriter::Write(const char*, KEPMOFiniteMotion&, const KEPMOSkeletonDescription&, float, const char*) { return 0; }
unsigned char KEPMOColladaWriter::Write_COLLADA(int) { return 0; }
unsigned char KEPMOColladaWriter::Write_asset() { return 0; }
unsigned char KEPMOColladaWriter::Write_library_lights() { return 0; }
unsigned char KEPMOColladaWriter::Write_library_visual_scenes() { return 0; }
unsigned char KEPMOColladaWriter::Write_Joint_node(const KEPMOSkeletonJointDescription*) { return 0; }
unsigned char KEPMOColladaWriter::Write_library_animations(int) { return 0; }
unsigned char KEPMOColladaWriter::Write_animation(const KEPMOSkeletonJoint&, double*, int) { return 0; }
KEPUnicodeString KEPMOColladaWriter::GetNodeName(const KEPMOSkeletonJointDescription*) { return KEPUnicodeString(); }
const char* KEPMOColladaWriter::space(WriterContext&) { return ""; }
void KEPMOColladaWriter::incTab() {}
void KEPMOColladaWriter::decTab() {}
