// One invariant check over everything a parser handed to the host, run after imports in the
// tests and under fuzzing: joint parents before children, indices in range, meshes whose
// triangles and mappings point at existing vertices, skin weights on existing vertices and
// joints, skeletons and motions of the parser's description.
#ifndef KEPMO_HOST_INVARIANTS_H
#define KEPMO_HOST_INVARIANTS_H

#include <string>
#include <vector>

#include "KEPMOColladaParser.h"
#include "KEPPolyMesh.h"

namespace kepmo_test {

// Every broken invariant, as a readable line; empty when all hold. fileIds are the identifiers
// the parser read documents under.
std::vector<std::string> CheckHostInvariants(KEPMOColladaParser& parser,
                                             const std::vector<std::string>& fileIds);

// The weight calls of one skin layer, as the check above reads them: each call's vertex among
// `vertices` mesh vertices (-1 when the skin has no mesh), its influence count, and its span of
// the layer's joint and weight arrays, whose joint indices must be below `joints`. A span that
// runs past either array is reported, never read.
std::vector<std::string> CheckSkinWeights(const std::vector<KEPPolySurfaceVertexSkinLayer::Call>& calls,
                                          const std::vector<short>& jointList, size_t weightCount,
                                          int vertices, int joints, const std::string& where);

}  // namespace kepmo_test

#endif
