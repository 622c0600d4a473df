// Geometry import: the mesh reader (documents to bodies in the skin container, every failure
// chain), the polygon-list step, and mesh construction read back from the host mesh.
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace kepmo_test;

// Checks geometry import at three depths: whole documents run through Parse, the polylist step
// alone, and CreateMesh called with plain arrays. This class gives the tests the parser's inner
// steps by forwarding calls unchanged, so each step can be driven without building a document
// around it. Results come back through the helper readers, which copy the host mesh into nested
// vectors that compare with one EXPECT_EQ. Failures are compared as the list of source lines the
// parser writes to its error stream, innermost first, so a test pins where a document was refused
// as well as the fact that it was. The fixtures hold the parser, and the last one also swaps the
// global mesh factory for a counting one.
class KEPMOColladaParserTestAccess {
 public:
  // The mapping comes back through the reference as an array made with new[], which the caller has
  // to delete; the body is released separately. Construction::Dispose does both.
  static KEPPolyBody* CreateMesh(KEPMOColladaParser& p, int positionCount, int triangleCount,
                                 double* positions, int* indices, double* cornerNormals,
                                 double* vertexNormals, unsigned char split, KEPRawCollint*& mapping,
                                 double* cornerTexCoords, int texCoordStride) {
    return p.CreateMesh(positionCount, triangleCount, positions, indices, cornerNormals, vertexNormals, split,
                        mapping, cornerTexCoords, texCoordStride);
  }
  // Returns nonzero on success. The triangle index text and the triangle count are the two
  // outputs, and the tests read them only after a success.
  static unsigned char Polylist(KEPMOColladaParser& p, KEPIDOMNode_var node, int stride, KEPUnicodeString& text,
                                int& triangleCount) {
    return p.ProcessNode_polylist(node, stride, text, triangleCount);
  }
  // The group written starts at indices[corner * stride] and holds stride integers, so stride is
  // both the step between corners and the length of the group.
  static void AppendPrimitiveText(KEPMOColladaParser& p, KEPUnicodeString& text, int* indices, int corner,
                                  int stride) {
    p.AppendPrimitiveText(text, indices, corner, stride);
  }
};

