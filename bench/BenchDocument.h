// The benchmark document generator: writes COLLADA documents of a chosen size in the subset the
// import reads, deterministically (the same options give the same bytes).
//
// A document holds:
// - a visual scene with one top-level JOINT hierarchy (node ids "joint<i>", sids "J<i>", one
//   <matrix sid="transform"> each), a NODE that instances the skin controller (for readers that
//   build their scene from instances), and a MAX3D frame rate of 30;
// - one sampled matrix animation per joint: INPUT (key times, accessor count = keys), OUTPUT
//   (float_array of 16 x keys numbers), INTERPOLATION (LINEAR), channel target
//   "joint<i>/transform";
// - one mesh: a bent grid of positions with per-position normals and texture coordinates, as
//   a <triangles> with VERTEX/NORMAL/TEXCOORD inputs at offsets 0/1/2, or, with `polylist`, as a
//   <polylist> of quadrilaterals (and one triangle when the triangle count is odd) that
//   triangulates into exactly the triangles of the <triangles> form, or, with `polygons`, as a
//   <polygons> of the same faces, one <p> each;
//   with `hexagons`, the grid's cells are joined in pairs into hexagons, laid in rows as bricks
//   (each row shifted by a cell against the one below, a single cell at the row's ends where
//   no pair fits), and the grid points that are the middle corners of the hexagons' long sides
//   are moved down by a quarter row, so that every hexagon is convex with no straight corner:
//   a honeycomb of the same surface, the same positions, normals and texture coordinates, and
//   the same triangle count after triangulation (a hexagon is four triangles, two cells'
//   worth). Its <triangles> form lists each hexagon as the fan from its first corner;
// - one skin of that mesh: bind_shape_matrix, joints (Name_array of every sid, INV_BIND_MATRIX
//   of every joint's rest pose), vertex_weights with 1 to 4 influences per position.
//
// Header-only and plain C++17 so that the generator program and the tests share it.
#ifndef KEPMO_BENCH_DOCUMENT_H
#define KEPMO_BENCH_DOCUMENT_H

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kepmo_bench {

struct DocumentOptions {
  int joints = 60;
  int keys = 100;
  int triangles = 20000;
  bool polylist = false;   // <polylist> (else <triangles>, unless `polygons`)
  bool polygons = false;   // <polygons>, one <p> per face
  bool hexagons = false;   // cells joined into convex hexagons
  uint64_t seed = 20240611;
};

// What a document holds, as the generator announces it.
struct DocumentCounts {
  int joints = 0;
  int keys = 0;
  int triangles = 0;
  int polygons = 0;    // primitive count: triangles, or the polylist's or polygons' faces
  int positions = 0;   // COLLADA positions (also normals and texture coordinates)
  int influences = 0;  // sum of the vcount values of the skin (also the weight count)
  int gridColumns = 0;
  size_t bytes = 0;
};

// The three preset sizes. False for an unknown name.
inline bool PresetOptions(std::string_view name, DocumentOptions& options) {
  if (name == "small") {
    options.joints = 60, options.keys = 100, options.triangles = 20000;
  } else if (name == "medium") {
    options.joints = 100, options.keys = 1000, options.triangles = 200000;
  } else if (name == "large") {
    options.joints = 150, options.keys = 3000, options.triangles = 1500000;
  } else {
    return false;
  }
  return true;
}

// Buffered text output to a FILE or a string. Numbers are formatted with std::to_chars straight
// into the buffer; the buffer goes out in large writes.
class TextOut {
 public:
  explicit TextOut(FILE* file) : m_file(file) { m_buffer.resize(kBufferSize); }
  explicit TextOut(std::string* text) : m_text(text) { m_buffer.resize(kBufferSize); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { Flush(); }

  void Put(std::string_view s) {
    if (s.size() > kBufferSize - m_used) {
      Flush();
      if (s.size() > kBufferSize) {
        Emit(s.data(), s.size());
        return;
      }
    }
    std::memcpy(m_buffer.data() + m_used, s.data(), s.size());
    m_used += s.size();
  }
  void Put(char c) {
    if (m_used == kBufferSize) Flush();
    m_buffer[m_used++] = c;
  }
  void Int(long long v) {
    Reserve(24);
    char* b = m_buffer.data() + m_used;
    m_used += static_cast<size_t>(std::to_chars(b, b + 24, v).ptr - b);
  }
  // A decimal number with at most `decimals` fraction digits, trailing zeros (and a bare
  // point) dropped, and no negative zero: "0.5", "1", "-0.1234".
  void Fixed(double v, int decimals) {
    Reserve(64);
    char* b = m_buffer.data() + m_used;
    char* e = std::to_chars(b, b + 64, v, std::chars_format::fixed, decimals).ptr;
    if (decimals > 0) {
      while (e[-1] == '0') --e;
      if (e[-1] == '.') --e;
    }
    if (e - b == 2 && b[0] == '-' && b[1] == '0') {
      b[0] = '0';
      e = b + 1;
    }
    m_used += static_cast<size_t>(e - b);
  }
  void Flush() {
    if (m_used) Emit(m_buffer.data(), m_used);
    m_used = 0;
  }
  size_t Bytes() const { return m_bytes + m_used; }
  bool Ok() const { return m_ok; }

 private:
  static constexpr size_t kBufferSize = size_t(4) << 20;
  void Reserve(size_t n) {
    if (kBufferSize - m_used < n) Flush();
  }
  void Emit(const char* p, size_t n) {
    if (m_file) {
      if (std::fwrite(p, 1, n, m_file) != n) m_ok = false;
    } else {
      m_text->append(p, n);
    }
    m_bytes += n;
  }
  FILE* m_file = nullptr;
  std::string* m_text = nullptr;
  std::vector<char> m_buffer;
  size_t m_used = 0;
  size_t m_bytes = 0;
  bool m_ok = true;
};

namespace detail {

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform in [-1, 1).
  double Signed() { return 2.0 * Unit() - 1.0; }

 private:
  uint64_t m_state;
};

// Row-major 4x4 rigid transformation: rotation in rows/columns 0-2, translation in column 3.
struct Matrix {
  double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

inline Matrix AxisAngle(double ax, double ay, double az, double angle, double tx, double ty,
                        double tz) {
  double len = std::sqrt(ax * ax + ay * ay + az * az);
  if (len == 0) ax = 0, ay = 0, az = 1, len = 1;
  ax /= len, ay /= len, az /= len;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  Matrix r;
  double* m = r.m;
  m[0] = t * ax * ax + c, m[1] = t * ax * ay - s * az, m[2] = t * ax * az + s * ay, m[3] = tx;
  m[4] = t * ax * ay + s * az, m[5] = t * ay * ay + c, m[6] = t * ay * az - s * ax, m[7] = ty;
  m[8] = t * ax * az - s * ay, m[9] = t * ay * az + s * ax, m[10] = t * az * az + c, m[11] = tz;
  return r;
}

inline Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a.m[i * 4 + k] * b.m[k * 4 + j];
      r.m[i * 4 + j] = s;
    }
  return r;
}

// Inverse of a rigid transformation: transposed rotation, rotated and negated translation.
inline Matrix InverseRigid(const Matrix& a) {
  Matrix r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i * 4 + j] = a.m[j * 4 + i];
  for (int i = 0; i < 3; ++i)
    r.m[i * 4 + 3] = -(r.m[i * 4 + 0] * a.m[3] + r.m[i * 4 + 1] * a.m[7] + r.m[i * 4 + 2] * a.m[11]);
  return r;
}

