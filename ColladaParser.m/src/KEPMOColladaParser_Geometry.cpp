// Geometry import: meshes, polygon lists and mesh construction.
// (Filled in with the geometry import.)
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

unsigned char KEPMOColladaParser::ProcessNode_library_geometries(KEPIDOMNode_var, const KEPUnicodeString&) { return 1; }
unsigned char KEPMOColladaParser::ProcessNode_geometry(KEPIDOMNode_var, int, unsigned char& done, const KEPUnicodeString&) { done = 1; return 1; }
unsigned char KEPMOColladaParser::ProcessNode_mesh(KEPIDOMNode_var, const KEPUnicodeString&, const KEPUnicodeString&) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_polylist(KEPIDOMNode_var, int, KEPUnicodeString&, int& t) { t = 0; return 0; }
void KEPMOColladaParser::AppendPrimitiveText(KEPUnicodeString&, int*, int, int) {}
KEPPolyBody* KEPMOColladaParser::CreateMesh(int, int, double* const, int* const, double* const, double* const, unsigned char, KEPRawCollint*&, double* const, int) { return nullptr; }