namespace {

using Rows = std::vector<std::vector<double>>;
using IntRows = std::vector<std::vector<int>>;

// ---- Reading back what the host received --------------------------------------------------

KEPIPolyMesh* MeshOf(KEPPolyBody* body) {
  // Null stands for every way of having no single mesh: no body, a face count other than one, or a
  // face without a surface. One ASSERT_NE in the test then covers them all. The face collection
  // counts from 1, hence index 1 for the sole face.
  if (!body || body->GetFaces().Size() != 1) return nullptr;
  KEPIPolySurface* surface = static_cast<KEPPolyFace*>(body->GetFaces()[1])->GetSurface();
  return surface ? surface->AsMesh() : nullptr;
}

// The vectors are plain copies, so later changes to the mesh don't reach them.
Rows Positions(const KEPIPolyMesh& mesh) {
  Rows rows;
  // Host vertices are numbered 1 to GetNbVertices() inclusive, while rows count from 0: vertex v
  // lands in row v - 1. A loop from 0 would ask for a vertex that does not exist and miss the last
  // one.
  for (int v = 1; v <= mesh.GetNbVertices(); ++v) {
    const double* p = mesh.GetPosition(v);
    rows.push_back({p[0], p[1], p[2]});
  }
  return rows;
}

// An empty row where a vertex has no normal.
Rows Normals(const KEPIPolyMesh& mesh) {
  Rows rows;
  for (int v = 1; v <= mesh.GetNbVertices(); ++v) {
    const double* n = mesh.GetNormal(v);
    // The null test has to come before n is read, since a mesh may hold vertices that were never
    // given a normal. The empty row keeps the row numbers in step with the vertices.
    rows.push_back(n ? std::vector<double>{n[0], n[1], n[2]} : std::vector<double>{});
  }
  return rows;
}

// As with normals, a vertex without a texture coordinate gives an empty row, which differs from a
// vertex at (0, 0). Two values are read per vertex, whatever stride the source had.
Rows TexCoords(const KEPIPolyMesh& mesh) {
  Rows rows;
  for (int v = 1; v <= mesh.GetNbVertices(); ++v) {
    const double* t = mesh.GetTexCoord(v);
    rows.push_back(t ? std::vector<double>{t[0], t[1]} : std::vector<double>{});
  }
  return rows;
}

// The vertex numbers are kept as the host stores them, counted from 1. Expected values such as {1,
// 2, 3} therefore name rows 0, 1 and 2 of Positions().
IntRows Triangles(const KEPIPolyMesh& mesh) {
  IntRows rows;
  for (int t = 1; t <= mesh.GetNbTriangles(); ++t) {
    const int* v = mesh.GetTriangle(t);
    rows.push_back({v[0], v[1], v[2]});
  }
  return rows;
}

// Row p lists the mesh vertices made from position p. Two bases meet here: the outer array is
// indexed from 0 like the document's positions, each collection inside from 1. The raw array
// carries no length, so positionCount must be the count the mesh was built with, and mapping must
// not be null.
IntRows Mapping(const KEPRawCollint* mapping, int positionCount) {
  IntRows rows;
  for (int p = 0; p < positionCount; ++p) {
    std::vector<int> row;
    for (int i = 1; i <= mapping[p].Size(); ++i) row.push_back(mapping[p][i]);
    rows.push_back(row);
  }
  return rows;
}

// ---- Documents ----------------------------------------------------------------------------

std::string FloatSource(const std::string& id, const std::string& count, const std::string& stride,
                        const std::string& values) {
  // Count and stride are taken as text so that a case can write values that are no integers, such
  // as "2a". They stand side by side as count="4" stride="3", and several cases search for exactly
  // that pair. The accessor names the array as "#pos-a", so a search for source="#pos" with its
  // closing quote finds the input element and not the accessor.
  return "<source id=\"" + id + "\"><float_array id=\"" + id + "-a\">" + values +
         "</float_array><technique_common><accessor source=\"#" + id + "-a\" count=\"" + count +
         "\" stride=\"" + stride + "\"/></technique_common></source>";
}

// Normal n of a normal source is (n, n + 0.5, -n), so that values tell which index was used.
std::string NormalValues(int count) {
  // NormalValues(2) gives "0 0.5 -0 1 1.5 -1 ". NormalOf must follow the same formula, since the
  // tests compare what was read with it. The "-0" does no harm, because negative zero compares
  // equal to zero.
  std::string s;
  for (int n = 0; n < count; ++n) s += std::to_string(n) + " " + std::to_string(n) + ".5 -" + std::to_string(n) + " ";
  return s;
}
// The expected row for index n, for example {5, 5.5, -5} for 5. No two indices share a row, so a
// corner that took a neighbour's normal shows up in the comparison.
std::vector<double> NormalOf(int n) { return {double(n), n + 0.5, -double(n)}; }

// The corners of a unit square, in order around it. These constants are initialised in the order
// they are written, so one that is built from others, like the meshes below, has to stand after
// them.
const std::string kPositions = FloatSource("pos", "4", "3", "0 0 0 1 0 0 1 1 0 0 1 0");
// The vertices element stands between the primitive and the positions: a VERTEX input refers to
// "#v", and "#v" refers to "#pos". Cases break either link separately.
const std::string kVertices = "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>";

// Takes any number of geometry elements, for tests that need several in one file; GeometryDoc
// wraps a single mesh with it.
std::string Document(const std::string& geometries) {
  return Collada("<library_visual_scenes/><library_geometries>" + geometries + "</library_geometries>");
}
// The default id is the one that tests later look up with Entry("G").
std::string GeometryDoc(const std::string& meshBody, const std::string& id = "G") {
  return Document("<geometry id=\"" + id + "\"><mesh>" + meshBody + "</mesh></geometry>");
}

// Two triangles over four positions, VERTEX at offset 0 and NORMAL at offset 1 into nine normals.
const std::string kTrianglesMesh =
    kPositions + FloatSource("nrm", "9", "3", NormalValues(9)) + kVertices +
    "<triangles count=\"2\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
    "<input semantic=\"NORMAL\" source=\"#nrm\" offset=\"1\"/><p>0 5 1 6 2 7 2 7 3 8 0 5</p></triangles>";

// A triangle and a quadrilateral over seven positions.
const std::string kPolylistMesh =
    FloatSource("pos", "7", "3", "0 0 0 1 0 0 2 0 0 3 0 0 4 0 0 5 0 0 6 0 0") + kVertices +
    "<polylist count=\"2\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
    "<vcount>3 4</vcount><p>0 1 2 3 4 5 6</p></polylist>";

// Changes the first match and no other, so the text searched for must be unique or have its
// intended place first. In kTrianglesMesh, count="2" finds the triangles element because the two
// sources before it have counts 4 and 9.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // Without this check a pattern that no longer matches would leave the document intact, and a
  // failure case would then test a good mesh.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Parses a document with a parser of its own host, so that each case shows on its own that
// nothing was left behind.
ParseRun ParseAlone(const std::string& xml, size_t* peakBytes = nullptr) {
  // The host is declared first and so is destroyed last. The parser lives in its allocator and
  // uses its factory, and both must outlast it.
  Host host;
  KEPMOColladaParser* parser = new (host.allocator) KEPMOColladaParser(host.factory, host.allocator);
  ParseRun run;
  CapturedStream err;
  // The stream has to be set before Parse, as the failure chain is written while the parse
  // unwinds.
  parser->SetErrorOutputStream(err.stream());
  {
    // The block limits the console capture to the parse, and the text is taken out before the
    // capture object goes away.
    ConsoleCapture console;
    run.result = parser->Parse(KEPUnicodeString(WriteTempFile(xml).c_str()), KEPUnicodeString("doc"));
    run.console = console.text();
  }
  run.errors = err.text();
  run.lines = FailureLines(run.errors);
  // The peak includes the parser object itself, which was placed in the same allocator, so limits
  // set on it must leave room for that.
  if (peakBytes) *peakBytes = host.allocator.GetPeakBytes();
  // The parser must be removed before the host is asked whether anything is left, because its own
  // memory would count as left behind.
  KEPMOColladaParser::RemoveInstance(host.allocator, parser);
  host.ExpectNothingLeft();
  return run;
}

// Both helpers look under the file id "doc". A test that parses under another id has to fetch the
// container itself.
class Geometry : public ParserFixture {
 protected:
  // The container entry of a geometry id after a successful parse.
  int Entry(const char* id) {
    // Two kinds of absence stay apart: -2 means that the file has no container at all, -1 comes
    // from GetSkinIndex and means that the container lacks this geometry.
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(KEPUnicodeString("doc"));
    return skin ? skin->GetSkinIndex(KEPUnicodeString(id)) : -2;
  }
  // Dereferences without a check, so a test must first assert that the parse succeeded and stored
  // a geometry.
  KEPMOColladaParserSkin& Skin() { return *parser->GetSkinFromFileId(KEPUnicodeString("doc")); }
};

}  // namespace

// ---- Failure chains ---------------------------------------------------------------------

