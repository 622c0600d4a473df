// The cursors of FindNode look-ups on wide parents, kept per document (KEPXMLDocumentState.h),
// so that a scan of a parent's children (the index-th child for index 0, 1, 2, ..., or from
// position p + 1 after a match at p) continues where the last look-up ended, whatever other
// look-ups come between. Only parents whose look-ups went past a few children are kept: a
// narrow parent is walked from its start, which costs no more than the look-up in this table.
// FindNode (KEPXMLFindNode.cpp) is the one reader and writer.
#ifndef KEP_XML_FIND_CURSORS_H
#define KEP_XML_FIND_CURSORS_H

#include <unordered_map>

namespace kep_host {

struct FindCursors {
  struct Cursor {
    void* child = nullptr;  // the match (an element named as searched); null: unused
    int pos = -1;           // its child position
    int index = -1;         // its rank among the matches counted from `start`
    int start = -1;
    unsigned stamp = 0;  // recency, for replacement
  };
  // Ways per parent, and the children a look-up walks before its parent is kept.
  enum { kWays = 4, kWideFrom = 16 };
  struct Ways {
    Cursor way[kWays];
  };

  std::unordered_map<void*, Ways> parents;
  unsigned clock = 0;
};

}  // namespace kep_host

#endif
