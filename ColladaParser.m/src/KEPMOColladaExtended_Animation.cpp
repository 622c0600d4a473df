// Extended import: animations (channels at any depth, every target form and interpolation,
// sampled into one motion).
#include "KEPMOColladaExtended.h"

using namespace kepmo::detail;

// Not read yet: the document keeps the rest posture that Parse gives a document without motion.
unsigned char KEPMOColladaParser::ExtendedReading::ReadAnimations() { return 1; }