TEST(GeometryFailures, EachBadMeshFailsWithItsChainAndLeavesNothing) {
  // The callers' part of each chain, shared because every case here fails somewhere inside the
  // reading of one mesh. Innermost lines come first, so this is appended after a case's own lines.
  const std::vector<int> tail = {1067, 1050, 303};
  struct Case {
    const char* name;
    std::string document;
    std::vector<int> inner;  // failure lines before the common tail
  } cases[] = {
      {"normal index N", GeometryDoc(Replace(kTrianglesMesh, "3 8 0 5", "3 9 0 5")), {1378}},
      {"normal index -1", GeometryDoc(Replace(kTrianglesMesh, "3 8 0 5", "3 -1 0 5")), {1378}},
      {"NORMAL input without data",
       GeometryDoc(Replace(kTrianglesMesh, "source=\"#nrm\" offset", "offset")), {996, 1365}},
      {"normal source without float_array",
       GeometryDoc(Replace(kTrianglesMesh, "source=\"#nrm\" offset", "source=\"#none\" offset")), {1131}},
      {"position index P", GeometryDoc(Replace(kTrianglesMesh, "2 7 3 8", "2 7 4 8")), {1359}},
      {"position index -1", GeometryDoc(Replace(kTrianglesMesh, "2 7 3 8", "2 7 -1 8")), {1359}},
      {"no VERTEX input", GeometryDoc(Replace(kTrianglesMesh, "VERTEX", "COLOR")), {1352}},
      {"negative VERTEX offset",
       GeometryDoc(Replace(kTrianglesMesh, "source=\"#v\" offset=\"0\"", "source=\"#v\" offset=\"-1\"")), {1352}},
      {"offset with a letter", GeometryDoc(Replace(kTrianglesMesh, "offset=\"1\"", "offset=\"1x\"")), {1197}},
      {"offset absent", GeometryDoc(Replace(kTrianglesMesh, " offset=\"1\"", "")), {1197}},
      {"offset of the largest int",
       GeometryDoc(Replace(kTrianglesMesh, "offset=\"1\"", "offset=\"2147483647\"")), {1197}},
      {"triangles without count", GeometryDoc(Replace(kTrianglesMesh, " count=\"2\"", "")), {1229}},
      {"triangle count not an integer", GeometryDoc(Replace(kTrianglesMesh, "count=\"2\"", "count=\"2.\"")), {1233}},
      {"triangles without p",
       GeometryDoc(Replace(kTrianglesMesh, "<p>0 5 1 6 2 7 2 7 3 8 0 5</p>", "")), {1238}},
      // A text too short for 3 * T * stride integers is refused on its length alone, one that
      // could hold them but holds another number goes through the extraction: both fail as a
      // wrong token count.
      {"index text one group short", GeometryDoc(Replace(kTrianglesMesh, " 0 5</p>", "</p>")), {679, 1357}},
      {"index text one integer short", GeometryDoc(Replace(kTrianglesMesh, " 5</p>", "</p>")), {679, 1357}},
      {"empty index text", GeometryDoc(Replace(kTrianglesMesh, "0 5 1 6 2 7 2 7 3 8 0 5", "")), {679, 1357}},
      {"index text one integer too many", GeometryDoc(Replace(kTrianglesMesh, "0 5</p>", "0 5 0</p>")), {679, 1357}},
      {"negative triangle count", GeometryDoc(Replace(kTrianglesMesh, "count=\"2\"", "count=\"-2\"")), {1357}},
      {"triangle count beyond the text",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"2\"", "count=\"10000000\"")), {679, 1357}},
      {"3T groups beyond int",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"2\"", "count=\"700000000\"")), {1357}},
      {"no position input", GeometryDoc(Replace(kTrianglesMesh, "POSITION", "COLOR")), {984, 1081}},
      {"position source without float_array",
       GeometryDoc(Replace(kTrianglesMesh, "source=\"#pos\"", "source=\"#nowhere\"")), {1087}},
      {"positions one short",
       GeometryDoc(Replace(kTrianglesMesh, "0 0 0 1 0 0 1 1 0 0 1 0", "0 0 0 1 0 0 1 1 0 0 1")), {651, 1098}},
      {"positions one short, a word among them",
       GeometryDoc(Replace(kTrianglesMesh, "0 0 0 1 0 0 1 1 0 0 1 0", "0 0 0 1 0 0 1 1 0 0 y")), {646, 1098}},
      {"positions one too many",
       GeometryDoc(Replace(kTrianglesMesh, "0 0 0 1 0 0 1 1 0 0 1 0", "0 0 0 1 0 0 1 1 0 0 1 0 5")), {651, 1098}},
      {"position count beyond the text",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"4\" stride=\"3\"", "count=\"10000000\" stride=\"3\"")),
       {651, 1098}},
      {"position numbers beyond int",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"4\" stride=\"3\"", "count=\"900000000\" stride=\"3\"")), {1098}},
      {"negative position count",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"4\" stride=\"3\"", "count=\"-4\" stride=\"3\"")), {1098}},
      {"normal count beyond the text",
       GeometryDoc(Replace(kTrianglesMesh, "count=\"9\"", "count=\"1000000000\"")), {1141}},
      {"vertex normals without float_array",
       GeometryDoc(Replace(kTrianglesMesh, "<input semantic=\"POSITION\" source=\"#pos\"/>",
                           "<input semantic=\"POSITION\" source=\"#pos\"/><input semantic=\"NORMAL\" source=\"#x\"/>")),
       {1108}},
      {"vcount 5",
       GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount><p>0 1 2 3 4 5 6</p>",
                           "<vcount>3 5</vcount><p>0 1 2 3 4 5 6 0</p>")),
       {1344}},
      {"vcount 2", GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>2 5</vcount>")), {1344}},
      // A negative vcount fails as one that is not 3 or 4 once p has been read as V integers;
      // only a negative V is refused before.
      {"negative vcount, p of V integers",
       GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>-1 8</vcount>")), {1344}},
      {"negative vcount, p of another count",
       GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>4 -1</vcount>")), {679, 1297}},
      {"negative V", GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>3 -4</vcount>")), {1344}},
      {"vcount short of count", GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>3</vcount>")),
       {679, 1279}},
      {"empty vcount", GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount></vcount>")),
       {679, 1279}},
      {"polygon count beyond the text",
       GeometryDoc(Replace(kPolylistMesh, "count=\"2\"", "count=\"1000000000\"")), {679, 1279}},
      {"negative polygon count", GeometryDoc(Replace(kPolylistMesh, "count=\"2\"", "count=\"-2\"")), {1279}},
      {"p one integer short", GeometryDoc(Replace(kPolylistMesh, " 6</p>", "</p>")), {679, 1297}},
      {"corners beyond the text",
       GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>3 10000000</vcount>")), {679, 1297}},
      {"polylist without count", GeometryDoc(Replace(kPolylistMesh, " count=\"2\"", "")), {1251}},
      {"polylist count not an integer", GeometryDoc(Replace(kPolylistMesh, "count=\"2\"", "count=\"two\"")), {1256}},
      {"polylist without p", GeometryDoc(Replace(kPolylistMesh, "<p>0 1 2 3 4 5 6</p>", "")), {1262}},
      {"polylist without vcount", GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "")), {1267}},
      {"p one integer too many", GeometryDoc(Replace(kPolylistMesh, "4 5 6</p>", "4 5 6 0</p>")), {679, 1297}},
      {"corner total beyond the text",
       GeometryDoc(Replace(kPolylistMesh, "<vcount>3 4</vcount>", "<vcount>3 2147483647</vcount>")), {1297}},
      {"neither triangles nor polylist", GeometryDoc(kPositions + kVertices), {1424}},
      {"polylist of no polygon",
       GeometryDoc(Replace(Replace(Replace(kPolylistMesh, "count=\"2\"", "count=\"0\""), "3 4</vcount>", "</vcount>"),
                           "0 1 2 3 4 5 6", "")),
       {1424}},
  };
  // Each case changes one thing in a mesh that otherwise reads, so the inner lines can be traced
  // to that change alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t peak = 0;
    // Every case gets its own host, which makes the peak that of one document and lets the check
    // for leftovers point at a single case.
    ParseRun run = ParseAlone(c.document, &peak);
    EXPECT_EQ(run.result, 1);
    std::vector<int> expected = c.inner;
    // For a normal index out of range the full expectation becomes 1378, 1067, 1050, 303.
    // Comparing the whole list also catches a failure that is reported twice or that loses a
    // caller.
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(run.lines, expected) << run.errors;
    // Counts that the text cannot hold are refused before anything is allocated.
    EXPECT_LT(peak, 64u * 1024u);
  }
}

