// Triangulation of one polygon of a mesh (the extended import's polylists, polygons): the
// corners of a polygon, as indices into the mesh's positions, become triangles of corner numbers
// that keep the polygon's winding and cover it without leaving it.
#ifndef KEPMO_COLLADA_TRIANGULATE_H
#define KEPMO_COLLADA_TRIANGULATE_H

#include <cstddef>

#include "KEPMOColladaInternal.h"

namespace kepmo {
namespace detail {

// Above this many tests of a corner against a candidate ear per corner of a polygon, ear
// clipping gives up and the part of the polygon not yet clipped is cut as a fan: ear clipping is
// quadratic in the worst case, and one hostile polygon of a million corners must not take hours.
// Real concave polygons stay far below it (a polygon of n corners with r reflex corners takes
// about n x r tests).
constexpr long long kEarTestsPerCorner = 256;
// The same bound on bridging holes into their polygon's ring: each hole costs a walk round the
// ring it joins, so many holes in one long ring would be quadratic.
constexpr long long kHoleWorkPerCorner = 256;

// One triangulator serves the polygons of a mesh one after the other; its working arrays come
// from the host allocator and grow to the largest polygon.
class PolygonTriangulator {
 public:
  explicit PolygonTriangulator(KEPMemAllocator& allocator) : m_allocator(allocator) {}
  ~PolygonTriangulator();
  PolygonTriangulator(const PolygonTriangulator&) = delete;
  PolygonTriangulator& operator=(const PolygonTriangulator&) = delete;

  // The triangles of a polygon of `count` corners: corner k is at position positionIndex[k]
  // (every index lies within `positions`, 3 doubles each). Writes the corner numbers (0 ..
  // count - 1) of each triangle to `out`, which has room for 3 x (count - 2) of them, and gives
  // the number of triangles, or -1 when a working array was refused.
  //   - 3 corners: the triangle as it stands.
  //   - 4 corners: split along the diagonal from the second to the fourth corner, (0, 1, 3) and
  //     (3, 1, 2), as the default import splits quadrilaterals, unless that diagonal lies
  //     outside (the first or the third corner is reflex in the quadrilateral's plane): then
  //     along the other one, (0, 1, 2) and (2, 3, 0). Repeated corners are left to the body
  //     construction, which skips the triangles that repeat a position.
  //   - more: a corner that repeats the position of the corner before it (cyclically) is left
  //     out, and a polygon of fewer than 3 corners then gives no triangle. The rest is
  //     projected on its plane (the Newell normal); a convex polygon is cut as a fan from its
  //     first corner kept, a concave one by ear clipping (see kEarTestsPerCorner). A polygon
  //     without a plane (its corners on one line) or that crosses itself so that no ear is
  //     left is cut as a fan: its triangles are then as good as its corners allow.
  int Triangulate(const int* positionIndex, int count, const double* positions, int* out);

  // The triangles of a polygon with holes: `rings` rings of corners one after the other, ring 0
  // the outer one (corners 0 .. ends[0] - 1), ring r the corners ends[r - 1] .. ends[r] - 1.
  // Each hole is bridged into the outer ring (from its corner farthest along the projection's
  // first axis to a corner of the ring it sees, as Eberly's method does, holes in order of that
  // corner), and the one ring that results is triangulated as above, so that the holes stay
  // open. Writes corner numbers (0 .. ends[rings - 1] - 1) to `out`, which has room for
  // 3 x (corners + 2 x (rings - 1) - 2) of them; gives the number of triangles (-1 when a
  // working array was refused). A hole of fewer than 3 corners or of no area, one whose corner
  // is not inside the ring (outside it, or in another hole), and the holes left when bridging
  // would pass kHoleWorkPerCorner tests per corner are left out and counted in `holesLeftOut`.
  // A hole that touches or crosses the ring still gives triangles of the polygon's corners.
  int TriangulateWithHoles(const int* positionIndex, const int* ends, int rings, const double* positions, int* out,
                           int& holesLeftOut);

 private:
  bool Reserve(int count);
  int Fan(const int* ring, int count, int* out) const;
  int ClipEars(int count, int* out);

  KEPMemAllocator& m_allocator;
  int m_capacity = 0;
  int* m_ring = nullptr;      // corner numbers of the corners kept
  double* m_points = nullptr;  // their projections, 2 per corner
  int* m_next = nullptr;       // ear clipping's doubly linked ring, over ring entries
  int* m_previous = nullptr;
  int* m_reflex = nullptr;     // ring entries that were reflex at the start
  unsigned char* m_flags = nullptr;  // per ring entry: clipped, reflex
};

}  // namespace detail
}  // namespace kepmo

#endif