// Number formats, tuned so that the three presets land near their announced sizes.
constexpr int kMatrixDecimals = 6;
constexpr int kTimeDecimals = 4;
constexpr int kPositionDecimals = 4;
constexpr int kNormalDecimals = 4;
constexpr int kTexCoordDecimals = 5;
constexpr int kWeightDecimals = 4;

// Joints hang in chains of this many from the root joint.
constexpr int kChainLength = 10;

inline int Parent(int joint) {
  if (joint == 0) return -1;
  return (joint - 1) % kChainLength == 0 ? 0 : joint - 1;
}

class Writer {
 public:
  Writer(const DocumentOptions& o, TextOut& out) : m_o(o), m_out(out), m_random(o.seed) {}

  DocumentCounts Run() {
    const int J = std::max(1, m_o.joints);
    const int T = std::max(0, m_o.triangles);
    m_counts.joints = J;
    m_counts.keys = std::max(0, m_o.keys);
    m_counts.triangles = T;
    const long long cells = (static_cast<long long>(T) + 1) / 2;
    m_columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(cells)))));
    m_rows = std::max(1, static_cast<int>((cells + m_columns - 1) / m_columns));
    m_counts.gridColumns = m_columns;
    m_counts.positions = (m_columns + 1) * (m_rows + 1);
    m_fullCells = T / 2;  // cells of two triangles; with an odd count one more holds one
    MakeFaces(cells);
    m_counts.polygons = m_o.polylist || m_o.polygons ? static_cast<int>(m_faces.size()) : T;

    MakeSkeleton(J);
    MakeInfluences();

    Put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
        "  <asset>\n"
        "    <contributor><authoring_tool>kepmo_bench_generate</authoring_tool></contributor>\n"
        "    <created>2024-01-01T00:00:00Z</created>\n"
        "    <modified>2024-01-01T00:00:00Z</modified>\n"
        "    <unit name=\"meter\" meter=\"1\"/>\n"
        "    <up_axis>Z_UP</up_axis>\n"
        "  </asset>\n");
    WriteAnimations();
    WriteGeometry();
    WriteController();
    WriteVisualScene();
    Put("  <scene>\n    <instance_visual_scene url=\"#Scene\"/>\n  </scene>\n</COLLADA>\n");
    m_out.Flush();
    m_counts.bytes = m_out.Bytes();
    return m_counts;
  }

 private:
  void Put(std::string_view s) { m_out.Put(s); }
  void Int(long long v) { m_out.Int(v); }

  void MakeSkeleton(int J) {
    m_rest.resize(J);
    m_world.resize(J);
    m_motionAxis.resize(J * 3);
    m_phase.resize(J);
    for (int j = 0; j < J; ++j) {
      const double ax = m_random.Signed(), ay = m_random.Signed(), az = m_random.Signed();
      const double angle = 0.3 * m_random.Signed();
      double tx = 0.02 * m_random.Signed(), ty = 0.02 * m_random.Signed(), tz = 0.1;
      if (j == 0) {
        tx = 0, ty = 0, tz = 1.0;
      } else if (Parent(j) == 0) {
        const double a = 6.283185307179586 * ((j - 1) / kChainLength) / 16.0;
        tx = 0.1 * std::cos(a), ty = 0.1 * std::sin(a), tz = 0.05;
      }
      m_rest[j] = AxisAngle(ax, ay, az, angle, tx, ty, tz);
      m_world[j] = Parent(j) < 0 ? m_rest[j] : Multiply(m_world[Parent(j)], m_rest[j]);
      m_motionAxis[j * 3] = m_random.Signed();
      m_motionAxis[j * 3 + 1] = m_random.Signed();
      m_motionAxis[j * 3 + 2] = m_random.Signed();
      m_phase[j] = 6.283185307179586 * m_random.Unit();
    }
  }

  // 1 to 4 influences per position, from consecutive joints around a base joint that follows
  // the grid row.
  void MakeInfluences() {
    const int P = m_counts.positions;
    const int J = m_counts.joints;
    m_vcount.resize(P);
    long long total = 0;
    for (int p = 0; p < P; ++p) {
      const int n = std::min(J, 1 + static_cast<int>(m_random.Next() % 4));
      m_vcount[p] = n;
      total += n;
    }
    m_counts.influences = static_cast<int>(total);
  }

  void Matrix16(const Matrix& a) {
    for (int i = 0; i < 16; ++i) {
      if (i) m_out.Put(' ');
      m_out.Fixed(a.m[i], kMatrixDecimals);
    }
  }

  void Accessor(std::string_view arrayId, long long count, int stride, std::string_view params) {
    Put("        <technique_common>\n          <accessor source=\"#");
    Put(arrayId);
    Put("\" count=\"");
    Int(count);
    Put("\" stride=\"");
    Int(stride);
    Put("\">");
    Put(params);
    Put("</accessor>\n        </technique_common>\n");
  }

  void WriteAnimations() {
    const int J = m_counts.joints, K = m_counts.keys;
    Put("  <library_animations>\n");
    for (int j = 0; j < J; ++j) {
      const std::string id = "joint" + std::to_string(j);
      const std::string a = id + "-anim";
      Put("    <animation id=\"");
      Put(a);
      Put("\">\n      <source id=\"");
      Put(a);
      Put("-input\">\n        <float_array id=\"");
      Put(a);
      Put("-input-array\" count=\"");
      Int(K);
      Put("\">");
      for (int k = 0; k < K; ++k) {
        if (k) m_out.Put(' ');
        m_out.Fixed(k / 30.0, kTimeDecimals);
      }
      Put("</float_array>\n");
      Accessor(a + "-input-array", K, 1, "<param name=\"TIME\" type=\"float\"/>");
      Put("      </source>\n      <source id=\"");
      Put(a);
      Put("-output\">\n        <float_array id=\"");
      Put(a);
      Put("-output-array\" count=\"");
      Int(16LL * K);
      Put("\">");
      const Matrix& rest = m_rest[j];
      for (int k = 0; k < K; ++k) {
        if (k) m_out.Put(' ');
        const double angle = 0.5 * std::sin(m_phase[j] + 0.1 * k);
        Matrix swing = AxisAngle(m_motionAxis[j * 3], m_motionAxis[j * 3 + 1],
                                 m_motionAxis[j * 3 + 2], angle, 0, 0, 0);
        Matrix key = Multiply(rest, swing);
        if (j == 0) key.m[3] += 0.01 * k;  // the root travels
        Matrix16(key);
      }
      Put("</float_array>\n");
      Accessor(a + "-output-array", K, 16, "<param name=\"TRANSFORM\" type=\"float4x4\"/>");
      Put("      </source>\n      <source id=\"");
      Put(a);
      Put("-interpolation\">\n        <Name_array id=\"");
      Put(a);
      Put("-interpolation-array\" count=\"");
      Int(K);
      Put("\">");
      for (int k = 0; k < K; ++k) Put(k ? " LINEAR" : "LINEAR");
      Put("</Name_array>\n");
      Accessor(a + "-interpolation-array", K, 1, "<param name=\"INTERPOLATION\" type=\"name\"/>");
      Put("      </source>\n      <sampler id=\"");
      Put(a);
      Put("-sampler\">\n        <input semantic=\"INPUT\" source=\"#");
      Put(a);
      Put("-input\"/>\n        <input semantic=\"OUTPUT\" source=\"#");
      Put(a);
      Put("-output\"/>\n        <input semantic=\"INTERPOLATION\" source=\"#");
      Put(a);
      Put("-interpolation\"/>\n      </sampler>\n      <channel source=\"#");
      Put(a);
      Put("-sampler\" target=\"");
      Put(id);
      Put("/transform\"/>\n    </animation>\n");
    }
    Put("  </library_animations>\n");
  }

  // Grid position (row i, column c) on a bent sheet around the z axis.
  int Index(int i, int c) const { return i * (m_columns + 1) + c; }
  double Theta(int c) const { return 5.654866776461628 * c / m_columns; }  // 0 .. 1.8 pi

  // One index group: position, normal and texture coordinate indices. Positions and texture
  // coordinates are shared between the cells around a grid point; normals are split per cell
  // corner (normal 4 q + k for corner k of cell q), as exporters write hard-edged meshes.
  void Group(int position, long long normal) {
    m_out.Int(position);
    m_out.Put(' ');
    m_out.Int(normal);
    m_out.Put(' ');
    m_out.Int(position);
  }

  // A face of the mesh: the lone triangle of the last cell (3 corners), one cell (4), or the
  // cells `cell` and `cell + 1` of one row (6).
  struct Face {
    long long cell;
    int corners;
  };

  // The faces in document order: cell by cell, or, with hexagons, row by row as bricks (in odd
  // rows the first cell alone, so that each row's pairs are shifted by one cell against the
  // row below; a single cell where no pair is left at the row's end); the lone triangle last.
  void MakeFaces(long long cells) {
    m_faces.clear();
    if (!m_o.hexagons) {
      m_faces.reserve(static_cast<size_t>(cells));
      for (long long q = 0; q < cells; ++q) m_faces.push_back({q, q < m_fullCells ? 4 : 3});
      return;
    }
    m_faces.reserve(static_cast<size_t>(cells / 2 + m_rows + 1));
    for (int i = 0; i < m_rows; ++i) {
      long long c = static_cast<long long>(i) * m_columns;
      const long long end = std::min(c + m_columns, m_fullCells);
      if (i % 2 == 1 && c < end) m_faces.push_back({c++, 4});
      for (; c + 1 < end; c += 2) m_faces.push_back({c, 6});
      if (c < end) m_faces.push_back({c, 4});
    }
    if (m_fullCells < cells) m_faces.push_back({m_fullCells, 3});
  }

  // The corners of a face (position and normal indices), counter-clockwise seen from outside
  // the sheet; returns their number. A cell's corners are a, b, cc, d (a, b, d for the lone
  // triangle); a hexagon over the cells L and R = L + 1 starts at the lowered middle corner of
  // its lower side: L.b, R.b, R.cc, L.cc, L.d, L.a.
  int Corners(const Face& face, int position[6], long long normal[6]) const {
    const int i = static_cast<int>(face.cell / m_columns), c = static_cast<int>(face.cell % m_columns);
    const long long n = 4 * face.cell;  // normals of a cell's corners a, b, cc, d: n .. n + 3
    if (face.corners == 3) {
      position[0] = Index(i, c), position[1] = Index(i, c + 1), position[2] = Index(i + 1, c);
      normal[0] = n, normal[1] = n + 1, normal[2] = n + 3;
      return 3;
    }
    if (face.corners == 4) {
      position[0] = Index(i, c), position[1] = Index(i, c + 1);
      position[2] = Index(i + 1, c + 1), position[3] = Index(i + 1, c);
      normal[0] = n, normal[1] = n + 1, normal[2] = n + 2, normal[3] = n + 3;
      return 4;
    }
    position[0] = Index(i, c + 1), position[1] = Index(i, c + 2), position[2] = Index(i + 1, c + 2);
    position[3] = Index(i + 1, c + 1), position[4] = Index(i + 1, c), position[5] = Index(i, c);
    normal[0] = n + 1, normal[1] = n + 5, normal[2] = n + 6, normal[3] = n + 2, normal[4] = n + 3, normal[5] = n;
    return 6;
  }

  void WriteGeometry() {
    const int P = m_counts.positions, T = m_counts.triangles;
    Put("  <library_geometries>\n    <geometry id=\"Body-mesh\" name=\"Body\">\n      <mesh>\n");
    // Positions.
    Put("      <source id=\"Body-positions\">\n        <float_array id=\"Body-positions-array\" "
        "count=\"");
    Int(3LL * P);
    Put("\">");
    for (int i = 0; i <= m_rows; ++i)
      for (int c = 0; c <= m_columns; ++c) {
        if (i || c) m_out.Put(' ');
        const double r = 0.15 + 0.01 * m_random.Signed();
        m_out.Fixed(r * std::cos(Theta(c)), kPositionDecimals);
        m_out.Put(' ');
        m_out.Fixed(r * std::sin(Theta(c)), kPositionDecimals);
        m_out.Put(' ');
        // Hexagons: the points with i + c odd move down a quarter row (see the file comment).
        const double lowered = m_o.hexagons && (i + c) % 2 == 1 ? 0.25 : 0.0;
        m_out.Fixed(1.8 * (i - lowered) / m_rows, kPositionDecimals);
      }
    Put("</float_array>\n");
    Accessor("Body-positions-array", P, 3,
             "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
             "<param name=\"Z\" type=\"float\"/>");
    Put("      </source>\n");
    // Normals: flat per cell, written once for each of the cell's four corners.
    const long long cells = (static_cast<long long>(T) + 1) / 2;
    Put("      <source id=\"Body-normals\">\n        <float_array id=\"Body-normals-array\" "
        "count=\"");
    Int(12LL * cells);
    Put("\">");
    for (long long q = 0; q < cells; ++q) {
      const int i = static_cast<int>(q / m_columns), c = static_cast<int>(q % m_columns);
      const double theta = Theta(c) + 2.827433388230814 / m_columns;  // middle of the cell
      const double z = 0.2 * std::cos(3.141592653589793 * (i + 0.5) / m_rows);
      const double len = std::sqrt(1 + z * z);
      for (int k = 0; k < 4; ++k) {
        if (q || k) m_out.Put(' ');
        m_out.Fixed(std::cos(theta) / len, kNormalDecimals);
        m_out.Put(' ');
        m_out.Fixed(std::sin(theta) / len, kNormalDecimals);
        m_out.Put(' ');
        m_out.Fixed(z / len, kNormalDecimals);
      }
    }
    Put("</float_array>\n");
    Accessor("Body-normals-array", 4 * cells, 3,
             "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
             "<param name=\"Z\" type=\"float\"/>");
    Put("      </source>\n");
    // Texture coordinates.
    Put("      <source id=\"Body-uv\">\n        <float_array id=\"Body-uv-array\" count=\"");
    Int(2LL * P);
    Put("\">");
    for (int i = 0; i <= m_rows; ++i)
      for (int c = 0; c <= m_columns; ++c) {
        if (i || c) m_out.Put(' ');
        m_out.Fixed(static_cast<double>(c) / m_columns, kTexCoordDecimals);
        m_out.Put(' ');
        m_out.Fixed(static_cast<double>(i) / m_rows, kTexCoordDecimals);
      }
    Put("</float_array>\n");
    Accessor("Body-uv-array", P, 2,
             "<param name=\"S\" type=\"float\"/><param name=\"T\" type=\"float\"/>");
    Put("      </source>\n");
    Put("      <vertices id=\"Body-vertices\">\n        <input semantic=\"POSITION\" "
        "source=\"#Body-positions\"/>\n      </vertices>\n");

    const char* inputs =
        "        <input semantic=\"VERTEX\" source=\"#Body-vertices\" offset=\"0\"/>\n"
        "        <input semantic=\"NORMAL\" source=\"#Body-normals\" offset=\"1\"/>\n"
        "        <input semantic=\"TEXCOORD\" source=\"#Body-uv\" offset=\"2\" set=\"0\"/>\n";
    // Cell (i, c) has the corners a = (i, c), b = (i, c + 1), cc = (i + 1, c + 1),
    // d = (i + 1, c). As a quadrilateral it triangulates into (a, b, d) and (d, b, cc): the
    // <triangles> form lists exactly those. A hexagon's triangles are the fan from its first
    // corner.
    if (m_o.polylist) {
      Put("      <polylist count=\"");
      Int(static_cast<long long>(m_faces.size()));
      Put("\">\n");
      Put(inputs);
      Put("        <vcount>");
      for (size_t f = 0; f < m_faces.size(); ++f) {
        if (f) m_out.Put(' ');
        m_out.Put(static_cast<char>('0' + m_faces[f].corners));
      }
      Put("</vcount>\n        <p>");
    } else if (m_o.polygons) {
      Put("      <polygons count=\"");
      Int(static_cast<long long>(m_faces.size()));
      Put("\">\n");
      Put(inputs);
    } else {
      Put("      <triangles count=\"");
      Int(T);
      Put("\">\n");
      Put(inputs);
      Put("        <p>");
    }
    static constexpr int kQuadTriangles[] = {0, 1, 3, 3, 1, 2};
    static constexpr int kFanTriangles[] = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};
    for (size_t f = 0; f < m_faces.size(); ++f) {
      int position[6];
      long long normal[6];
      const int n = Corners(m_faces[f], position, normal);
      if (m_o.polygons) {
        Put("        <p>");
        for (int k = 0; k < n; ++k) {
          if (k) m_out.Put(' ');
          Group(position[k], normal[k]);
        }
        Put("</p>\n");
        continue;
      }
      if (f) m_out.Put(' ');
      if (m_o.polylist || n == 3) {
        for (int k = 0; k < n; ++k) {
          if (k) m_out.Put(' ');
          Group(position[k], normal[k]);
        }
        continue;
      }
      const int* order = n == 4 ? kQuadTriangles : kFanTriangles;
      const int count = n == 4 ? 6 : 12;
      for (int k = 0; k < count; ++k) {
        if (k) m_out.Put(' ');
        Group(position[order[k]], normal[order[k]]);
      }
    }
    Put(m_o.polylist ? "</p>\n      </polylist>\n" : m_o.polygons ? "      </polygons>\n" : "</p>\n      </triangles>\n");
    Put("      </mesh>\n    </geometry>\n  </library_geometries>\n");
  }

  void WriteController() {
    const int J = m_counts.joints, P = m_counts.positions;
    Put("  <library_controllers>\n    <controller id=\"Body-skin\" name=\"Body-skin\">\n"
        "      <skin source=\"#Body-mesh\">\n"
        "        <bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>\n");
    Put("        <source id=\"Body-skin-joints\">\n          <Name_array "
        "id=\"Body-skin-joints-array\" count=\"");
    Int(J);
    Put("\">");
    for (int j = 0; j < J; ++j) {
      if (j) m_out.Put(' ');
      Put("J");
      Int(j);
    }
    Put("</Name_array>\n");
    Accessor("Body-skin-joints-array", J, 1, "<param name=\"JOINT\" type=\"name\"/>");
    Put("        </source>\n        <source id=\"Body-skin-bind_poses\">\n          "
        "<float_array id=\"Body-skin-bind_poses-array\" count=\"");
    Int(16LL * J);
    Put("\">");
    for (int j = 0; j < J; ++j) {
      if (j) m_out.Put(' ');
      Matrix16(InverseRigid(m_world[j]));
    }
    Put("</float_array>\n");
    Accessor("Body-skin-bind_poses-array", J, 16, "<param name=\"TRANSFORM\" type=\"float4x4\"/>");
    Put("        </source>\n        <source id=\"Body-skin-weights\">\n          <float_array "
        "id=\"Body-skin-weights-array\" count=\"");
    Int(m_counts.influences);
    Put("\">");
    // Weights: positive, at least 0.05 before normalising, so none is dropped as negligible.
    std::vector<int> base(P);
    bool first = true;
    for (int p = 0; p < P; ++p) {
      const int row = p / (m_columns + 1);
      base[p] = static_cast<int>(static_cast<long long>(row) * J / (m_rows + 1));
      double w[4], sum = 0;
      for (int k = 0; k < m_vcount[p]; ++k) sum += (w[k] = 0.05 + m_random.Unit());
      for (int k = 0; k < m_vcount[p]; ++k) {
        if (!first) m_out.Put(' ');
        first = false;
        m_out.Fixed(w[k] / sum, kWeightDecimals);
      }
    }
    Put("</float_array>\n");
    Accessor("Body-skin-weights-array", m_counts.influences, 1,
             "<param name=\"WEIGHT\" type=\"float\"/>");
    Put("        </source>\n        <joints>\n          <input semantic=\"JOINT\" "
        "source=\"#Body-skin-joints\"/>\n          <input semantic=\"INV_BIND_MATRIX\" "
        "source=\"#Body-skin-bind_poses\"/>\n        </joints>\n        <vertex_weights count=\"");
    Int(P);
    Put("\">\n          <input semantic=\"JOINT\" source=\"#Body-skin-joints\" offset=\"0\"/>\n"
        "          <input semantic=\"WEIGHT\" source=\"#Body-skin-weights\" offset=\"1\"/>\n"
        "          <vcount>");
    for (int p = 0; p < P; ++p) {
      if (p) m_out.Put(' ');
      m_out.Put(static_cast<char>('0' + m_vcount[p]));
    }
    Put("</vcount>\n          <v>");
    long long weight = 0;
    for (int p = 0; p < P; ++p)
      for (int k = 0; k < m_vcount[p]; ++k) {
        if (weight) m_out.Put(' ');
        Int((base[p] + k) % J);
        m_out.Put(' ');
        Int(weight++);
      }
    Put("</v>\n        </vertex_weights>\n      </skin>\n    </controller>\n"
        "  </library_controllers>\n");
  }

  void WriteJoint(int j, const std::vector<std::vector<int>>& children, int depth) {
    const std::string indent(static_cast<size_t>(4 + 2 * depth), ' ');
    Put(indent);
    Put("<node id=\"joint");
    Int(j);
    Put("\" name=\"joint");
    Int(j);
    Put("\" sid=\"J");
    Int(j);
    Put("\" type=\"JOINT\">\n");
    Put(indent);
    Put("  <matrix sid=\"transform\">");
    Matrix16(m_rest[j]);
    Put("</matrix>\n");
    for (int c : children[j]) WriteJoint(c, children, depth + 1);
    Put(indent);
    Put("</node>\n");
  }

  void WriteVisualScene() {
    const int J = m_counts.joints;
    std::vector<std::vector<int>> children(J);
    for (int j = 1; j < J; ++j) children[Parent(j)].push_back(j);
    Put("  <library_visual_scenes>\n    <visual_scene id=\"Scene\" name=\"Scene\">\n");
    WriteJoint(0, children, 1);
    Put("      <node id=\"Body\" name=\"Body\" type=\"NODE\">\n"
        "        <instance_controller url=\"#Body-skin\">\n"
        "          <skeleton>#joint0</skeleton>\n"
        "        </instance_controller>\n"
        "      </node>\n"
        "      <extra>\n        <technique profile=\"MAX3D\">\n"
        "          <frame_rate>30</frame_rate>\n        </technique>\n      </extra>\n"
        "    </visual_scene>\n  </library_visual_scenes>\n");
  }

  const DocumentOptions& m_o;
  TextOut& m_out;
  Random m_random;
  DocumentCounts m_counts;
  int m_columns = 1;
  int m_rows = 1;
  long long m_fullCells = 0;
  std::vector<Face> m_faces;
  std::vector<Matrix> m_rest;
  std::vector<Matrix> m_world;
  std::vector<double> m_motionAxis;
  std::vector<double> m_phase;
  std::vector<int> m_vcount;
};

}  // namespace detail

// Writes one document to `out` and gives what it holds. Counts below the minimum are raised to
// it: at least one joint; keys and triangles may be 0.
inline DocumentCounts WriteDocument(const DocumentOptions& options, TextOut& out) {
  detail::Writer writer(options, out);
  return writer.Run();
}

inline DocumentCounts WriteDocument(const DocumentOptions& options, std::string& text) {
  TextOut out(&text);
  return WriteDocument(options, out);
}

}  // namespace kepmo_bench

#endif
