// The caller's handler of import events.
#ifndef KEPMO_COLLADA_PARSER_EVENT_HANDLER_H
#define KEPMO_COLLADA_PARSER_EVENT_HANDLER_H

#include "KEPMOColladaExport.h"

class KEPMOSkeletonDescription;

// A host implements this to learn when the import has built a skeleton description from a
// document. SkeletonDescriptionCreated is called once per parser, after the whole joint
// hierarchy has been read and the description stored in the parser (never for a description
// adopted with UseExternalSkeletonDescription). Its result is not used. The description stays
// owned by the parser.
class KEPMO_COLLADA_API KEPMOColladaParserEventHandler {
 public:
  virtual int SkeletonDescriptionCreated(KEPMOSkeletonDescription* description) = 0;
  virtual ~KEPMOColladaParserEventHandler() = default;
};

#endif
