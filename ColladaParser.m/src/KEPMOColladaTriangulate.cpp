// Triangulation of one polygon: quadrilaterals as the default import splits them, convex
// polygons as fans, concave ones by ear clipping in the polygon's plane.
#include "KEPMOColladaTriangulate.h"

#include <algorithm>
#include <cmath>

using namespace kepmo::detail;

namespace {

enum : unsigned char { kClipped = 1, kReflex = 2 };

const double* PositionAt(const double* positions, int index) { return positions + 3 * static_cast<size_t>(index); }

// The Newell normal of a closed ring of points: twice the polygon's vector area, which points
// to the side from which the corners turn counter-clockwise, for planar and nearly planar
// polygons alike.
template <class Point>
void NewellNormal(int count, Point point, double n[3]) {
  n[0] = n[1] = n[2] = 0.0;
  for (int i = 0; i < count; ++i) {
    const double* a = point(i);
    const double* b = point(i + 1 == count ? 0 : i + 1);
    n[0] += (a[1] - b[1]) * (a[2] + b[2]);
    n[1] += (a[2] - b[2]) * (a[0] + b[0]);
    n[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
}

// Projection on the coordinate plane most nearly parallel to a polygon of normal n, mirrored
// where needed so that the polygon runs counter-clockwise there, relative to an origin (for the
// precision of far-off meshes).
struct PlaneProjection {
  explicit PlaneProjection(const double n[3]) {
    int axis = 0;
    if (std::fabs(n[1]) > std::fabs(n[axis])) axis = 1;
    if (std::fabs(n[2]) > std::fabs(n[axis])) axis = 2;
    u = axis == 0 ? 1 : axis == 1 ? 2 : 0;
    v = axis == 0 ? 2 : axis == 1 ? 0 : 1;
    mirror = n[axis] > 0.0 ? 1.0 : -1.0;
  }
  // q: the 2 coordinates of p.
  void Project(const double* p, const double* origin, double* q) const {
    q[0] = mirror * (p[u] - origin[u]);
    q[1] = p[v] - origin[v];
  }
  int u, v;
  double mirror;
};

// The turn at b of the path a, b, c seen along n (positive: counter-clockwise).
double Turn(const double* a, const double* b, const double* c, const double n[3]) {
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
  return n[0] * (u[1] * v[2] - u[2] * v[1]) + n[1] * (u[2] * v[0] - u[0] * v[2]) + n[2] * (u[0] * v[1] - u[1] * v[0]);
}

// Twice the signed area of the 2D triangle a, b, c (positive: counter-clockwise).
double Orient(const double* a, const double* b, const double* c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// How often the sign of one coordinate's step changes going once round the ring (steps of no
// change left out). A ring that only turns one way and goes round once changes at most twice.
int SignChanges(const double* points, int count, int coordinate) {
  int first = 0, last = 0, changes = 0;
  for (int i = 0; i < count; ++i) {
    const int j = i + 1 == count ? 0 : i + 1;
    const double step = points[2 * static_cast<size_t>(j) + static_cast<size_t>(coordinate)] -
                        points[2 * static_cast<size_t>(i) + static_cast<size_t>(coordinate)];
    const int sign = step > 0.0 ? 1 : step < 0.0 ? -1 : 0;
    if (sign == 0) continue;
    if (first == 0) first = sign;
    else if (sign != last) ++changes;
    last = sign;
  }
  if (first != 0 && last != first) ++changes;
  return changes;
}

}  // namespace

PolygonTriangulator::~PolygonTriangulator() {
  m_allocator.Free(m_ring);
  m_allocator.Free(m_points);
  m_allocator.Free(m_next);
  m_allocator.Free(m_previous);
  m_allocator.Free(m_reflex);
  m_allocator.Free(m_flags);
}

bool PolygonTriangulator::Reserve(int count) {
  if (count <= m_capacity) return true;
  m_allocator.Free(m_ring);
  m_allocator.Free(m_points);
  m_allocator.Free(m_next);
  m_allocator.Free(m_previous);
  m_allocator.Free(m_reflex);
  m_allocator.Free(m_flags);
  m_ring = m_next = m_previous = m_reflex = nullptr;
  m_points = nullptr;
  m_flags = nullptr;
  m_capacity = 0;
  const size_t n = static_cast<size_t>(count);
  m_ring = static_cast<int*>(m_allocator.Allocate(n * sizeof(int)));
  m_points = static_cast<double*>(m_allocator.Allocate(2 * n * sizeof(double)));
  m_next = static_cast<int*>(m_allocator.Allocate(n * sizeof(int)));
  m_previous = static_cast<int*>(m_allocator.Allocate(n * sizeof(int)));
  m_reflex = static_cast<int*>(m_allocator.Allocate(n * sizeof(int)));
  m_flags = static_cast<unsigned char*>(m_allocator.Allocate(n));
  if (!m_ring || !m_points || !m_next || !m_previous || !m_reflex || !m_flags) return false;
  m_capacity = count;
  return true;
}

int PolygonTriangulator::Fan(const int* ring, int count, int* out) const {
  int triangles = 0;
  for (int i = 1; i + 1 < count; ++i, ++triangles) {
    int* t = out + 3 * static_cast<size_t>(triangles);
    t[0] = ring[0], t[1] = ring[i], t[2] = ring[i + 1];
  }
  return triangles;
}

int PolygonTriangulator::Triangulate(const int* positionIndex, int count, const double* positions, int* out) {
  if (count < 3) return 0;
  if (count == 3) {
    out[0] = 0, out[1] = 1, out[2] = 2;
    return 1;
  }
  if (count == 4) {
    const double* p[4];
    for (int k = 0; k < 4; ++k) p[k] = PositionAt(positions, positionIndex[k]);
    double n[3];
    NewellNormal(4, [&p](int i) { return p[i]; }, n);
    // The diagonal from the second to the fourth corner lies inside unless the first or the
    // third corner is reflex (a quadrilateral has at most one).
    static const int kDefault[6] = {0, 1, 3, 3, 1, 2};
    static const int kOther[6] = {0, 1, 2, 2, 3, 0};
    const int* order = Turn(p[3], p[0], p[1], n) < 0.0 || Turn(p[1], p[2], p[3], n) < 0.0 ? kOther : kDefault;
    for (int k = 0; k < 6; ++k) out[k] = order[k];
    return 2;
  }

  if (!Reserve(count)) return -1;
  // The corners kept: none that repeats the position of the one before it.
  int m = 0;
  for (int k = 0; k < count; ++k)
    if (m == 0 || positionIndex[k] != positionIndex[m_ring[m - 1]]) m_ring[m++] = k;
  while (m > 1 && positionIndex[m_ring[m - 1]] == positionIndex[m_ring[0]]) --m;
  if (m < 3) return 0;
  if (m == 3) return Fan(m_ring, m, out);

  const int* ring = m_ring;
  auto point = [&](int i) { return PositionAt(positions, positionIndex[ring[i]]); };
  double n[3];
  NewellNormal(m, point, n);
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(length > 0.0) || !std::isfinite(length)) return Fan(m_ring, m, out);

  // Projected on the polygon's plane, relative to the first corner.
  const PlaneProjection plane(n);
  const double* origin = point(0);
  double extent = 0.0;
  for (int i = 0; i < m; ++i) {
    double* q = m_points + 2 * static_cast<size_t>(i);
    plane.Project(point(i), origin, q);
    extent = std::fmax(extent, std::fmax(std::fabs(q[0]), std::fabs(q[1])));
  }

  // Convex: no corner turns clockwise (beyond rounding), and the ring goes round once.
  const double tolerance = 1e-12 * extent * extent;
  bool convex = SignChanges(m_points, m, 0) <= 2 && SignChanges(m_points, m, 1) <= 2;
  for (int i = 0; convex && i < m; ++i) {
    const int before = i == 0 ? m - 1 : i - 1, after = i + 1 == m ? 0 : i + 1;
    if (Orient(m_points + 2 * static_cast<size_t>(before), m_points + 2 * static_cast<size_t>(i),
               m_points + 2 * static_cast<size_t>(after)) < -tolerance)
      convex = false;
  }
  if (convex) return Fan(m_ring, m, out);
  return ClipEars(m, out);
}

int PolygonTriangulator::ClipEars(int m, int* out) {
  const double* P = m_points;
  auto at = [P](int i) { return P + 2 * static_cast<size_t>(i); };
  int reflexCount = 0;
  for (int i = 0; i < m; ++i) {
    m_next[i] = i + 1 == m ? 0 : i + 1;
    m_previous[i] = i == 0 ? m - 1 : i - 1;
    m_flags[i] = 0;
    if (Orient(at(m_previous[i]), at(i), at(m_next[i])) <= 0.0) {
      m_flags[i] = kReflex;
      m_reflex[reflexCount++] = i;
    }
  }

  // An ear: a corner that turns counter-clockwise, whose triangle with its neighbours holds no
  // other corner (on its edges included). Only reflex corners can lie in it; corners that lie
  // on one of the triangle's own corners (a ring that touches itself) are not in its way. Each
  // test is counted against the budget, and the list of reflex corners drops those that have
  // been clipped or have become convex.
  const long long budget = kEarTestsPerCorner * m;
  long long tests = 0;
  auto isEar = [&](int a, int b, int c) {
    ++tests;
    if (m_flags[b] & kReflex) return false;
    const double* pa = at(a);
    const double* pb = at(b);
    const double* pc = at(c);
    if (!(Orient(pa, pb, pc) > 0.0)) return false;
    int kept = 0;
    bool ear = true;
    int i = 0;
    for (; i < reflexCount; ++i) {
      const int j = m_reflex[i];
      if ((m_flags[j] & kClipped) || !(m_flags[j] & kReflex)) continue;
      m_reflex[kept++] = j;
      if (j == a || j == c) continue;
      ++tests;
      const double* q = at(j);
      const bool onCorner = (q[0] == pa[0] && q[1] == pa[1]) || (q[0] == pb[0] && q[1] == pb[1]) ||
                            (q[0] == pc[0] && q[1] == pc[1]);
      if (!onCorner && Orient(pa, pb, q) >= 0.0 && Orient(pb, pc, q) >= 0.0 && Orient(pc, pa, q) >= 0.0) {
        ear = false;
        ++i;
        break;
      }
    }
    for (; i < reflexCount; ++i) m_reflex[kept++] = m_reflex[i];
    reflexCount = kept;
    return ear;
  };

  int triangles = 0;
  auto emit = [&](int a, int b, int c) {
    int* t = out + 3 * static_cast<size_t>(triangles);
    t[0] = m_ring[a], t[1] = m_ring[b], t[2] = m_ring[c];
    ++triangles;
  };

  int remaining = m;
  int current = 0;
  int stalled = 0;
  while (remaining > 3 && tests <= budget && stalled <= remaining) {
    const int a = m_previous[current], c = m_next[current];
    if (!isEar(a, current, c)) {
      current = c;
      ++stalled;
      continue;
    }
    emit(a, current, c);
    m_flags[current] |= kClipped;
    m_next[a] = c;
    m_previous[c] = a;
    --remaining;
    // Clipping an ear can only make its neighbours convex.
    for (const int k : {a, c})
      if ((m_flags[k] & kReflex) && Orient(at(m_previous[k]), at(k), at(m_next[k])) > 0.0)
        m_flags[k] = static_cast<unsigned char>(m_flags[k] & ~kReflex);
    current = a;
    stalled = 0;
  }
  // What is left (the last triangle, or a ring in which no ear was found in time) as a fan.
  for (int k = m_next[current]; m_next[k] != current; k = m_next[k]) emit(current, k, m_next[k]);
  return triangles;
}

int PolygonTriangulator::TriangulateWithHoles(const int* positionIndex, const int* ends, int rings,
                                              const double* positions, int* out, int& holesLeftOut) {
  holesLeftOut = 0;
  const int outer = ends[0];
  const int total = ends[rings - 1];
  if (rings <= 1) return Triangulate(positionIndex, outer, positions, out);
  holesLeftOut = rings - 1;
  // The outer ring's plane: without one (its corners on a line) there is nothing to bridge in.
  double n[3];
  NewellNormal(outer, [&](int i) { return PositionAt(positions, positionIndex[i]); }, n);
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (outer < 3 || !(length > 0.0) || !std::isfinite(length)) return Triangulate(positionIndex, outer, positions, out);

  // Every corner projected as Triangulate projects (the outer ring counter-clockwise).
  const PlaneProjection plane(n);
  const double* origin = PositionAt(positions, positionIndex[0]);
  const long long most = static_cast<long long>(total) + 2LL * (rings - 1);
  Scratch<double> points(m_allocator, 2LL * total, Unset{});
  Scratch<int> corner(m_allocator, most, Unset{});  // the ring being built: node -> corner
  Scratch<int> next(m_allocator, most, Unset{});
  Scratch<int> merged(m_allocator, most, Unset{});  // the final ring's corners, and their positions
  Scratch<int> mergedPositions(m_allocator, most, Unset{});
  Scratch<int> mergedOut(m_allocator, 3 * (most - 2), Unset{});
  if (!points || !corner || !next || !merged || !mergedPositions || !mergedOut) return -1;
  for (int k = 0; k < total; ++k)
    plane.Project(PositionAt(positions, positionIndex[k]), origin, &points[2 * static_cast<size_t>(k)]);
  auto x = [&](int c) { return points[2 * static_cast<size_t>(c)]; };
  auto y = [&](int c) { return points[2 * static_cast<size_t>(c) + 1]; };

  // The holes that can be bridged: at least 3 corners and an area; each with its corner of
  // greatest x (the bridge's end), wound clockwise.
  struct Hole {
    int begin, end, rightmost;
    bool clockwise;
  };
  Scratch<Hole> holes(m_allocator, rings - 1, Unset{});
  if (!holes) return -1;
  size_t holeCount = 0;
  for (int r = 1; r < rings; ++r) {
    const int begin = ends[r - 1], end = ends[r];
    if (end - begin < 3) continue;
    double area = 0.0;
    int rightmost = begin;
    for (int k = begin; k < end; ++k) {
      const int after = k + 1 == end ? begin : k + 1;
      area += x(k) * y(after) - x(after) * y(k);
      if (x(k) > x(rightmost) || (x(k) == x(rightmost) && y(k) > y(rightmost))) rightmost = k;
    }
    if (!(std::fabs(area) > 0.0) || !std::isfinite(area)) continue;
    holes[holeCount++] = Hole{begin, end, rightmost, area < 0.0};
  }
  std::sort(holes.Get(), holes.Get() + holeCount, [&](const Hole& a, const Hole& b) {
    return x(a.rightmost) > x(b.rightmost) || (x(a.rightmost) == x(b.rightmost) && a.begin < b.begin);
  });

  int nodes = 0;
  for (int k = 0; k < outer; ++k, ++nodes) {
    corner[static_cast<size_t>(k)] = k;
    next[static_cast<size_t>(k)] = k + 1 == outer ? 0 : k + 1;
  }
  const long long budget = kHoleWorkPerCorner * static_cast<long long>(total);
  long long work = 0;
  for (size_t h = 0; h < holeCount; ++h) {
    const Hole& hole = holes[h];
    work += 2LL * nodes;
    if (work > budget) break;
    const int m = hole.rightmost;
    const double mx = x(m), my = y(m);
    // The ray from M along +x: the crossings of the ring's edges (half-open in y, so that a
    // corner on the ray counts once) tell whether M is inside, the nearest one where it meets
    // the ring.
    int crossings = 0, hit = -1;
    double hitX = 0.0;
    int node = 0;
    do {
      const int after = next[static_cast<size_t>(node)];
      const int a = corner[static_cast<size_t>(node)], b = corner[static_cast<size_t>(after)];
      if ((y(a) > my) != (y(b) > my)) {
        const double cx = x(a) + (my - y(a)) * (x(b) - x(a)) / (y(b) - y(a));
        if (cx > mx) {
          ++crossings;
          if (hit < 0 || cx < hitX) hit = node, hitX = cx;
        }
      }
      node = after;
    } while (node != 0);
    if (crossings % 2 == 0 || hit < 0) continue;
    // The edge's end of greater x, unless a corner inside the triangle M, hit point, that end
    // hides it: then the one of those seen at the smallest angle from the ray (the nearest of
    // equal angles).
    const int hitNext = next[static_cast<size_t>(hit)];
    int bridge = x(corner[static_cast<size_t>(hit)]) > x(corner[static_cast<size_t>(hitNext)]) ? hit : hitNext;
    const double px = x(corner[static_cast<size_t>(bridge)]), py = y(corner[static_cast<size_t>(bridge)]);
    const double t0[2] = {mx, my}, t1[2] = {hitX, my}, t2[2] = {px, py};
    const double side = Orient(t0, t1, t2);
    if (side != 0.0) {
      double bestTan = 0.0, bestDx = 0.0;
      int best = -1;
      node = 0;
      do {
        const int c = corner[static_cast<size_t>(node)];
        const double q[2] = {x(c), y(c)};
        if (node != bridge && !(q[0] == px && q[1] == py) && q[0] > mx) {
          const double s0 = Orient(t0, t1, q) * side, s1 = Orient(t1, t2, q) * side, s2 = Orient(t2, t0, q) * side;
          if (s0 >= 0.0 && s1 >= 0.0 && s2 >= 0.0) {
            const double dx = q[0] - mx, tangent = std::fabs(q[1] - my) / dx;
            if (best < 0 || tangent < bestTan || (tangent == bestTan && dx < bestDx)) best = node, bestTan = tangent, bestDx = dx;
          }
        }
        node = next[static_cast<size_t>(node)];
      } while (node != 0);
      if (best >= 0) bridge = best;
    }
    // bridge -> M -> the hole round (clockwise) -> M again -> bridge again -> what followed.
    const int count = hole.end - hole.begin;
    const int resume = next[static_cast<size_t>(bridge)];
    int last = bridge;
    for (int step = 0; step <= count; ++step) {
      int offset = (m - hole.begin) + (hole.clockwise ? step : -step);
      offset = ((offset % count) + count) % count;
      corner[static_cast<size_t>(nodes)] = hole.begin + offset;
      next[static_cast<size_t>(last)] = nodes;
      last = nodes++;
    }
    corner[static_cast<size_t>(nodes)] = corner[static_cast<size_t>(bridge)];
    next[static_cast<size_t>(last)] = nodes;
    next[static_cast<size_t>(nodes)] = resume;
    ++nodes;
    --holesLeftOut;
  }

  int count = 0;
  int node = 0;
  do {
    merged[static_cast<size_t>(count)] = corner[static_cast<size_t>(node)];
    mergedPositions[static_cast<size_t>(count)] = positionIndex[corner[static_cast<size_t>(node)]];
    ++count;
    node = next[static_cast<size_t>(node)];
  } while (node != 0);
  const int triangles = Triangulate(mergedPositions.Get(), count, positions, mergedOut.Get());
  if (triangles < 0) return -1;
  for (size_t k = 0; k < 3 * static_cast<size_t>(triangles); ++k) out[k] = merged[static_cast<size_t>(mergedOut[k])];
  return triangles;
}
