// Matrix, placement, source and array readers shared by the section readers.
// (Filled in with the skeleton and motion import.)
#include "KEPMO4x4Matrix.h"
#include "KEPMOColladaInternal.h"
#include "KEPMOColladaParser.h"

unsigned char KEPMOColladaParser::ProcessNode_Matrix(KEPIDOMNode_var, KEPMO4x4Matrix&) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_GetTransformation(KEPIDOMNode_var, KEPMO4x4Matrix&) { return 1; }
unsigned char KEPMOColladaParser::ProcessNode_PlacementFromFloatData(KEPIDOMNode_var, KEPCDSTransformation*, int) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_FindSource(KEPIDOMNode_var, const char*, const char*, KEPIDOMNode_var&, unsigned char) { return 0; }
unsigned char KEPMOColladaParser::GetSourceNodeCount(KEPIDOMNode_var, int& count) { count = 0; return 0; }
unsigned char KEPMOColladaParser::GetSourceNodeStride(KEPIDOMNode_var, int& stride) { stride = 0; return 0; }
unsigned char KEPMOColladaParser::ProcessNode_PositionFromFloatData(KEPIDOMNode_var, double*, int) { return 0; }
unsigned char KEPMOColladaParser::ProcessNode_IntegersFromNode(KEPUnicodeString&, int*, int, int, int) { return 0; }
KEPIDOMNode_var KEPMOColladaParser::Find_technique(KEPIDOMNode_var, const char*, const char*) { return KEPIDOMNode_var(); }
