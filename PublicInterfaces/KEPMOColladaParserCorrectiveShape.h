// A caller's corrective shape record.
#ifndef KEPMO_COLLADA_PARSER_CORRECTIVE_SHAPE_H
#define KEPMO_COLLADA_PARSER_CORRECTIVE_SHAPE_H

#include <cstdint>

// Two fields that the module passes, unchanged and in array order, to
// KEPMOSkinnedSkeletonDescription::AddCorrectiveShape when a skinned skeleton is made. The
// module interprets neither. Records are copied bit for bit.
struct KEPMOColladaParserCorrectiveShape {
  int first;
  intptr_t second;
};

#endif
