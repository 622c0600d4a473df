// One invariant check over everything a parser handed to the host, run after imports in the
// tests and under fuzzing: joint parents before children, indices in range, meshes whose
// triangles and mappings point at existing vertices, skin weights on existing vertices and
// joints, skeletons and motions of the parser's description.
#ifndef KEPMO_HOST_INVARIANTS_H
#define KEPMO_HOST_INVARIANTS_H

#include <string>
#include <vector>

#include "KEPMOColladaParser.h"

namespace kepmo_test {

// Every broken invariant, as a readable line; empty when all hold. fileIds are the identifiers
// the parser read documents under.
std::vector<std::string> CheckHostInvariants(KEPMOColladaParser& parser,
                                             const std::vector<std::string>& fileIds);

}  // namespace kepmo_test

#endif
