// Visual scenes, the skeleton hierarchy and the asset (up axis).
// (Filled in with the skeleton and motion import.)
#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

unsigned char KEPMOColladaParser::ProcessNode_library_visual_scenes(KEPIDOMNode_var, const KEPUnicodeString&) { return 1; }
unsigned char KEPMOColladaParser::ProcessNode_Index_visual_scene(KEPIDOMNode_var, int, unsigned char& done, const KEPUnicodeString&) { done = 1; return 1; }
unsigned char KEPMOColladaParser::ProcessNode_Index_Root_node(KEPIDOMNode_var, int, unsigned char& done) { done = 1; return 1; }
unsigned char KEPMOColladaParser::ProcessNode_SkeletonNode(KEPIDOMNode_var, KEPMOSkeletonJointDescription&) { return 1; }
unsigned char KEPMOColladaParser::ProcessNode_asset(KEPIDOMNode_var, KEPMOSkeletonDescription*) { return 1; }
int KEPMOColladaParser::GetJointFromSid(KEPUnicodeString&) { return -1; }
void KEPMOColladaParser::DumpNodeHierarchy(KEPIDOMNode_var, int) {}
