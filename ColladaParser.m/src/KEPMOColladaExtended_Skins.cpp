// Extended import: skin controllers (joints by sid or id, skins over morphs, bind-pose
// skeletons in the extended skeleton's frame).
#include "KEPMOColladaExtended.h"

using namespace kepmo::detail;

// Not read yet.
unsigned char KEPMOColladaParser::ExtendedReading::ReadControllers() { return 1; }
