// Extended import: the geometry section, on small documents of each primitive and input form,
// concave polygons, the default import's documents (same bodies in both modes), and hostile
// meshes (their failure chains, nothing left behind, no quadratic work).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "DocumentModel.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

using Rows = std::vector<std::vector<double>>;
using IntRows = std::vector<std::vector<int>>;

// What the host received for one entry of the container.
struct MeshData {
  bool present = false;
  Rows positions, normals, texCoords;  // per vertex; an empty row where a vertex has none
  IntRows triangles;                   // vertex numbers from 1
  IntRows mapping;                     // per position, when there is one
};

MeshData ReadMesh(KEPMOColladaParserSkin* skin, const std::string& id, int positionCount) {
  MeshData data;
  const int index = skin ? skin->GetSkinIndex(KEPUnicodeString(id.c_str())) : -1;
  KEPPolyBody* body = index >= 0 ? skin->GetMesh(index, 0) : nullptr;
  if (!body || body->GetFaces().Size() != 1) return data;
  KEPIPolySurface* surface = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface();
  const KEPIPolyMesh* mesh = surface ? surface->AsMesh() : nullptr;
  if (!mesh) return data;
  data.present = true;
  for (int v = 1; v <= mesh->GetNbVertices(); ++v) {
    const double* p = mesh->GetPosition(v);
    data.positions.push_back({p[0], p[1], p[2]});
    const double* n = mesh->GetNormal(v);
    data.normals.push_back(n ? std::vector<double>{n[0], n[1], n[2]} : std::vector<double>{});
    const double* t = mesh->GetTexCoord(v);
    data.texCoords.push_back(t ? std::vector<double>{t[0], t[1]} : std::vector<double>{});
  }
  for (int t = 1; t <= mesh->GetNbTriangles(); ++t) {
    const int* v = mesh->GetTriangle(t);
    data.triangles.push_back({v[0], v[1], v[2]});
  }
  if (const KEPRawCollint* mapping = skin->GetVertexMapping(index))
    for (int p = 0; p < positionCount; ++p) {
      std::vector<int> row;
      for (int i = 1; i <= mapping[p].Size(); ++i) row.push_back(mapping[p][i]);
      data.mapping.push_back(row);
    }
  return data;
}

struct Options {
  bool extended = true;
  bool texCoords = true;
  size_t memoryLimit = 0;
};

struct Result {
  ParseRun run;
  size_t memoryPeak = 0;
  std::map<std::string, MeshData> meshes;  // every entry of the container
};

// Parses a document (text or path) with a parser of its own host, reads every mesh of the
// container back, and checks that nothing was left behind.
// The mapping of an entry is read when `positionCounts` gives its number of positions.
Result Import(const std::string& xmlOrPath, const Options& options = Options(), bool isPath = false,
              const std::map<std::string, int>& positionCounts = {}) {
  Result result;
  Host host;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  parser->SetExtendedImport(options.extended ? 1 : 0);
  parser->SetGenerateTexCoords(options.texCoords ? 1 : 0);
  if (options.memoryLimit) parser->SetMemoryLimit(options.memoryLimit);
  CapturedStream err;
  parser->SetErrorOutputStream(err.stream());
  {
    ConsoleCapture console;
    const std::string path = isPath ? xmlOrPath : WriteTempFile(xmlOrPath);
    result.run.result = parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString("doc"));
    result.run.console = console.text();
  }
  result.run.errors = err.text();
  result.run.lines = FailureLines(result.run.errors);
  result.memoryPeak = parser->GetMemoryPeak();
  if (KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(KEPUnicodeString("doc")))
    for (int i = 0; i < skin->GetNbSkins(); ++i) {
      const std::string id = skin->GetSkinId(i).Std();
      const auto count = positionCounts.find(id);
      result.meshes[id] = ReadMesh(skin, id, count == positionCounts.end() ? 0 : count->second);
    }
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
  return result;
}

// ---- Documents ----------------------------------------------------------------------------

std::string FloatSource(const std::string& id, int count, int stride, const std::string& values) {
  return "<source id=\"" + id + "\"><float_array id=\"" + id + "-a\" count=\"" + std::to_string(count * stride) +
         "\">" + values + "</float_array><technique_common><accessor source=\"#" + id + "-a\" count=\"" +
         std::to_string(count) + "\" stride=\"" + std::to_string(stride) + "\"/></technique_common></source>";
}

// The positions of the small documents: squares 0-1-2-3 and 4-5-6-7, a convex pentagon
// 8..12, a triangle 13-14-15. Each is told apart by its coordinates.
const double kPoints[16][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {3, 0}, {3, 1}, {2, 1},
                               {0, 3}, {2, 3}, {3, 4}, {1, 5}, {-1, 4}, {5, 5}, {6, 5}, {6, 6}};
std::string PositionValues(int count, int stride = 3) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += std::to_string(kPoints[i % 16][0]) + " " + std::to_string(kPoints[i % 16][1]) + " " + std::to_string(i / 16);
    for (int k = 3; k < stride; ++k) s += " 9";
    s += " ";
  }
  return s;
}

// The triangles as indices into `points` (-1 for a position that is none of them).
IntRows TrianglesByPosition(const MeshData& mesh, const Rows& points) {
  IntRows rows;
  for (const std::vector<int>& t : mesh.triangles) {
    std::vector<int> row;
    for (int v : t) {
      const std::vector<double>& p = mesh.positions[static_cast<size_t>(v - 1)];
      int found = -1;
      for (size_t i = 0; i < points.size() && found < 0; ++i)
        if (points[i][0] == p[0] && points[i][1] == p[1]) found = static_cast<int>(i);
      row.push_back(found);
    }
    rows.push_back(row);
  }
  return rows;
}
IntRows TrianglesByPosition(const MeshData& mesh) {
  Rows points;
  for (const auto& p : kPoints) points.push_back({p[0], p[1]});
  return TrianglesByPosition(mesh, points);
}

const std::string kVertices = "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>";
const std::string kVertex = "<input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>";

std::string GeometriesDoc(const std::string& geometries) {
  return Collada("<library_visual_scenes/><library_geometries>" + geometries + "</library_geometries>");
}
std::string MeshDoc(const std::string& meshBody, int positions = 16) {
  return GeometriesDoc("<geometry id=\"G\"><mesh>" + FloatSource("pos", positions, 3, PositionValues(positions)) +
                  meshBody + "</mesh></geometry>");
}

}  // namespace