TEST(GeometryFailures, TextureFailuresWhenTexCoordsAreGenerated) {
  // One triangle with two texture elements, so 0 and 1 are the valid texture indices and 2 is the
  // first bad one. The triangles count is 1 on purpose: count="2" stride="2" then occurs in the uv
  // accessor alone. The overflow case multiplies 100000 by 100000, which is 10000000000 and far
  // above the largest 32-bit int.
  const std::string mesh =
      kPositions + FloatSource("uv", "2", "2", "0.1 0.2 0.3 0.4") + kVertices +
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
      "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\"/><p>0 0 1 1 2 1</p></triangles>";
  // The same callers as for the other bad meshes, since texture data is read as part of the mesh.
  const std::vector<int> tail = {1067, 1050, 303};
  struct Case {
    const char* name;
    std::string document;
    std::vector<int> inner;
  } cases[] = {
      {"texture index M", GeometryDoc(Replace(mesh, "2 1</p>", "2 2</p>")), {1407}},
      {"texture source without float_array",
       GeometryDoc(Replace(mesh, "source=\"#uv\"", "source=\"#elsewhere\"")), {1155}},
      {"texture count not an integer", GeometryDoc(Replace(mesh, "count=\"2\" stride=\"2\"", "count=\"2a\" stride=\"2\"")),
       {916, 1160}},
      {"texture stride 0", GeometryDoc(Replace(mesh, "stride=\"2\"", "stride=\"0\"")), {1165}},
      {"texture stride not an integer", GeometryDoc(Replace(mesh, "stride=\"2\"", "stride=\"2b\"")), {937, 1165}},
      {"texture values one too many", GeometryDoc(Replace(mesh, "0.3 0.4", "0.3 0.4 7")), {651, 1173}},
      {"texture count times stride overflows",
       GeometryDoc(Replace(mesh, "count=\"2\" stride=\"2\"", "count=\"100000\" stride=\"100000\"")), {1173}},
      {"TEXCOORD input without data", GeometryDoc(Replace(mesh, "source=\"#uv\" offset", "offset")), {996, 1394}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No switch is set here, so these cases also show that texture coordinates are generated by
    // default; with generation off the source would not be examined.
    ParseRun run = ParseAlone(c.document);
    EXPECT_EQ(run.result, 1);
    std::vector<int> expected = c.inner;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(run.lines, expected) << run.errors;
  }
}

TEST_F(Geometry, AGeometryWithoutMeshReportsTheExpectationAndItsChain) {
  // The good geometry stands first so that the parse has already stored something when the second
  // one fails.
  ParseRun run = ParseText(Document("<geometry id=\"Ok\"><mesh>" + kTrianglesMesh +
                                    "</mesh></geometry><geometry id=\"S\"><spline/></geometry>"));
  EXPECT_EQ(run.result, 1);
  const std::string path = KEPMO_PARSER_SOURCE_PATH_FOR_TESTS;
  // The one test that compares the raw error text: the message comes first, then one "path:line"
  // per caller, each on its own line. The other tests compare the line numbers alone.
  EXPECT_EQ(run.errors, "Node <geometry> is expecting a <mesh> node\n" + path + ":1075\n" + path + ":1067\n" + path +
                            ":1050\n" + path + ":303\n");
  // The geometry read before the failing one stays stored.
  EXPECT_EQ(Entry("Ok"), 0);
  // The container exists because of "Ok", so the answer is -1 and not the -2 of a file without a
  // container.
  EXPECT_EQ(Entry("S"), -1);
  ExpectCleanTeardown();
}

// ---- Documents that read -----------------------------------------------------------------

TEST_F(Geometry, IndexGroupsOfStrideTwoGiveEachCornerItsPositionAndNormal) {
  // The index text is read in pairs: (0,5) (1,6) (2,7) (2,7) (3,8) (0,5), position first and
  // normal second. The mesh has no TEXCOORD input and its vertices are still split, so splitting
  // follows the generation setting and not the presence of texture data.
  ParseRun run = ParseText(GeometryDoc(kTrianglesMesh));
  // A fatal assertion, because Skin() below would dereference null after a failed parse.
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_EQ(Entry("G"), 0);
  KEPIPolyMesh* mesh = MeshOf(Skin().GetMesh(0, 0));
  ASSERT_NE(mesh, nullptr);
  // One vertex per corner: positions 0 1 2 2 3 0 and normals 5 6 7 7 8 5.
  EXPECT_EQ(Positions(*mesh), Rows({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(Normals(*mesh), Rows({NormalOf(5), NormalOf(6), NormalOf(7), NormalOf(7), NormalOf(8), NormalOf(5)}));
  EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {4, 5, 6}}));
  // Position 0 is used by the first and the last corner, which gives {1, 6}; position 2 ends the
  // first triangle and starts the second, which gives {3, 4}.
  EXPECT_EQ(Mapping(Skin().GetVertexMapping(0), 4), IntRows({{1, 6}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(Skin().GetTexture(0), "");  // no Velmora texture
  ExpectCleanTeardown();
}

TEST_F(Geometry, TheQuadFixtureSplitsAlongTheSecondToFourthCornerDiagonal) {
  // With corners c0 (0,0), c1 (2,0), c2 (2,1) and c3 (0,1), the cut runs from c1 to c3. Those two
  // corners belong to both triangles and so appear twice among the six vertices.
  ParseRun run = ParsePath(DataPath("geom_quad.dae"));
  ASSERT_EQ(run.result, 0) << run.errors;
  ASSERT_EQ(Entry("Quad"), 0);
  EXPECT_EQ(Skin().GetNbSkins(), 1);
  EXPECT_EQ(Skin().GetTexture(0), "skin.png");
  KEPIPolyMesh* mesh = MeshOf(Skin().GetMesh(0, 0));
  ASSERT_NE(mesh, nullptr);
  // Triangles (c0, c1, c3) and (c3, c1, c2).
  EXPECT_EQ(Positions(*mesh), Rows({{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}}));
  EXPECT_EQ(TexCoords(*mesh), Rows({{0, 0}, {1, 0}, {0, 0.5}, {0, 0.5}, {1, 0}, {1, 0.5}}));
  // The parentheses choose the constructor that repeats a row, here six times.
  EXPECT_EQ(Normals(*mesh), Rows(6, {0, 0, 1}));
  EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {4, 5, 6}}));
  // Rows follow the positions and not the corners' order in the triangles. The six corners use
  // positions 0 1 3 3 1 2, so position 1 has vertices 2 and 5, position 2 has vertex 6, and
  // position 3 has vertices 3 and 4.
  EXPECT_EQ(Mapping(Skin().GetVertexMapping(0), 4), IntRows({{1}, {2, 5}, {6}, {3, 4}}));
  ExpectCleanTeardown();
}

TEST_F(Geometry, WithoutGeneratedTexCoordsVerticesAreSharedAndNoMappingIsStored) {
  // Has to be set before the parse, since it decides how the mesh is built.
  parser->SetGenerateTexCoords(0);
  // The TEXCOORD input still widens the stride to 3; its source is not even looked at.
  ParseRun run = ParsePath(DataPath("geom_quad.dae"));
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPIPolyMesh* mesh = MeshOf(Skin().GetMesh(0, 0));
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(Positions(*mesh), Rows({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}}));
  // The same cut as in the split mesh, now in shared numbers: each is the position index plus one,
  // so corners 0 1 3 and 3 1 2 become {1, 2, 4} and {4, 2, 3}.
  EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 4}, {4, 2, 3}}));
  EXPECT_EQ(TexCoords(*mesh), Rows(4, std::vector<double>{}));
  EXPECT_EQ(Normals(*mesh), Rows(4, {0, 0, 1}));
  // With shared vertices the vertex of position p is p + 1, so a stored table would add nothing.
  // Code that reads the mapping must allow for null.
  EXPECT_EQ(Skin().GetVertexMapping(0), nullptr);
  ExpectCleanTeardown();
}

