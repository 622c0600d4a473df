// Animation import: the motion of a document.
// (Filled in with the skeleton and motion import.)
#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

float KEPMOColladaParser::GetFrameRate(const KEPUnicodeString&) { return -1.0f; }
unsigned char KEPMOColladaParser::ProcessNode_library_animations(KEPIDOMNode_var, const KEPUnicodeString&) { return 1; }
unsigned char KEPMOColladaParser::PreProcessNode_Index_animation(KEPIDOMNode_var, int&, KEPMOSkeletonDescription*&) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_Index_animation(KEPIDOMNode_var, int, unsigned char& done, KEPCDSTransformation*, int) { done = 1; return 1; }
KEPMOSkeletonJointDescription* KEPMOColladaParser::GetAnimationNodeTarget(KEPIDOMNode_var) { return nullptr; }