// ---- Primitives -----------------------------------------------------------------------------

TEST(ExtendedPrimitives, EachFormGivesItsTrianglesInDocumentOrder) {
  struct Case {
    const char* name;
    std::string mesh;
    IntRows triangles;  // by position index
  } cases[] = {
      {"triangles", kVertices + "<triangles count=\"2\">" + kVertex + "<p>0 1 2 2 3 0</p></triangles>",
       {{0, 1, 2}, {2, 3, 0}}},
      {"polylist of 3, 4 and 5 corners",
       kVertices + "<polylist count=\"3\">" + kVertex + "<vcount>3 4 5</vcount><p>0 1 2 0 1 2 3 8 9 10 11 12</p></polylist>",
       {{0, 1, 2}, {0, 1, 3}, {3, 1, 2}, {8, 9, 10}, {8, 10, 11}, {8, 11, 12}}},
      {"polylist: polygons of 0, 1 and 2 corners give nothing but take their corners",
       kVertices + "<polylist count=\"4\">" + kVertex + "<vcount>0 1 2 3</vcount><p>5 5 6 0 1 2</p></polylist>",
       {{0, 1, 2}}},
      {"polygons: p, ph (its hole outside the ring: left out), ph of holes only",
       kVertices + "<polygons count=\"3\">" + kVertex +
           "<p>0 1 2 3</p><ph><p>8 9 10 11 12</p><h>13 14 15</h></ph><ph><h>0 1 2</h></ph></polygons>",
       {{0, 1, 3}, {3, 1, 2}, {8, 9, 10}, {8, 10, 11}, {8, 11, 12}}},
      {"tristrips: every other triangle turned; a strip of 2 corners gives nothing",
       kVertices + "<tristrips count=\"2\">" + kVertex + "<p>0 1 2 3 4</p><p>5 6</p></tristrips>",
       {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
      {"trifans", kVertices + "<trifans count=\"1\">" + kVertex + "<p>0 1 2 3 4</p></trifans>",
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {"several primitives make one body; lines are skipped",
       kVertices + "<lines count=\"1\">" + kVertex + "<p>0 1</p></lines><trifans count=\"1\">" + kVertex +
           "<p>4 5 6</p></trifans><triangles count=\"1\">" + kVertex + "<p>0 1 2</p></triangles>",
       {{4, 5, 6}, {0, 1, 2}}},
      {"a repeated corner of a pentagon is left out",
       kVertices + "<polylist count=\"1\">" + kVertex + "<vcount>6</vcount><p>8 9 9 10 11 12</p></polylist>",
       {{8, 9, 10}, {8, 10, 11}, {8, 11, 12}}},
      {"COLOR and unknown inputs widen the index groups",
       kVertices + "<triangles count=\"1\"><input semantic=\"COLOR\" source=\"#c\" offset=\"1\"/>" + kVertex +
           "<input semantic=\"TANGENT\" source=\"#t\" offset=\"2\"/><p>0 7 7 1 7 7 2 7 7</p></triangles>",
       {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Import(MeshDoc(c.mesh));
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    ASSERT_TRUE(r.meshes.count("G"));
    EXPECT_EQ(TrianglesByPosition(r.meshes.at("G")), c.triangles);
  }
}

// A hand-edited float_array with a value too many (a number, or a stray word) is read as its
// first `count` values, with a console line; the default import refuses it.
TEST(ExtendedInputs, AFloatArrayPastItsCountIsReadToIt) {
  const std::string triangles = kVertices + "<triangles count=\"2\">" + kVertex + "<p>0 1 2 2 3 0</p></triangles>";
  for (const char* extra : {"7", "seven 8"}) {
    SCOPED_TRACE(extra);
    const std::string pos = FloatSource("pos", 4, 3, PositionValues(4) + extra);
    const std::string doc = GeometriesDoc("<geometry id=\"G\"><mesh>" + pos + triangles + "</mesh></geometry>");
    const Result r = Import(doc);
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    EXPECT_EQ(TrianglesByPosition(r.meshes.at("G")), (IntRows{{0, 1, 2}, {2, 3, 0}}));
    EXPECT_NE(r.run.console.find("float_array \"pos-a\" holds " + std::to_string(std::string(extra) == "7" ? 13 : 14) +
                                 " values, more than its count 12: the first 12 are read"),
              std::string::npos)
        << r.run.console;
    Options defaultMode;
    defaultMode.extended = false;
    const Result strict = Import(doc, defaultMode);
    EXPECT_EQ(strict.run.result, 1);
    EXPECT_NE(std::find(strict.run.lines.begin(), strict.run.lines.end(), std::string(extra) == "7" ? 651 : 646), strict.run.lines.end())
        << strict.run.errors;
  }
}

TEST(ExtendedPrimitives, SkippedElementsAreToldOnTheConsole) {
  const Result lines = Import(
      GeometriesDoc("<geometry id=\"S\"><spline/></geometry><geometry id=\"L\"><mesh>" + FloatSource("pos", 4, 3, PositionValues(4)) +
               kVertices + "<lines count=\"1\">" + kVertex + "<p>0 1</p></lines><linestrips count=\"1\">" + kVertex +
               "<p>0 1 2</p></linestrips></mesh></geometry>"));
  EXPECT_EQ(lines.run.result, 0) << lines.run.errors;
  EXPECT_TRUE(lines.meshes.empty());
  EXPECT_NE(lines.run.console.find("Geometry \"S\" holds no mesh (spline): skipped"), std::string::npos)
      << lines.run.console;
  // Once per mesh, however many line elements it has.
  const std::string once = "Geometry \"L\": lines and line strips are not imported";
  const size_t at = lines.run.console.find(once);
  EXPECT_NE(at, std::string::npos) << lines.run.console;
  EXPECT_EQ(lines.run.console.find(once, at + 1), std::string::npos);
  EXPECT_NE(lines.run.console.find("Geometry \"L\" has no triangles: not stored"), std::string::npos);
}

// A dart A B C D, reflex at B. Written from B, the default's diagonal (second to fourth
// corner, C to A) would lie outside, so the other one (B to D) is taken; written from A, the
// default's diagonal is B to D already and stays.
TEST(ExtendedPrimitives, AConcaveQuadrilateralIsSplitAlongItsInnerDiagonal) {
  const Rows dart = {{0, 0}, {2, 1}, {4, 0}, {2, 4}};
  const std::string positions = FloatSource("pos", 4, 3, "0 0 0 2 1 0 4 0 0 2 4 0");
  auto triangles = [&](const std::string& p) {
    const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + positions + kVertices + "<polylist count=\"1\">" +
                                     kVertex + "<vcount>4</vcount><p>" + p + "</p></polylist></mesh></geometry>"));
    EXPECT_EQ(r.run.result, 0) << r.run.errors;
    return r.meshes.count("G") ? TrianglesByPosition(r.meshes.at("G"), dart) : IntRows{};
  };
  EXPECT_EQ(triangles("1 2 3 0"), (IntRows{{1, 2, 3}, {3, 0, 1}}));
  EXPECT_EQ(triangles("0 1 2 3"), (IntRows{{0, 1, 3}, {3, 1, 2}}));
  // Seen from the other side (the ring backwards) the same corner is reflex.
  EXPECT_EQ(triangles("1 0 3 2"), (IntRows{{1, 0, 3}, {3, 2, 1}}));
}

// ---- Inputs ---------------------------------------------------------------------------------

TEST(ExtendedInputs, NormalsAndTextureCoordinatesPerCornerAndPerPosition) {
  const std::string positions = FloatSource("pos", 4, 3, PositionValues(4));
  const std::string normals = FloatSource("n", 3, 3, "1 0 0 0 1 0 0 0 1");
  const std::string uv0 = FloatSource("t0", 3, 2, "0.1 0.2 0.3 0.4 0.5 0.6");
  const std::string uv1 = FloatSource("t1", 4, 3, "7 8 9 7 8 9 7 8 9 7 8 9");
  const std::string u = FloatSource("u", 4, 1, "0.5 0.6 0.7 0.8");
  struct Case {
    const char* name;
    std::string mesh;
    Rows normals, texCoords;  // of the three vertices of the one triangle
  } cases[] = {
      {"per corner, polylist with offsets",
       positions + normals + uv0 + kVertices + "<polylist count=\"1\">" + kVertex +
           "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/><input semantic=\"TEXCOORD\" source=\"#t0\" "
           "offset=\"2\" set=\"0\"/><vcount>3</vcount><p>0 2 1 1 1 0 2 0 2</p></polylist>",
       {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, {{0.3, 0.4}, {0.1, 0.2}, {0.5, 0.6}}},
      {"the lowest set of several TEXCOORD inputs, whatever their order",
       positions + uv0 + uv1 + kVertices + "<triangles count=\"1\">" + kVertex +
           "<input semantic=\"TEXCOORD\" source=\"#t1\" offset=\"1\" set=\"1\"/><input semantic=\"TEXCOORD\" "
           "source=\"#t0\" offset=\"1\" set=\"0\"/><p>0 2 1 1 2 0</p></triangles>",
       {{}, {}, {}}, {{0.5, 0.6}, {0.3, 0.4}, {0.1, 0.2}}},
      {"vertices carries NORMAL and TEXCOORD (of stride 1: v is 0)",
       positions + FloatSource("vn", 4, 3, "1 0 0 0 1 0 0 0 1 1 1 1") + u +
           "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#pos\"/><input semantic=\"NORMAL\" "
           "source=\"#vn\"/><input semantic=\"TEXCOORD\" source=\"#u\"/></vertices><triangles count=\"1\">" +
           kVertex + "<p>3 1 2</p></triangles>",
       {{1, 1, 1}, {0, 1, 0}, {0, 0, 1}}, {{0.8, 0}, {0.6, 0}, {0.7, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + c.mesh + "</mesh></geometry>"));
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    ASSERT_TRUE(r.meshes.count("G"));
    const MeshData& m = r.meshes.at("G");
    ASSERT_EQ(m.triangles.size(), 1u);
    for (int k = 0; k < 3; ++k) {
      const size_t v = static_cast<size_t>(m.triangles[0][static_cast<size_t>(k)] - 1);
      EXPECT_EQ(m.normals[v], c.normals[static_cast<size_t>(k)]) << k;
      EXPECT_EQ(m.texCoords[v], c.texCoords[static_cast<size_t>(k)]) << k;
    }
  }
}

TEST(ExtendedInputs, SourcesOfWideStrideAndPrimitivesWithoutTheInput) {
  // Positions of stride 4 (the first three values read); a second primitive without NORMAL
  // gives its corners the zero normal; the mapping lists each position's vertices over both.
  const std::string mesh = FloatSource("pos", 4, 4, PositionValues(4, 4)) + FloatSource("n", 1, 3, "0 0 1") +
                           kVertices + "<triangles count=\"1\">" + kVertex +
                           "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/><p>0 0 1 0 2 0</p></triangles>"
                           "<polylist count=\"1\">" + kVertex + "<vcount>3</vcount><p>2 3 0</p></polylist>";
  const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + mesh + "</mesh></geometry>"), Options(), false, {{"G", 4}});
  ASSERT_EQ(r.run.result, 0) << r.run.errors;
  const MeshData& m = r.meshes.at("G");
  EXPECT_EQ(TrianglesByPosition(m), (IntRows{{0, 1, 2}, {2, 3, 0}}));
  EXPECT_EQ(m.positions[3], (std::vector<double>{1, 1, 0}));  // position 2, past a fourth value
  EXPECT_EQ(m.normals[0], (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(m.normals[3], (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(m.mapping, (IntRows{{1, 6}, {2}, {3, 4}, {5}}));
}

TEST(ExtendedInputs, AccessorsPickTheNumbersTheirParamsName) {
  struct Case {
    const char* name;
    std::string source;  // the position source "pos" (with any other source it reads from)
    Rows positions;      // of positions 0, 1, 2
  } cases[] = {
      {"2D positions lie in z = 0",
       "<source id=\"pos\"><float_array id=\"a\">1 2 3 4 5 6</float_array><technique_common><accessor source=\"#a\" "
       "count=\"3\" stride=\"2\"><param name=\"X\"/><param name=\"Y\"/></accessor></technique_common></source>",
       {{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}},
      {"an offset into the array, numbers past the last entry left",
       "<source id=\"pos\"><float_array id=\"a\">9 9 9 1 2 3 4 5 6 7 8 9 9 9</float_array><technique_common><accessor "
       "source=\"#a\" count=\"3\" stride=\"3\" offset=\"3\"/></technique_common></source>",
       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
      {"params without a name are skipped; the array of another source",
       "<source id=\"other\"><float_array id=\"shared\">0 1 0 2 3 0 4 0 5 6 0 7 0 8 9</float_array></source>"
       "<source id=\"pos\"><technique_common><accessor source=\"#shared\" count=\"3\" stride=\"5\"><param "
       "type=\"float\"/><param name=\"X\"/><param/><param name=\"Y\"/><param name=\"Z\"/></accessor>"
       "</technique_common></source>",
       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + c.source + kVertices + "<triangles count=\"1\">" +
                                          kVertex + "<p>0 1 2</p></triangles></mesh></geometry>"));
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    EXPECT_EQ(r.meshes.at("G").positions, c.positions);
  }
}

// ---- Concave polygons -----------------------------------------------------------------------

namespace {

double Area2(const double* a, const double* b, const double* c) {
  // Twice the area of a 3D triangle.
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
  return std::sqrt(x * x + y * y + z * z);
}

// Whether a point lies inside a polygon of the xy plane (even-odd rule).
bool Inside(const Rows& ring, double x, double y) {
  bool in = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const double xi = ring[i][0], yi = ring[i][1], xj = ring[j][0], yj = ring[j][1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

double RingArea(const Rows& ring) {
  double a = 0;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) a += ring[j][0] * ring[i][1] - ring[i][0] * ring[j][1];
  return std::fabs(a) / 2;
}

// Every triangle lies inside the ring (its centroid does, it keeps the ring's winding) and
// together they cover its area.
void ExpectCovers(const MeshData& mesh, const Rows& ring) {
  double area = 0;
  double ringTurn = 0;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) ringTurn += ring[j][0] * ring[i][1] - ring[i][0] * ring[j][1];
  for (const std::vector<int>& t : mesh.triangles) {
    const double* a = mesh.positions[static_cast<size_t>(t[0] - 1)].data();
    const double* b = mesh.positions[static_cast<size_t>(t[1] - 1)].data();
    const double* c = mesh.positions[static_cast<size_t>(t[2] - 1)].data();
    area += Area2(a, b, c) / 2;
    const double turn = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    EXPECT_GE(turn * ringTurn, 0.0) << "a triangle turned over";
    EXPECT_TRUE(Inside(ring, (a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3)) << "a triangle outside";
  }
  EXPECT_NEAR(area, RingArea(ring), 1e-9 * RingArea(ring));
}

}  // namespace

TEST(ExtendedConcave, EarClippingKeepsEveryTriangleInsideThePolygon) {
  // A comb: teeth up from a bar, in the plane x + z = const turned out of the coordinate
  // planes so that the projection matters; and the same ring read backwards.
  const int teeth = 6;
  Rows ring;
  for (int i = 0; i < teeth; ++i) {
    ring.push_back({2.0 * i, 1, 0});
    ring.push_back({2.0 * i, 3, 0});
    ring.push_back({2.0 * i + 1, 3, 0});
    ring.push_back({2.0 * i + 1, 1, 0});
  }
  ring.push_back({2.0 * teeth, 1, 0});
  ring.push_back({2.0 * teeth, 0, 0});
  ring.push_back({0, 0, 0});
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    std::string values, p;
    for (size_t i = 0; i < ring.size(); ++i) {
      values += std::to_string(ring[i][0]) + " " + std::to_string(ring[i][1]) + " 0 ";
      p += std::to_string(backwards ? ring.size() - 1 - i : i) + " ";
    }
    const int n = static_cast<int>(ring.size());
    Rows ordered = ring;
    if (backwards) std::reverse(ordered.begin(), ordered.end());
    const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + FloatSource("pos", n, 3, values) + kVertices +
                                     "<polygons count=\"1\">" + kVertex + "<p>" + p + "</p></polygons></mesh></geometry>"));
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    ASSERT_TRUE(r.meshes.count("G"));
    EXPECT_EQ(r.meshes.at("G").triangles.size(), ring.size() - 2);
    ExpectCovers(r.meshes.at("G"), ordered);
  }
}

TEST(ExtendedConcave, TheConformanceSuitesConcavePolylist) {
  const std::string path = std::string(KEPMO_CORPUS_DIR) + "/khronos-cts/geometry/concave_polylist.dae";
  if (FILE* f = std::fopen(path.c_str(), "rb")) std::fclose(f);
  else GTEST_SKIP() << "no " << path;
  const Result r = Import(path, Options(), true);
  ASSERT_EQ(r.run.result, 0) << r.run.errors;
  ASSERT_EQ(r.meshes.size(), 1u);
  // Its one polygon runs through the positions in order (p is 0 1 .. n-1).
  const std::string text = ReadFile(path);
  const size_t open = text.find('>', text.find("<float_array"));
  std::vector<double> values;
  {
    const std::string list = text.substr(open + 1, text.find("</float_array>") - open - 1);
    const char* c = list.c_str();
    char* end = nullptr;
    for (double v = std::strtod(c, &end); end != c; v = std::strtod(c, &end)) values.push_back(v), c = end;
  }
  Rows ring;
  for (size_t i = 0; i + 2 < values.size(); i += 3) ring.push_back({values[i], values[i + 1], values[i + 2]});
  std::string order;
  for (size_t i = 0; i < ring.size(); ++i) order += (i ? " " : "") + std::to_string(i);
  ASSERT_NE(text.find("<p>" + order + "</p>"), std::string::npos);
  const MeshData& m = r.meshes.begin()->second;
  EXPECT_EQ(m.triangles.size(), ring.size() - 2);
  ExpectCovers(m, ring);
}

// ---- The default import's documents ---------------------------------------------------------

namespace {

// A polygons element of one ph: the outer ring and its holes as lists of points of the xy
// plane (positions numbered in that order), with its positions source.
std::string PolygonWithHoles(const Rows& outer, const std::vector<Rows>& holes) {
  std::string values, rings = "<p>";
  int k = 0;
  auto ring = [&](const Rows& points) {
    for (const std::vector<double>& q : points) {
      values += std::to_string(q[0]) + " " + std::to_string(q[1]) + " 0 ";
      rings += std::to_string(k++) + " ";
    }
  };
  ring(outer);
  rings += "</p>";
  for (const Rows& hole : holes) {
    rings += "<h>";
    ring(hole);
    rings += "</h>";
  }
  return GeometriesDoc("<geometry id=\"G\"><mesh>" + FloatSource("pos", k, 3, values) + kVertices +
                       "<polygons count=\"1\">" + kVertex + "<ph>" + rings + "</ph></polygons></mesh></geometry>");
}

Rows Reversed(Rows ring) {
  std::reverse(ring.begin(), ring.end());
  return ring;
}

// The triangles cover the outer ring less its open holes: each one inside the ring, outside
// every hole, none turned over, and their areas add up to the ring's less the holes'.
void ExpectCoversWithHoles(const MeshData& mesh, const Rows& outer, const std::vector<Rows>& open) {
  double area = 0, turn = 0;
  for (size_t i = 0, j = outer.size() - 1; i < outer.size(); j = i++) turn += outer[j][0] * outer[i][1] - outer[i][0] * outer[j][1];
  for (const std::vector<int>& t : mesh.triangles) {
    const double* a = mesh.positions[static_cast<size_t>(t[0] - 1)].data();
    const double* b = mesh.positions[static_cast<size_t>(t[1] - 1)].data();
    const double* c = mesh.positions[static_cast<size_t>(t[2] - 1)].data();
    area += Area2(a, b, c) / 2;
    EXPECT_GE(((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) * turn, 0.0) << "a triangle turned over";
    const double cx = (a[0] + b[0] + c[0]) / 3, cy = (a[1] + b[1] + c[1]) / 3;
    EXPECT_TRUE(Inside(outer, cx, cy)) << "a triangle outside the ring at " << cx << " " << cy;
    for (const Rows& hole : open) EXPECT_FALSE(Inside(hole, cx, cy)) << "a triangle over a hole at " << cx << " " << cy;
  }
  double expected = RingArea(outer);
  for (const Rows& hole : open) expected -= RingArea(hole);
  EXPECT_NEAR(area, expected, 1e-9 * RingArea(outer));
}

}  // namespace

// modo and SketchUp write a face with holes as a ph: the holes stay open, whichever way they
// are wound; holes that cannot be holes (outside the ring, of no area, of two corners) are left
// out with a console line, and the rest of the polygon is still read.
TEST(ExtendedConcave, PolygonsWithHolesKeepTheHolesOpen) {
  const Rows square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const Rows middle = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
  const Rows left = {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}}, right = {{2.5, 2.5}, {3.5, 2.5}, {3, 3.5}};
  // A U: the hole sits in one arm, so the ray from it meets the other arm first.
  const Rows u = {{0, 0}, {6, 0}, {6, 4}, {4, 4}, {4, 1}, {2, 1}, {2, 4}, {0, 4}};
  const Rows inArm = {{0.5, 2}, {1.5, 2}, {1.5, 3}, {0.5, 3}};
  const Rows touching = {{2, 0}, {3, 1}, {1, 1}};
  const Rows strip = {{0, 0}, {51, 0}, {51, 2}, {0, 2}};
  std::vector<Rows> row;
  for (int i = 0; i < 50; ++i) row.push_back({{i + 1.0, 0.5}, {i + 1.5, 0.5}, {i + 1.25, 1.5 - 0.01 * i}});
  struct Case {
    const char* name;
    Rows outer;
    std::vector<Rows> holes;
    std::vector<Rows> open;  // the holes that stay open
    int leftOut;             // holes the console line counts
  } cases[] = {
      {"fifty holes in a row", strip, row, row, 0},
      {"one hole, wound against the ring", square, {Reversed(middle)}, {middle}, 0},
      {"one hole, wound as the ring", square, {middle}, {middle}, 0},
      {"a ring wound clockwise", Reversed(square), {middle}, {middle}, 0},
      {"two holes", square, {left, right}, {left, right}, 0},
      {"a hole in the arm of a U", u, {inArm}, {inArm}, 0},
      {"a hole that touches the ring's edge", square, {touching}, {touching}, 0},
      {"a hole outside the ring", square, {{{5, 1}, {6, 1}, {6, 2}}, middle}, {middle}, 1},
      {"a hole of two corners and one of no area", square, {{{1, 1}, {2, 2}}, {{1, 1}, {2, 2}, {3, 3}}}, {}, 2},
      {"a hole inside a hole", square, {middle, {{1.5, 1.5}, {2.5, 1.5}, {2, 2.5}}}, {middle}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Import(PolygonWithHoles(c.outer, c.holes));
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    ASSERT_TRUE(r.meshes.count("G"));
    ExpectCoversWithHoles(r.meshes.at("G"), c.outer, c.open);
    const std::string line = "Geometry \"G\": " + std::to_string(c.leftOut) + " hole";
    if (c.leftOut > 0) EXPECT_NE(r.run.console.find(line), std::string::npos) << r.run.console;
    else EXPECT_EQ(r.run.console.find("left out"), std::string::npos) << r.run.console;
  }
}

// A ph of many holes in one ring: each bridge walks the ring it joins, so the holes past the
// work allowed for one polygon are left out (and counted) instead of the walk growing as the
// square of the holes; the polygon with the holes bridged by then is still read.
TEST(ExtendedHostile, APolygonOfManyHolesIsBoundedByItsCorners) {
  const int holes = 20000;
  const Rows square = {{0, 0}, {1.0 * holes + 1, 0}, {1.0 * holes + 1, 2}, {0, 2}};
  std::vector<Rows> small;
  for (int i = 0; i < holes; ++i) small.push_back({{i + 1.0, 0.5}, {i + 1.5, 0.5}, {i + 1.25, 1.5}});
  const Result r = Import(PolygonWithHoles(square, small));
  ASSERT_EQ(r.run.result, 0) << r.run.errors;
  // 256 tests per corner allow some thousands of bridges here, far from all 20,000.
  const size_t at = r.run.console.find("Geometry \"G\": ");
  ASSERT_NE(at, std::string::npos) << r.run.console;
  const int leftOut = std::atoi(r.run.console.c_str() + at + 15);
  EXPECT_GT(leftOut, 0);
  EXPECT_LT(leftOut, holes - 1000);
  // At most the triangles of one ring of the outer corners, each bridged hole and two corners
  // per bridge (ear clipping of so many reflex corners ends in a fan, whose triangles that
  // repeat a position are not stored).
  const size_t bridged = static_cast<size_t>(holes - leftOut);
  EXPECT_GT(r.meshes.at("G").triangles.size(), 0u);
  EXPECT_LE(r.meshes.at("G").triangles.size(), 4 + 5 * bridged - 2);
}

namespace {

// Whether a polylist holds a quadrilateral whose first or third corner is reflex (in the plane
// of its Newell normal): the default import's diagonal then lies outside it, and the extended
// import takes the other one.
bool HasConcaveQuadrilateral(kepmo_test::Document& doc, const KEPIDOMNode_var& mesh, const KEPIDOMNode_var& polylist) {
  const std::vector<double> xyz = doc.Numbers(doc.Child(doc.Source(mesh, "vertices", "POSITION"), "float_array"));
  const std::vector<int> vcount = doc.Ints(doc.Child(polylist, "vcount"));
  const std::vector<int> p = doc.Ints(doc.Child(polylist, "p"));
  int stride = 0, vertexOffset = 0;
  for (const KEPIDOMNode_var& input : doc.Children(polylist, "input")) {
    const int offset = std::stoi(doc.Attr(input, "offset"));
    stride = std::max(stride, offset + 1);
    if (doc.Attr(input, "semantic") == "VERTEX") vertexOffset = offset;
  }
  size_t corner = 0;
  for (const int n : vcount) {
    if (n == 4) {
      double q[4][3], normal[3] = {0, 0, 0};
      for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) q[k][c] = xyz.at(3 * static_cast<size_t>(p.at((corner + k) * stride + vertexOffset)) + c);
      for (int k = 0; k < 4; ++k) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 4];
        normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
        normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
        normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
      }
      auto turn = [&](int before, int at, int after) {
        double u[3], v[3];
        for (int c = 0; c < 3; ++c) u[c] = q[at][c] - q[before][c], v[c] = q[after][c] - q[at][c];
        return normal[0] * (u[1] * v[2] - u[2] * v[1]) + normal[1] * (u[2] * v[0] - u[0] * v[2]) +
               normal[2] * (u[0] * v[1] - u[1] * v[0]);
      };
      if (turn(3, 0, 1) < 0 || turn(1, 2, 3) < 0) return true;
    }
    corner += static_cast<size_t>(n);
  }
  return false;
}

// Per geometry id, its number of positions, for the meshes the default import reads as the
// extended one does: one triangles or polylist element, vertices without TEXCOORD (the default
// reads only the primitive's), no concave quadrilateral. Others are left out of the comparison.
std::map<std::string, int> ComparableGeometries(const std::string& path) {
  std::map<std::string, int> counts;
  kepmo_test::Document doc(path);
  for (const KEPIDOMNode_var& library : doc.Children(doc.collada, "library_geometries"))
    for (const KEPIDOMNode_var& geometry : doc.Children(library, "geometry")) {
      KEPIDOMNode_var mesh = doc.Child(geometry, "mesh");
      if (mesh.IsNull()) continue;
      int primitives = 0;
      for (const char* kind : {"triangles", "polylist", "polygons", "tristrips", "trifans", "lines", "linestrips"})
        primitives += static_cast<int>(doc.Children(mesh, kind).size());
      KEPIDOMNode_var vertices = doc.Child(mesh, "vertices");
      KEPIDOMNode_var positions = doc.Source(mesh, "vertices", "POSITION");
      if (primitives != 1 || !doc.Input(vertices, "TEXCOORD").IsNull() || positions.IsNull()) continue;
      KEPIDOMNode_var polylist = doc.Child(mesh, "polylist");
      if (!polylist.IsNull() && HasConcaveQuadrilateral(doc, mesh, polylist)) continue;
      counts[doc.Attr(geometry, "id")] = doc.AccessorInt(positions, "count");
    }
  return counts;
}

// Equal rows, where NaN equals NaN (documents of NaN values give NaN in both modes).
bool SameRows(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k)
      if (!(a[i][k] == b[i][k] || (std::isnan(a[i][k]) && std::isnan(b[i][k])))) return false;
  }
  return true;
}

}  // namespace

TEST(ExtendedDefaultDocuments, GiveTheDefaultsBodiesInBothTextureModes) {
  std::vector<std::string> paths = DocumentsIn(KEPMO_TEST_DATA_DIR);
  for (const std::string& dir : {std::string(KEPMO_EXAMPLES_DIR), std::string(KEPMO_CORPUS_DIR) + "/khronos-cts/geometry"}) {
    const std::vector<std::string> more = DocumentsIn(dir);
    paths.insert(paths.end(), more.begin(), more.end());
  }
  int compared = 0;
  for (const std::string& path : paths) {
    // Documents the default import reads (then their indices are sound).
    Options probe;
    probe.extended = false;
    if (Import(path, probe, true).run.result != 0) continue;
    const std::map<std::string, int> geometries = ComparableGeometries(path);
    if (geometries.empty()) continue;
    for (const bool texCoords : {true, false}) {
      SCOPED_TRACE(path + (texCoords ? "" : " without texture coordinates"));
      Options defaults;
      defaults.extended = false;
      defaults.texCoords = texCoords;
      Options extended = defaults;
      extended.extended = true;
      const Result a = Import(path, defaults, true, geometries);
      if (a.run.result != 0) continue;
      const Result b = Import(path, extended, true, geometries);
      for (const auto& [id, count] : geometries) {
        const auto before = a.meshes.find(id);
        if (before == a.meshes.end() || !before->second.present) continue;
        SCOPED_TRACE(id);
        const auto after = b.meshes.find(id);
        ASSERT_TRUE(after != b.meshes.end() && after->second.present) << b.run.errors;
        EXPECT_TRUE(SameRows(after->second.positions, before->second.positions));
        EXPECT_TRUE(SameRows(after->second.normals, before->second.normals));
        EXPECT_TRUE(SameRows(after->second.texCoords, before->second.texCoords));
        EXPECT_EQ(after->second.triangles, before->second.triangles);
        EXPECT_EQ(after->second.mapping, before->second.mapping);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 40);
  RecordProperty("meshes_compared", compared);
}

// ---- Hostile meshes -------------------------------------------------------------------------

namespace {
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
}  // namespace

TEST(ExtendedHostile, EachBadMeshFailsWithItsChainAndLeavesNothing) {
  const std::vector<int> tail = {2200, 303};
  const std::string pos = FloatSource("pos", 4, 3, PositionValues(4));
  const std::string nrm = FloatSource("n", 2, 3, "0 0 1 0 1 0");
  auto mesh = [&](const std::string& primitive) { return GeometriesDoc("<geometry id=\"G\"><mesh>" + pos + kVertices + primitive + "</mesh></geometry>"); };
  const std::string withNormal = "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/>";
  struct Case {
    const char* name;
    std::string document;
    std::vector<int> inner;  // failure lines before the common tail
  } cases[] = {
      {"position index P", mesh("<triangles count=\"1\">" + kVertex + "<p>0 1 4</p></triangles>"), {2230, 2240}},
      {"position index -1", mesh("<polylist count=\"1\">" + kVertex + "<vcount>5</vcount><p>0 1 2 3 -1</p></polylist>"), {2230, 2240}},
      {"normal index past its source",
       GeometriesDoc("<geometry id=\"G\"><mesh>" + pos + nrm + kVertices + "<triangles count=\"1\">" + kVertex + withNormal +
                "<p>0 0 1 1 2 2</p></triangles></mesh></geometry>"),
       {2231, 2240}},
      {"NORMAL naming no source", mesh("<triangles count=\"1\">" + kVertex + withNormal + "<p>0 0 1 0 2 0</p></triangles>"), {2207, 2240}},
      {"count that p cannot hold", mesh("<triangles count=\"100000000\">" + kVertex + "<p>0 1 2</p></triangles>"), {2226, 2240}},
      {"count whose corners leave int", mesh("<triangles count=\"1000000000\">" + kVertex + "<p>0 1 2</p></triangles>"), {2235, 2240}},
      {"p one integer short", mesh("<triangles count=\"1\">" + kVertex + "<p>0 1</p></triangles>"), {2226, 2240}},
      {"p with a letter", mesh("<polygons count=\"1\">" + kVertex + "<p>0 1 x</p></polygons>"), {2226, 2240}},
      {"p not whole groups",
       mesh("<tristrips count=\"1\">" + kVertex + "<input semantic=\"COLOR\" source=\"#c\" offset=\"1\"/><p>0 0 1 0 2</p></tristrips>"),
       {2226, 2240}},
      {"triangles without p", mesh("<triangles count=\"1\">" + kVertex + "</triangles>"), {2223, 2240}},
      {"triangles without count", mesh("<triangles>" + kVertex + "<p>0 1 2</p></triangles>"), {2222, 2240}},
      {"negative count", mesh("<polylist count=\"-1\">" + kVertex + "<vcount>3</vcount><p>0 1 2</p></polylist>"), {2222, 2240}},
      {"polylist without p", mesh("<polylist count=\"1\">" + kVertex + "<vcount>3</vcount></polylist>"), {2223, 2240}},
      {"negative vcount", mesh("<polylist count=\"2\">" + kVertex + "<vcount>-3 6</vcount><p>0 1 2</p></polylist>"), {2225, 2240}},
      {"vcount total past int",
       mesh("<polylist count=\"2\">" + kVertex + "<vcount>2147483647 1</vcount><p>0 1 2</p></polylist>"), {2225, 2240}},
      {"vcount huge for its p", mesh("<polylist count=\"1\">" + kVertex + "<vcount>100000</vcount><p>0 1 2</p></polylist>"), {2226, 2240}},
      {"vcount one short", mesh("<polylist count=\"2\">" + kVertex + "<vcount>3</vcount><p>0 1 2</p></polylist>"), {679, 2224, 2240}},
      {"no VERTEX input", mesh("<triangles count=\"1\"><input semantic=\"COLOR\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>"), {2221, 2240}},
      {"negative offset", mesh("<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"-1\"/><p>0 1 2</p></triangles>"), {2220, 2240}},
      {"no vertices", GeometriesDoc("<geometry id=\"G\"><mesh>" + pos + "</mesh></geometry>"), {2205}},
      {"params more than the stride",
       GeometriesDoc("<geometry id=\"G\"><mesh><source id=\"pos\"><float_array id=\"a\">0 0 1 0 1 1</float_array>"
                     "<technique_common><accessor source=\"#a\" count=\"3\" stride=\"2\"><param name=\"X\"/>"
                     "<param name=\"Y\"/><param name=\"Z\"/></accessor></technique_common></source>" +
                     kVertices + "</mesh></geometry>"),
       {2210}},
      {"negative accessor offset",
       GeometriesDoc("<geometry id=\"G\"><mesh>" + Replace(pos, "stride=", "offset=\"-3\" stride=") + kVertices + "</mesh></geometry>"),
       {2214}},
      {"positions one number short",
       GeometriesDoc("<geometry id=\"G\"><mesh>" + Replace(pos, " 0 </float_array>", "</float_array>") + kVertices + "</mesh></geometry>"),
       {2212}},
      {"an accessor that reads past the array's count (the array holding more)",
       GeometriesDoc("<geometry id=\"G\"><mesh>" + Replace(pos, "count=\"12\"", "count=\"9\"") + kVertices + "</mesh></geometry>"),
       {2212}},
      {"a position that is no number",
       GeometriesDoc("<geometry id=\"G\"><mesh>" + Replace(pos, " 0 </float_array>", " z </float_array>") + kVertices + "</mesh></geometry>"),
       {2212}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Import(c.document);
    std::vector<int> expected = c.inner;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(r.run.result, 1);
    EXPECT_EQ(r.run.lines, expected) << r.run.errors;
    EXPECT_TRUE(r.meshes.empty());
  }
}

// One polygon of many corners costs about as much as its corners, whatever its shape: a comb
// (half its corners reflex, quadratic for plain ear clipping) and a convex ring.
TEST(ExtendedHostile, OneHugePolygonTakesNoQuadraticTime) {
  const int teeth = 40000;
  std::string comb, circle, p;
  for (int i = 0; i < teeth; ++i)
    comb += std::to_string(2 * i) + " 1 0 " + std::to_string(2 * i) + " 3 0 " + std::to_string(2 * i + 1) + " 3 0 " +
            std::to_string(2 * i + 1) + " 1 0 ";
  comb += std::to_string(2 * teeth) + " 1 0 " + std::to_string(2 * teeth) + " 0 0 0 0 0";
  const int n = 4 * teeth + 3;
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    circle += std::to_string(std::cos(a)) + " " + std::to_string(std::sin(a)) + " 0 ";
    p += std::to_string(i) + " ";
  }
  for (const std::string* values : {&comb, &circle}) {
    SCOPED_TRACE(values == &comb ? "comb" : "circle");
    const auto start = std::chrono::steady_clock::now();
    const Result r = Import(GeometriesDoc("<geometry id=\"G\"><mesh>" + FloatSource("pos", n, 3, *values) + kVertices +
                                          "<polylist count=\"1\">" + kVertex + "<vcount>" + std::to_string(n) +
                                          "</vcount><p>" + p + "</p></polylist></mesh></geometry>"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.run.result, 0) << r.run.errors;
    EXPECT_EQ(r.meshes.at("G").triangles.size(), static_cast<size_t>(n - 2));
    // Ear clipping without its bound takes minutes here.
    EXPECT_LT(seconds, 10.0);
  }
}

// Below the memory the import of a mesh takes, each limit fails it with a whole chain, the
// mesh's own point among them where its storage is counted, and leaves nothing behind.
TEST(ExtendedHostile, MemoryLimitsFailWithTheirChains) {
  std::string values, normals, p, vcount;
  const int polygons = 3000;
  for (int i = 0; i < polygons; ++i) {
    for (int k = 0; k < 5; ++k) {
      const double a = 6.283185307179586 * k / 5;
      values += std::to_string(std::cos(a) + 3 * i) + " " + std::to_string(std::sin(a)) + " 0 ";
      p += std::to_string(5 * i + k) + " " + std::to_string(i % 7) + " ";
    }
    vcount += "5 ";
  }
  for (int i = 0; i < 7; ++i) normals += "0 0 1 ";
  const std::string document = GeometriesDoc(
      "<geometry id=\"G\"><mesh>" + FloatSource("pos", 5 * polygons, 3, values) + FloatSource("n", 7, 3, normals) +
      kVertices + "<polylist count=\"" + std::to_string(polygons) + "\">" + kVertex +
      "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/><vcount>" + vcount + "</vcount><p>" + p +
      "</p></polylist></mesh></geometry>");
  const Result unlimited = Import(document);
  ASSERT_EQ(unlimited.run.result, 0) << unlimited.run.errors;
  ASSERT_EQ(unlimited.meshes.at("G").triangles.size(), static_cast<size_t>(3 * polygons));
  bool meshPoint = false;
  for (const double share : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95}) {
    SCOPED_TRACE(share);
    Options limited;
    limited.memoryLimit = static_cast<size_t>(share * static_cast<double>(unlimited.memoryPeak));
    const Result r = Import(document, limited);
    EXPECT_EQ(r.run.result, 1);
    ASSERT_GE(r.run.lines.size(), 3u) << r.run.errors;
    EXPECT_EQ(std::vector<int>(r.run.lines.end() - 2, r.run.lines.end()), (std::vector<int>{2200, 303})) << r.run.errors;
    const int first = r.run.lines.front();
    EXPECT_TRUE(first == 1960 || first == 2250) << r.run.errors;
    meshPoint = meshPoint || std::find(r.run.lines.begin(), r.run.lines.end(), 2250) != r.run.lines.end();
    EXPECT_TRUE(r.meshes.empty());
  }
  EXPECT_TRUE(meshPoint);
}

// The many p elements of a polygons element are read in batches side by side: the body is the
// one of the same polygons written as a polylist, and a failure is the one the first bad p in
// document order gives.
TEST(ExtendedPrimitives, ManyPolygonsGiveThePolylistsBody) {
  const int polygons = 40000;  // more than one batch
  std::string values, p, each, vcount;
  int position = 0;
  for (int i = 0; i < polygons; ++i) {
    const int corners = 3 + i % 4;
    std::string list;
    for (int k = 0; k < corners; ++k, ++position) {
      const double a = 6.283185307179586 * k / corners;
      values += std::to_string(std::cos(a) + 3 * i) + " " + std::to_string(std::sin(a)) + " 0 ";
      list += std::to_string(position) + " " + std::to_string(i % 5) + " ";
    }
    p += list;
    each += "<p>" + list + "</p>";
    vcount += std::to_string(corners) + " ";
  }
  const std::string head = FloatSource("pos", position, 3, values) + FloatSource("n", 5, 3, "1 0 0 0 1 0 0 0 1 1 1 0 0 1 1") +
                           kVertices;
  const std::string inputs = kVertex + "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/>";
  auto geometry = [&](const std::string& primitive) { return GeometriesDoc("<geometry id=\"G\"><mesh>" + head + primitive + "</mesh></geometry>"); };
  const Result list = Import(geometry("<polylist count=\"" + std::to_string(polygons) + "\">" + inputs + "<vcount>" + vcount +
                                      "</vcount><p>" + p + "</p></polylist>"));
  const Result many = Import(geometry("<polygons count=\"" + std::to_string(polygons) + "\">" + inputs + each + "</polygons>"));
  ASSERT_EQ(list.run.result, 0) << list.run.errors;
  ASSERT_EQ(many.run.result, 0) << many.run.errors;
  EXPECT_EQ(many.meshes.at("G").triangles.size(), static_cast<size_t>(polygons / 4 * (1 + 2 + 3 + 4)));
  EXPECT_EQ(many.meshes.at("G").positions, list.meshes.at("G").positions);
  EXPECT_EQ(many.meshes.at("G").normals, list.meshes.at("G").normals);
  EXPECT_EQ(many.meshes.at("G").triangles, list.meshes.at("G").triangles);

  // A position index out of range in one p, a p of no whole groups after it (in the same
  // batch): the first one fails; the other way round, the other one.
  const std::string bad = Replace(Replace(each, "<p>0 0 ", "<p>999999 0 "), "<p>3 1 ", "<p>3 1 4 ");
  const Result first = Import(geometry("<polygons count=\"1\">" + inputs + bad + "</polygons>"));
  EXPECT_EQ(first.run.lines, (std::vector<int>{2230, 2240, 2200, 303})) << first.run.errors;
  const std::string swapped = Replace(Replace(each, "<p>0 0 ", "<p>0 0 4 "), "<p>3 1 ", "<p>999999 1 ");
  const Result second = Import(geometry("<polygons count=\"1\">" + inputs + swapped + "</polygons>"));
  EXPECT_EQ(second.run.lines, (std::vector<int>{2226, 2240, 2200, 303})) << second.run.errors;
}