TEST_F(Geometry, TextureSourcesOfStrideOneThreeAndTwo) {
  // Stride 1 has no second value: v is 0. Stride 3 keeps the first two of each element.
  struct Case {
    const char* stride;
    const char* values;
    Rows expected;
  } cases[] = {
      {"1", "0.25 0.75", {{0.25, 0}, {0.75, 0}, {0.25, 0}}},
      {"3", "0.25 0.5 9 0.75 1 9", {{0.25, 0.5}, {0.75, 1}, {0.25, 0.5}}},
      {"2", "0.25 0.5 0.75 1", {{0.25, 0.5}, {0.75, 1}, {0.25, 0.5}}},
  };
  // All cases run on one parser, which keeps the files it has read. A fresh file id and geometry
  // id per pass keep each lookup on its own document.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stride);
    const std::string id = "G" + std::to_string(n);
    // The counter is raised here, after the line above has used it, so both ids of a pass carry
    // the same number.
    const std::string fileId = "doc" + std::to_string(n++);
    const std::string doc =
        GeometryDoc(kPositions + FloatSource("uv", "2", c.stride, c.values) + kVertices +
                        "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
                        "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\"/><p>0 0 1 1 2 0</p></triangles>",
                    id);
    ParseRun run = ParseText(doc, fileId);
    ASSERT_EQ(run.result, 0) << run.errors;
    KEPMOColladaParserSkin* skin = parser->GetSkinFromFileId(KEPUnicodeString(fileId.c_str()));
    ASSERT_NE(skin, nullptr);
    KEPIPolyMesh* mesh = MeshOf(skin->GetMesh(0, 0));
    ASSERT_NE(mesh, nullptr);
    // The corners use texture elements 0, 1 and 0, so the third row must repeat the first. With
    // stride 3 a reader that stepped by two would take 9 as the first value of the second element.
    EXPECT_EQ(TexCoords(*mesh), c.expected);
  }
  ExpectCleanTeardown();
}

