// FindNode: the index-th child element of a name, found by continuing the scan where an earlier
// look-up on the same parent ended (the cursors of KEPXMLFindCursors.h), so that reading a wide
// parent's children one after the other, by index or by position, is amortised constant time
// per child however many other look-ups come between.
#include <climits>
#include <cstring>

#include "KEPXMLDocumentState.h"
#include "KEPXMLFindCursors.h"
#include "KEPXMLLayer.h"

using kep_host::HasChildren;
using kep_host::Impl;
using kep_host::IsElementNamed;
using kep_host::Node;

KEPIDOMNode_var KEPMOXMLParserUtils::FindNode(const KEPIDOMNode_var& node, const char* name,
                                              int index, int start, int* pos) {
  if (node.IsNull() || !name || index < 0) return KEPIDOMNode_var();
  if (start < 0) start = 0;
  pugi::xml_node parent = Node(node->GetImpl());
  if (!HasChildren(parent.type())) return KEPIDOMNode_var();
  KEPIXMLDocumentState* doc = node->GetDocumentState();
  void* parentImpl = node->GetImpl();
  using Cursors = kep_host::FindCursors;
  using FindCursor = Cursors::Cursor;
  Cursors& cursors = doc->findCursors;
  auto known = cursors.parents.find(parentImpl);
  FindCursor* ways = known == cursors.parents.end() ? nullptr : known->second.way;

  // Where to begin: `cur` at position `curPos` is the first child examined, and `skip`
  // matches are passed over before one is returned.
  pugi::xml_node cur;
  long long curPos = 0;
  int skip = index;
  bool placed = false;

  // 1. The same sequence continued: same name and start, a rank at or below the one asked.
  FindCursor* same = nullptr;
  for (int w = 0; ways && w < Cursors::kWays; ++w) {
    FindCursor& e = ways[w];
    if (e.child && e.start == start && e.index <= index && std::strcmp(Node(e.child).name(), name) == 0 &&
        (!same || e.index > same->index)) {
      same = &e;
    }
  }
  if (same) {
    if (same->index == index) {
      if (pos) *pos = same->pos;
      same->stamp = ++cursors.clock;
      return KEPIDOMNode_var(doc, same->child);
    }
    cur = Node(same->child).next_sibling();
    curPos = same->pos + 1LL;
    skip = index - same->index - 1;
    placed = true;
  }

  // 2. Otherwise reach position `start`, from the first child or from the remembered child
  // of this parent that is nearest to it (forward or backward).
  if (!placed) {
    cur = parent.first_child();
    curPos = 0;
    long long best = start;  // steps from the first child
    for (int w = 0; ways && w < Cursors::kWays; ++w) {
      const FindCursor& e = ways[w];
      if (!e.child) continue;
      const long long d = static_cast<long long>(start) - e.pos;
      if ((d >= 0 ? d : -d) < best) {
        best = d >= 0 ? d : -d;
        cur = Node(e.child);
        curPos = e.pos;
      }
    }
    while (cur && curPos < start) {
      cur = cur.next_sibling();
      ++curPos;
    }
    while (cur && curPos > start) {
      cur = cur.previous_sibling();
      --curPos;
    }
  }

  const long long from = curPos;
  for (; cur; cur = cur.next_sibling(), ++curPos) {
    if (!IsElementNamed(cur, name)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (curPos > INT_MAX) break;  // a position the caller could not hold
    // Remember the look-up of a wide parent (one already remembered, or a look-up that had to
    // walk past a few children or to a far position): in place of this sequence's entry (same
    // name), or of the least recently used way.
    if (!ways && (curPos - from >= Cursors::kWideFrom || curPos >= Cursors::kWideFrom)) {
      ways = cursors.parents[parentImpl].way;
    }
    if (ways) {
      FindCursor* slot = nullptr;
      for (int w = 0; w < Cursors::kWays && !slot; ++w) {
        FindCursor& e = ways[w];
        if (e.child && std::strcmp(Node(e.child).name(), name) == 0) slot = &e;
      }
      if (!slot) {
        slot = &ways[0];
        for (int w = 1; w < Cursors::kWays; ++w) {
          if (ways[w].stamp < slot->stamp) slot = &ways[w];
        }
      }
      slot->child = Impl(cur);
      slot->pos = static_cast<int>(curPos);
      slot->index = index;
      slot->start = start;
      slot->stamp = ++cursors.clock;
    }
    if (pos) *pos = static_cast<int>(curPos);
    return KEPIDOMNode_var(doc, Impl(cur));
  }
  return KEPIDOMNode_var();
}
