// Extended import: geometries (every primitive kind, polygons of any corner count, several
// primitives per mesh).
#include "KEPMOColladaExtended.h"

using namespace kepmo::detail;

// Not read yet.
unsigned char KEPMOColladaParser::ExtendedReading::ReadGeometries() { return 1; }

unsigned char KEPMOColladaParser::ExtendedReading::BuildGeometry(const KEPIDOMNode_var&, const KEPUnicodeString&) {
  return 1;
}