TEST_F(Geometry, MeshRulesOnStoringNormalsAndPrimitives) {
  const std::string vertexNormals = FloatSource("vn", "4", "3", "0 0 1 0 0 2 0 0 3 0 0 4");
  // The new source goes in front of the vertices element that refers to it. Its z values 1 to 4
  // tell which position a normal came from.
  const std::string withVertexNormals =
      Replace(kTrianglesMesh, kVertices,
              vertexNormals + "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#pos\"/>"
                              "<input semantic=\"NORMAL\" source=\"#vn\"/></vertices>");
  // Three geometries with separate rules share one document, so their order here also fixes the
  // indices 0, 1 and 2 checked below.
  const std::string doc = Document(
      // Per-position normals win over the primitive's, whose indices are still read.
      "<geometry id=\"Both\"><mesh>" + withVertexNormals + "</mesh></geometry>"
      // No id: the empty skin id. An input of another semantic at offset 3 widens the stride to 4.
      "<geometry><mesh>" + kPositions + kVertices +
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
      "<input semantic=\"COLOR\" source=\"#c\" offset=\"3\"/><p>0 9 9 9 1 9 9 9 3 9 9 9</p></triangles>"
      // A texture in an extra of the geometry is not the mesh's.
      "</mesh><extra><technique profile=\"Velmora\"><texture>no.png</texture></technique></extra></geometry>"
      // Triangles and a (broken) polylist: the triangles are read, the polylist is not looked at.
      "<geometry id=\"Mixed\"><mesh>" + kPositions + kVertices +
      "<polylist count=\"9\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"7\"/><vcount>8</vcount><p/></polylist>"
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>2 3 0</p></triangles>"
      "<extra><technique profile=\"Other\"><texture>x</texture></technique></extra>"
      "<extra><technique profile=\"Velmora\"><texture>mixed.png</texture></technique></extra></mesh></geometry>");
  ParseRun run = ParseText(doc);
  ASSERT_EQ(run.result, 0) << run.errors;
  KEPMOColladaParserSkin& skin = Skin();
  ASSERT_EQ(skin.GetNbSkins(), 3);

  ASSERT_EQ(Entry("Both"), 0);
  KEPIPolyMesh* both = MeshOf(skin.GetMesh(0, 0));
  ASSERT_NE(both, nullptr);
  // The corners use positions 0 1 2 2 3 0, which gives z values 1 2 3 3 4 1. Had the primitive's
  // normals been taken, the first row would be NormalOf(5).
  EXPECT_EQ(Normals(*both), Rows({{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 3}, {0, 0, 4}, {0, 0, 1}}));

  ASSERT_EQ(Entry(""), 1);
  KEPIPolyMesh* unnamed = MeshOf(skin.GetMesh(1, 0));
  ASSERT_NE(unnamed, nullptr);
  // With groups of four, entries 0, 4 and 8 of the text are the vertex indices: 0, 1 and 3. The 9s
  // between them lie outside the four positions, so a wrong stride would make the parse fail.
  EXPECT_EQ(Positions(*unnamed), Rows({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(skin.GetTexture(1), "");

  ASSERT_EQ(Entry("Mixed"), 2);
  KEPIPolyMesh* mixed = MeshOf(skin.GetMesh(2, 0));
  ASSERT_NE(mixed, nullptr);
  // Follows the triangles' indices 2, 3 and 0. The polylist stands before them in the document, so
  // the choice does not depend on which primitive comes first.
  EXPECT_EQ(Positions(*mixed), Rows({{1, 1, 0}, {0, 1, 0}, {0, 0, 0}}));
  // The extra with another profile comes first and is passed over, so the search goes on until the
  // profile matches.
  EXPECT_EQ(skin.GetTexture(2), "mixed.png");
  ExpectCleanTeardown();
}

TEST_F(Geometry, NormalIndexNMinusOneIsAcceptedAndNoLibraryStoresNothing) {
  // Nine normals make 8 the last valid index, the other side of the limit from the failing case
  // with 9. It is given to the sixth corner, hence row 5.
  ParseRun run = ParseText(GeometryDoc(Replace(kTrianglesMesh, "0 5</p>", "0 8</p>")));
  ASSERT_EQ(run.result, 0) << run.errors;
  EXPECT_EQ(Normals(*MeshOf(Skin().GetMesh(0, 0)))[5], NormalOf(8));

  // A file without a geometry library is a success. It must add no empty container, so the count
  // stays at the one from the first parse.
  ParseRun empty = ParseText(Collada("<library_visual_scenes/>"), "empty");
  EXPECT_EQ(empty.result, 0) << empty.errors;
  EXPECT_EQ(parser->GetSkinFromFileId(KEPUnicodeString("empty")), nullptr);
  EXPECT_EQ(parser->GetNbSkins(), 1);
  ExpectCleanTeardown();
}

// ---- The polygon-list step ----------------------------------------------------------------

namespace {

// The polylist element of a text (its document element).
KEPIDOMNode_var ParseElement(const std::string& xml) { return kepmo_test::LoadRoot(xml); }

}  // namespace

// Drives the step that turns polygons into triangle text, with the stride given directly instead
// of being worked out from inputs. A case with ok 0 leaves its count and text unused.
TEST_F(Geometry, PolygonListsBecomeTriangleIndexText) {
  struct Case {
    const char* name;
    std::string polylist;
    int stride;
    unsigned char ok;
    int triangles;
    std::string text;
    std::vector<int> lines;
  } cases[] = {
      {"triangle and quad", "<polylist count=\"2\"><vcount>3 4</vcount><p>0 1 2 3 4 5 6</p></polylist>", 1, 1, 3,
       "0 1 2 3 4 6 6 4 5", {}},
      {"quad of stride 2", "<polylist count=\"1\"><vcount>4</vcount><p>10 11 20 21 30 31 40 41</p></polylist>", 2, 1,
       2, "10 11 20 21 40 41 40 41 20 21 30 31", {}},
      {"nothing", "<polylist count=\"0\"><vcount></vcount><p></p></polylist>", 1, 1, 0, "", {}},
      {"vcount 5", "<polylist count=\"1\"><vcount>5</vcount><p>0 1 2 3 4</p></polylist>", 1, 0, -1, "", {1344}},
      {"fewer vcounts than polygons", "<polylist count=\"2\"><vcount>3</vcount><p>0 1 2</p></polylist>", 1, 0, -1,
       "", {679, 1279}},
      {"another vcount count", "<polylist count=\"1\"><vcount>3 3</vcount><p>0 1 2</p></polylist>", 1, 0, -1,
       "", {679, 1279}},
      {"one integer too many", "<polylist count=\"1\"><vcount>3</vcount><p>0 1 2 3</p></polylist>", 1, 0, -1, "",
       {679, 1297}},
      {"negative stride", "<polylist count=\"1\"><vcount>3</vcount><p>0 1 2</p></polylist>", -1, 0, -1, "", {1297}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStream err;
    parser->SetErrorOutputStream(err.stream());
    // Starts with old content so that success has to replace it and not append. The case without
    // polygons depends on this: its result must be empty.
    KEPUnicodeString text("stale");
    int triangles = -1;
    EXPECT_EQ(KEPMOColladaParserTestAccess::Polylist(*parser, ParseElement(c.polylist), c.stride, text, triangles), c.ok);
    // The stream belongs to err, which ends with this pass. Detaching it keeps the parser from
    // holding a pointer to a stream that is gone.
    parser->SetErrorOutputStream(nullptr);
    EXPECT_EQ(FailureLines(err.text()), c.lines);
    if (c.ok) {
      EXPECT_EQ(triangles, c.triangles);
      // For vcount "3 4", the first polygon passes through as 0 1 2. The quad 3 4 5 6 becomes 3 4
      // 6 and 6 4 5, giving three triangles. With stride 2 the same order applies to whole groups,
      // so "40 41" moves as a pair.
      EXPECT_EQ(text.Std(), c.text);
    }
  }
  ExpectCleanTeardown();  // the vcount and index arrays went back on every way out
}

TEST_F(Geometry, AppendPrimitiveTextWritesOneGroupWithSingleBlanks) {
  // Corner 1 of stride 3 starts at entry 3, so -40 50 60 is written and the first three values are
  // not touched. The text already ends in a blank, and the result shows one blank there and none
  // at the end.
  int indices[] = {1, 2, 3, -40, 50, 60};
  KEPUnicodeString text("x ");
  KEPMOColladaParserTestAccess::AppendPrimitiveText(*parser, text, indices, 1, 3);
  EXPECT_EQ(text.Std(), "x -40 50 60");
  // A stride of 0 means an empty group: nothing is written, not even a separator.
  KEPMOColladaParserTestAccess::AppendPrimitiveText(*parser, text, indices, 0, 0);
  EXPECT_EQ(text.Std(), "x -40 50 60");
  ExpectCleanTeardown();
}

// ---- Mesh construction --------------------------------------------------------------------

namespace {

// Counts the factory calls and can refuse to make a mesh.
class CountingPolyFactory : public KEPIPolyFactory {
 public:
  // Counts and then hands on to the real factory, so meshes built under the test behave as usual.
  void EnableNormals(bool on) override {
    ++enableCalls;
    KEPIPolyFactory::EnableNormals(on);
  }
  // The call is counted before it may be refused, which lets a test tell "asked and refused" from
  // "never asked".
  KEPIPolyMesh* CreatePolyMesh() override {
    ++meshCalls;
    return refuse ? nullptr : KEPIPolyFactory::CreatePolyMesh();
  }
  int enableCalls = 0;
  int meshCalls = 0;
  bool refuse = false;
};

// Runs CreateMesh directly, with small default arrays and the counting factory in place. It holds
// one mapping at a time, so a test that builds again has to call Dispose in between.
class Construction : public Geometry {
 protected:
  // The factory is set for the whole program and not per parser, so the old one is kept to be put
  // back.
  Construction() { previous = KEPPolyFactoryRetriever::SetPolyFactory(&factory); }
  // This body runs before the members are destroyed, so the global pointer no longer names the
  // counting factory when that factory goes away. Other tests then find the factory they expect.
  ~Construction() override { KEPPolyFactoryRetriever::SetPolyFactory(previous); }

  // The mapping argument is the fixture's own member, where the tests read it after the call.
  KEPPolyBody* Build(int positionCount, int triangleCount, double* positions, int* indices, double* cornerNormals,
                     double* vertexNormals, unsigned char split, double* texCoords = nullptr, int texStride = 0) {
    return KEPMOColladaParserTestAccess::CreateMesh(*parser, positionCount, triangleCount, positions, indices,
                                                    cornerNormals, vertexNormals, split, mapping, texCoords,
                                                    texStride);
  }
  // The body is reference counted and is released, while the mapping is a plain array and is
  // deleted. Setting the pointer to null stops a second delete and lets the next build show
  // whether it stored a mapping.
  void Dispose(KEPPolyBody* body) {
    if (body) body->Release();
    delete[] mapping;
    mapping = nullptr;
  }

  CountingPolyFactory factory;
  KEPIPolyFactory* previous = nullptr;
  KEPRawCollint* mapping = nullptr;
  // The unit square again, with two triangles that meet in positions 0 and 2. Those two positions
  // make the difference between shared and split vertices visible.
  double positions[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  int indices[6] = {0, 1, 2, 2, 3, 0};
};

}  // namespace

TEST_F(Construction, SharedVerticesFollowThePositions) {
  // Corner normals: corner j has (j, 0, 0). A shared vertex keeps the last proper triangle's.
  double cornerNormals[18] = {0};
  // Only x is set, so the value found in a vertex is the number of the corner that wrote it.
  for (int j = 0; j < 6; ++j) cornerNormals[3 * j] = j;
  KEPPolyBody* body = Build(4, 2, positions, indices, cornerNormals, nullptr, 0);
  KEPIPolyMesh* mesh = MeshOf(body);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(Positions(*mesh), Rows({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
  EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {3, 4, 1}}));
  // Position 0 is written by corners 0 and 5 and keeps 5; position 2 is written by corners 2 and 3
  // and keeps 3. Positions 1 and 3 have one corner each, 1 and 4.
  EXPECT_EQ(Normals(*mesh), Rows({{5, 0, 0}, {1, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
  EXPECT_EQ(mapping, nullptr);
  // Normals are enabled once for the mesh, not once per vertex.
  EXPECT_EQ(factory.enableCalls, 1);
  Dispose(body);

  // A position no triangle uses still has its vertex; per-position normals go with it.
  double fivePositions[15] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 7, 7, 7};
  double vertexNormals[15] = {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5};
  // Corner normals are passed too, so the result shows that the per-position ones win when both
  // are given.
  body = Build(5, 2, fivePositions, indices, cornerNormals, vertexNormals, 0);
  mesh = MeshOf(body);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(Positions(*mesh).back(), std::vector<double>({7, 7, 7}));
  EXPECT_EQ(Normals(*mesh), Rows({{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}, {0, 0, 5}}));
  Dispose(body);
  ExpectCleanTeardown();
}

TEST_F(Construction, SplitVerticesGiveEachCornerItsOwnVertexAndAMapping) {
  // Corner j has (j, j + 0.5), so each vertex shows which corner it was made from.
  double texCoords[12] = {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5};
  KEPPolyBody* body = Build(4, 2, positions, indices, nullptr, nullptr, 1, texCoords, 2);
  KEPIPolyMesh* mesh = MeshOf(body);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(Positions(*mesh), Rows({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(TexCoords(*mesh), Rows({{0, 0.5}, {1, 1.5}, {2, 2.5}, {3, 3.5}, {4, 4.5}, {5, 5.5}}));
  EXPECT_EQ(Normals(*mesh), Rows(6, std::vector<double>{}));
  EXPECT_EQ(factory.enableCalls, 0);  // no normal array, no EnableNormals
  ASSERT_NE(mapping, nullptr);
  // Corners use positions 0 1 2 2 3 0 and take vertices 1 to 6 in that order, which puts vertices
  // 1 and 6 under position 0.
  EXPECT_EQ(Mapping(mapping, 4), IntRows({{1, 6}, {2}, {3, 4}, {5}}));
  Dispose(body);
  ExpectCleanTeardown();
}

TEST_F(Construction, AnImproperTriangleIsSkippedButKeepsItsCornerNumbers) {
  double eight[24] = {0};
  // Position p lies at (p, 0, 0). Eight of them keep every index used here in range, so the middle
  // triangle is dropped for its repeated position alone.
  for (int p = 0; p < 8; ++p) eight[3 * p] = p;
  // The middle triangle names position 5 twice and so has no area. Its corners 3, 4 and 5 still
  // count, and the last triangle reads its data from corners 6, 7 and 8.
  int withSkipped[9] = {0, 1, 2, 5, 5, 7, 2, 3, 0};
  double cornerNormals[27] = {0};
  double texCoords[27] = {0};  // stride 3: the third value is never used
  for (int j = 0; j < 9; ++j) {
    cornerNormals[3 * j + 1] = j;
    texCoords[3 * j] = j;
    texCoords[3 * j + 1] = -j;
    texCoords[3 * j + 2] = 99;
  }
  // Runs both ways of making vertices, since each has to keep corner numbers and vertex numbers
  // apart after a skip.
  for (unsigned char split : {0, 1}) {
    SCOPED_TRACE(int(split));
    KEPPolyBody* body = Build(8, 3, eight, withSkipped, cornerNormals, nullptr, split, texCoords, 3);
    KEPIPolyMesh* mesh = MeshOf(body);
    ASSERT_NE(mesh, nullptr);
    if (split) {
      EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {4, 5, 6}}));
      // Vertex 4 carries the data of corner 6: vertices are numbered without a gap, while the
      // corner arrays are read at their original places. Using one counter for both would give 3,
      // 4 and 5 here.
      EXPECT_EQ(Normals(*mesh), Rows({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 6, 0}, {0, 7, 0}, {0, 8, 0}}));
      EXPECT_EQ(TexCoords(*mesh), Rows({{0, 0}, {1, -1}, {2, -2}, {6, -6}, {7, -7}, {8, -8}}));
      // Positions 4 to 7 end up with empty collections, including 5 and 7, which the skipped
      // triangle names. The array still has an entry for each of the eight positions.
      EXPECT_EQ(Mapping(mapping, 8), IntRows({{1, 6}, {2}, {3, 4}, {5}, {}, {}, {}, {}}));
    } else {
      EXPECT_EQ(Triangles(*mesh), IntRows({{1, 2, 3}, {3, 4, 1}}));
      // Shared vertices are made from the positions and not from the triangles, so the unused ones
      // are present as well.
      EXPECT_EQ(mesh->GetNbVertices(), 8);
      EXPECT_EQ(TexCoords(*mesh), Rows(8, std::vector<double>{}));  // shared vertices take none
      // Row 5 is vertex 6, made from position 5. Its corner normals belong to the skipped triangle
      // and must not be applied.
      EXPECT_EQ(Normals(*mesh)[5], std::vector<double>{});           // 5 is only in the skipped one
    }
    Dispose(body);
  }
  ExpectCleanTeardown();
}

TEST_F(Construction, ArgumentsThatCannotMakeABodyGiveNullBeforeAnyHostCall) {
  // Four positions allow indices 0 to 3, so 4 is the first one too large. Both bad indices sit in
  // the second triangle, so a check made while building would have asked for a mesh already by
  // then.
  int outside[6] = {0, 1, 2, 2, 4, 0};
  int negative[6] = {0, 1, 2, 2, -1, 0};
  struct Case {
    const char* name;
    int positionCount, triangleCount;
    double* positions;
    int* indices;
  } cases[] = {
      {"no positions", 0, 2, positions, indices}, {"no triangles", 4, 0, positions, indices},
      {"null positions", 4, 2, nullptr, indices}, {"null indices", 4, 2, positions, nullptr},
      {"index P", 4, 2, positions, outside},     {"index -1", 4, 2, positions, negative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Split mode and a normal array are both asked for, so a build that got further would have to
    // call EnableNormals and store a mapping. That gives the checks on the counters and on the
    // mapping something to detect.
    EXPECT_EQ(Build(c.positionCount, c.triangleCount, c.positions, c.indices, positions, nullptr, 1), nullptr);
    // After a refusal the caller has nothing to free.
    EXPECT_EQ(mapping, nullptr);
  }
  // Checked once after the loop, so the zero covers all six cases together.
  EXPECT_EQ(factory.meshCalls, 0);
  EXPECT_EQ(factory.enableCalls, 0);

  factory.refuse = true;  // no mesh: null too
  EXPECT_EQ(Build(4, 2, positions, indices, nullptr, nullptr, 1), nullptr);
  // These arguments are valid, so the factory is reached and the null comes from its refusal, not
  // from the checks tested above.
  EXPECT_EQ(factory.meshCalls, 1);
  ExpectCleanTeardown();
}

TEST_F(Construction, TheReaderFailsWhenNoMeshCanBeMade) {
  factory.refuse = true;
  ParseRun run = ParseText(GeometryDoc(kTrianglesMesh));
  EXPECT_EQ(run.result, 1);
  // The same innermost line as for a mesh with neither triangles nor polylist: the reader reports
  // a missing body in one place, whatever the cause.
  EXPECT_EQ(run.lines, std::vector<int>({1424, 1067, 1050, 303}));
  // Nothing was stored before the failure, so no container exists for the file. In the test where
  // a good geometry came first, the container stays.
  EXPECT_EQ(parser->GetSkinFromFileId(KEPUnicodeString("doc")), nullptr);
  ExpectCleanTeardown();
}
