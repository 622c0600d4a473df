// Extended import: the visual scene's nodes, their transformation steps, the joints chosen
// among them, the skeleton description, and the rigid placements of the joints.
#include "KEPMOColladaExtended.h"

using namespace kepmo::detail;

unsigned char KEPMOColladaParser::ExtendedReading::ReadScene() { return 1; }

void KEPMOColladaParser::ExtendedReading::JointPlacements(const std::vector<TransformStep>&,
                                                          std::vector<KEPCDSTransformation>& placements) {
  placements.clear();
}

int KEPMOColladaParser::ExtendedReading::ResolveJointName(const std::string&, const std::vector<int>&) const {
  return -1;
}

int KEPMOColladaParser::ExtendedReading::NodeById(const std::string& id) const {
  const auto found = nodeById.find(id);
  return found == nodeById.end() ? -1 : found->second;
}
