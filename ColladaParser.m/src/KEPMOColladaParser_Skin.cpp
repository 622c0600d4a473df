// Skin import and skinned skeletons.
// (Filled in with the skin import.)
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

unsigned char KEPMOColladaParser::ProcessNode_library_controllers(KEPIDOMNode_var, const KEPUnicodeString&) { return 1; }
unsigned char KEPMOColladaParser::ProcessNode_controller(KEPIDOMNode_var, int, unsigned char& done, const KEPUnicodeString&, KEPMOColladaParserSkin&) { done = 1; return 1; }
unsigned char KEPMOColladaParser::ProcessNode_skin(KEPIDOMNode_var, const KEPUnicodeString&, KEPMOColladaParserSkin&) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_JointsFromNameArray(KEPIDOMNode_var, KEPMOSkeletonJointDescription**, int) { return 0; }
KEPMOSkinnedSkeletonDescription* KEPMOColladaParser::CreateSkinnedSkeletonDescription(const KEPUnicodeString&) { return nullptr; }
KEPMOSkinnedSkeleton* KEPMOColladaParser::CreateSkinnedSkeleton(const KEPUnicodeString&, KEPMOSkinnedSkeletonDescription**) { return nullptr; }
