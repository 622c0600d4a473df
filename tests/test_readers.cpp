// The shared readers: matrices and their split, node transforms, float arrays of matrices,
// source look-up, accessor counts and strides, float and integer arrays, vendor techniques.
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ColladaParser.m/src/KEPMO4x4Matrix.h"
#include "TestSupport.h"

using namespace kepmo_test;

// Runs the parser's low-level readers on small XML fragments and compares three things: the value
// returned, what is left in the output after a failure, and the failure lines printed on the error
// stream. The access class only forwards to parser members, and the helpers below it build
// matrices and their text form. Parser tests run a step through the fixture's Call, which leaves
// the captured output in two fields for the checks that follow. Node handles live in an inner
// block so that they are released before the closing teardown check. The MatrixSplit tests use
// matrices alone, without a parser.
class KEPMOColladaParserTestAccess {
 public:
  static unsigned char Matrix(KEPMOColladaParser& p, KEPIDOMNode_var n, KEPMO4x4Matrix& m) {
    return p.ProcessNode_Matrix(n, m);
  }
  static unsigned char Transformation(KEPMOColladaParser& p, KEPIDOMNode_var n, KEPMO4x4Matrix& m) {
    return p.ProcessNode_GetTransformation(n, m);
  }
  static unsigned char Placements(KEPMOColladaParser& p, KEPIDOMNode_var n, KEPCDSTransformation* t,
                                  int count) {
    return p.ProcessNode_PlacementFromFloatData(n, t, count);
  }
  static unsigned char FindSource(KEPMOColladaParser& p, KEPIDOMNode_var parent, const char* container,
                                  const char* semantic, KEPIDOMNode_var& source, unsigned char optional) {
    return p.ProcessNode_FindSource(parent, container, semantic, source, optional);
  }
  static unsigned char Count(KEPMOColladaParser& p, KEPIDOMNode_var s, int& v) {
    return p.GetSourceNodeCount(s, v);
  }
  static unsigned char Stride(KEPMOColladaParser& p, KEPIDOMNode_var s, int& v) {
    return p.GetSourceNodeStride(s, v);
  }
  static unsigned char Doubles(KEPMOColladaParser& p, KEPIDOMNode_var n, double* v, int count) {
    return p.ProcessNode_PositionFromFloatData(n, v, count);
  }
  // Takes the text itself, not a node, so the integer cases need no XML document.
  static unsigned char Integers(KEPMOColladaParser& p, const std::string& text, int* v, int count, int offset,
                                int stride) {
    KEPUnicodeString t(text.c_str());
    return p.ProcessNode_IntegersFromNode(t, v, count, offset, stride);
  }
  static KEPIDOMNode_var Technique(KEPMOColladaParser& p, KEPIDOMNode_var n, const char* profile,
                                   const char* child) {
    return p.Find_technique(n, profile, child);
  }
};

namespace {

using Access = KEPMOColladaParserTestAccess;


KEPIDOMNode_var Child(const KEPIDOMNode_var& node, const char* name, int index = 0) {
  KEPMOXMLParserUtils utils;
  return utils.FindNode(node, name, index, 0, nullptr);
}

// The result of the look-up is dropped, so a caller cannot learn from here whether it succeeded;
// it sees only the text.
std::string Attribute(const KEPIDOMNode_var& node, const char* name) {
  KEPMOXMLParserUtils utils;
  KEPUnicodeString text;
  utils.GetNodeAttribute(node, name, text);
  return text.Std();
}

// Sets three elements of column 3 and leaves the other 13 as the default constructor made them, so
// it relies on that constructor giving the identity.
KEPMO4x4Matrix Translation(double x, double y, double z) {
  KEPMO4x4Matrix m;
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

// The angle is in radians. Column 0 becomes (cos, sin, 0), the image of the x axis, so vectors are
// columns and stand to the right of the matrix.
KEPMO4x4Matrix RotationZ(double angle) {
  KEPMO4x4Matrix m;
  m(0, 0) = std::cos(angle);
  m(0, 1) = -std::sin(angle);
  m(1, 0) = std::sin(angle);
  m(1, 1) = std::cos(angle);
  return m;
}

// Seventeen significant digits bring a double back exactly when it is parsed, so expected matrices
// can be computed from the originals. Each number, the last included, is followed by a blank: two
// results can be joined without merging numbers, and the placement failures cut the text at such a
// blank.
std::string Text(const KEPMO4x4Matrix& m) {
  std::string s;
  char buf[64];
  for (double v : m.m) {
    std::snprintf(buf, sizeof buf, "%.17g ", v);
    s += buf;
  }
  return s;
}

// The absolute tolerance leaves room for rounding in the products. A mismatch does not stop the
// loop, so one run reports each element that differs.
void ExpectMatrixNear(const KEPMO4x4Matrix& a, const KEPMO4x4Matrix& b, const char* what) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], 1e-12) << what << " element " << i;
}

// Compares the 3x3 part only; callers check the translation separately through GetVector.
void ExpectRotation(const KEPCDSTransformation& t, const KEPMO4x4Matrix& m, const char* what) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t.GetMatrix()(r, c), m(r, c), 1e-12) << what << " R" << r << c;
}

class Readers : public ParserFixture {
 protected:
  // Runs one step with the error stream captured into `errors` and `lines`.
  unsigned char Call(const std::function<unsigned char()>& step) {
    // The stream belongs to this call, so the parser is detached from it again before the function
    // returns; otherwise the parser would keep a stream that no longer exists.
    CapturedStream err;
    parser->SetErrorOutputStream(err.stream());
    const unsigned char result = step();
    parser->SetErrorOutputStream(nullptr);
    errors = err.text();
    lines = FailureLines(errors);
    return result;
  }
  // Holds the output of the latest Call only. A test that makes two calls must compare this, and
  // the lines below, before the second one.
  std::string errors;
  // Line numbers in the order printed. An inner reader reports before its caller, so a bad matrix
  // inside a node gives {581, 552}.
  std::vector<int> lines;
};

// ---- Matrices -----------------------------------------------------------------------------

TEST_F(Readers, MatrixTakesSixteenNumbersRowMajor) {
  {  // node handles hold their document until the block ends
    // Newlines, a tab, single blanks and blanks at both ends all have to count as plain
    // separators.
    KEPIDOMNode_var m = LoadRoot("<matrix>\n 1 2 3 4\t5 6 7 8\r\n9 10 11 12 13 14 15 16 </matrix>");
    KEPMO4x4Matrix matrix;
    ASSERT_TRUE(Call([&] { return Access::Matrix(*parser, m, matrix); }));
    // Element (r, c) is stored at index 4r + c: (0, 3) is index 3 and holds 4, (3, 0) is index 12
    // and holds 13.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(matrix.m[i], i + 1.0);
    EXPECT_EQ(matrix(0, 3), 4.0);  // translation x sits in column 3 of row 0
    EXPECT_EQ(matrix(3, 0), 13.0);
  }
  // Must stay outside the block, where the handles are gone. A failed ASSERT inside the block
  // returns from the test and skips this check.
  ExpectCleanTeardown();
}

// A token that is not a number is reported (575) ahead of a wrong count (581): sixteen numbers
// followed by "x" have both faults and give 575 alone.
TEST_F(Readers, MatrixFailuresLeaveTheMatrixAlone) {
  {  // node handles hold their document until the block ends
    const std::string sixteen = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    struct Case {
      const char* name;
      std::string xml;  // empty: an empty node handle
      // These are the numbers the parser prints after its source path. When they change in the
      // parser, the expectations in these tests have to follow.
      std::vector<int> lines;
    } cases[] = {
        {"15 numbers", "<matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0</matrix>", {581}},
        {"17 numbers", "<matrix>" + sixteen + " 1</matrix>", {581}},
        {"no numbers", "<matrix/>", {581}},
        {"a word", "<matrix>1 0 0 0 0 1 0 0 0 0 one 0 0 0 0 1</matrix>", {575}},
        {"a word and 17 tokens", "<matrix>" + sixteen + " x</matrix>", {575}},
        {"empty handle", "", {592}},
    };
    for (const Case& c : cases) {
      KEPIDOMNode_var node = c.xml.empty() ? KEPIDOMNode_var() : LoadRoot(c.xml);
      // The preset differs from the identity, so both a partly written matrix and one reset to the
      // identity would be noticed.
      KEPMO4x4Matrix matrix = Translation(7, 8, 9);
      EXPECT_FALSE(Call([&] { return Access::Matrix(*parser, node, matrix); })) << c.name;
      EXPECT_EQ(lines, c.lines) << c.name;
      // The whole text is compared, which also proves that nothing else was printed beside the one
      // failure line.
      EXPECT_EQ(errors,
                std::string(KEPMO_PARSER_SOURCE_PATH_FOR_TESTS) + ":" + std::to_string(c.lines[0]) + "\n")
          << c.name;
      ExpectMatrixNear(matrix, Translation(7, 8, 9), c.name);
    }
  }
  ExpectCleanTeardown();
}

TEST_F(Readers, NodeTransformComposesMatricesInDocumentOrder) {
  {  // node handles hold their document until the block ends
    const KEPMO4x4Matrix a = Translation(1, 2, 3);
    const KEPMO4x4Matrix b = RotationZ(0.5);
    const KEPMO4x4Matrix c = Translation(-4, 0, 0.25);
    // Each further matrix is multiplied on the right. A·B keeps A's x translation, 1, while B·A
    // rotates it to cos(0.5)·1 - sin(0.5)·2, about -0.08, so the two orders are well apart.
    const KEPMO4x4Matrix ab = KEPMO4x4Matrix::Product(a, b);
    // Expected for the case with other elements between the matrices. The matrix inside the nested
    // node belongs to that node; if it were counted, the result would be A·C·B·C.
    const KEPMO4x4Matrix abc = KEPMO4x4Matrix::Product(ab, c);
    struct Case {
      const char* name;
      std::string xml;
      KEPMO4x4Matrix expected;
    } cases[] = {
        {"A then B", "<node>\n <matrix>" + Text(a) + "</matrix>\n <matrix>" + Text(b) + "</matrix>\n</node>",
         ab},
        {"B then A", "<node><matrix>" + Text(b) + "</matrix><matrix>" + Text(a) + "</matrix></node>",
         KEPMO4x4Matrix::Product(b, a)},
        // The first child, with no white space before it, counts; other elements are ignored.
        {"first child, others ignored",
         "<node><matrix>" + Text(a) + "</matrix><translate>9 9 9</translate> text <node><matrix>" + Text(c) +
             "</matrix></node><matrix>" + Text(b) + "</matrix> <matrix>" + Text(c) + "</matrix></node>",
         abc},
        {"no matrix", "<node> <rotate>0 0 1 90</rotate> </node>", KEPMO4x4Matrix()},
        {"no children", "<node/>", KEPMO4x4Matrix()},
    };
    for (const Case& k : cases) {
      KEPIDOMNode_var node = LoadRoot(k.xml);
      // Starts away from the identity, so the cases without a matrix prove that the identity is
      // stored, and not that the output was left alone or multiplied into.
      KEPMO4x4Matrix result = Translation(5, 5, 5);
      EXPECT_TRUE(Call([&] { return Access::Transformation(*parser, node, result); })) << k.name;
      EXPECT_EQ(errors, "") << k.name;
      ExpectMatrixNear(result, k.expected, k.name);
    }
    // The two orders differ, so the cases above tell them apart.
    EXPECT_GT(std::fabs(ab(0, 3) - KEPMO4x4Matrix::Product(b, a)(0, 3)), 0.1);
  }
  ExpectCleanTeardown();
}

// The first matrix is good, so a product already exists when the second one fails; none of it may
// reach the output.
TEST_F(Readers, NodeTransformFailsOnABadMatrixAndLeavesTheResultAlone) {
  {  // node handles hold their document until the block ends
    KEPIDOMNode_var node =
        LoadRoot("<node><matrix>" + Text(Translation(1, 1, 1)) + "</matrix><matrix>1 2 3</matrix></node>");
    KEPMO4x4Matrix result = Translation(5, 5, 5);
    EXPECT_FALSE(Call([&] { return Access::Transformation(*parser, node, result); }));
    EXPECT_EQ(lines, std::vector<int>({581, 552}));
    ExpectMatrixNear(result, Translation(5, 5, 5), "untouched");
  }
  ExpectCleanTeardown();
}

// The scale is the length of each column, here 2, 3 and 4, and the rotation is what remains after
// dividing by it. A diagonal matrix cannot tell columns from rows; the placement test with a
// scaled rotation does.
TEST(MatrixSplit, ScaleGoesToTheScaleVector) {
  KEPMO4x4Matrix m;
  m(0, 0) = 2;
  m(1, 1) = 3;
  m(2, 2) = 4;
  m(0, 3) = 5;
  m(1, 3) = 6;
  m(2, 3) = 7;
  m(3, 0) = 99;  // row 3 is not read
  KEPCDSTransformation t;
  KEPCDS3Vector s;
  m.Split(t, s);
  ExpectRotation(t, KEPMO4x4Matrix(), "diagonal");
  EXPECT_EQ(t.GetVector()[0], 5);
  EXPECT_EQ(t.GetVector()[1], 6);
  EXPECT_EQ(t.GetVector()[2], 7);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[1], 3);
  EXPECT_EQ(s[2], 4);
}

TEST(MatrixSplit, ComposeThenSplitGivesTheTransformationBack) {
  const KEPMO4x4Matrix r = KEPMO4x4Matrix::Product(RotationZ(1.1), Translation(0, 0, 0));
  KEPCDSTransformation t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.GetMatrix()(i, j) = r(i, j);
  // These values are exact in binary and are only carried over, so the translation is compared for
  // equality. The scale comes from cos² + sin² and may be off by rounding, hence its tolerance.
  t.GetVector() = KEPCDS3Vector(-1.5, 2.25, 8);
  const KEPMO4x4Matrix m = KEPMO4x4Matrix::Compose(t);
  EXPECT_EQ(m(3, 3), 1.0);
  EXPECT_EQ(m(3, 0), 0.0);
  KEPCDSTransformation back;
  KEPCDS3Vector s;
  m.Split(back, s);
  ExpectRotation(back, r, "round trip");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back.GetVector()[i], t.GetVector()[i]);
    EXPECT_NEAR(s[i], 1.0, 1e-15);
  }
}

// One unusable column replaces the whole rotation by the identity, not just that column, while the
// translation and the scale of the sound columns are still taken from the matrix.
TEST(MatrixSplit, ADegenerateColumnGivesTheIdentityRotation) {
  // A column of zero length has no direction; neither does one of NaN or infinite length.
  for (double bad : {0.0, std::nan(""), HUGE_VAL}) {
    KEPMO4x4Matrix m = KEPMO4x4Matrix::Product(Translation(1, 2, 3), RotationZ(0.3));
    // For zero the whole column is cleared. Otherwise the bad value goes into row 0 and the rest
    // is cleared, which makes the column's length NaN or infinite.
    for (int r = 0; r < 3; ++r) m(r, 1) = bad == 0.0 ? 0.0 : (r == 0 ? bad : 0.0);
    KEPCDSTransformation t;
    t.GetMatrix()(0, 1) = 42;  // overwritten
    KEPCDS3Vector s;
    m.Split(t, s);
    ExpectRotation(t, KEPMO4x4Matrix(), "degenerate");
    EXPECT_EQ(t.GetVector()[0], 1);
    EXPECT_EQ(t.GetVector()[2], 3);
    EXPECT_NEAR(s[0], 1.0, 1e-15);
    // Only the zero column has its scale pinned down. For the NaN and infinite columns the test
    // leaves the stored scale open.
    if (bad == 0.0) {
      EXPECT_EQ(s[1], 0.0);
    }
  }
}

// ---- Float arrays of matrices ---------------------------------------------------------------

TEST_F(Readers, PlacementsFromAFloatArrayDropTheScale) {
  {  // node handles hold their document until the block ends
    KEPMO4x4Matrix scaled = KEPMO4x4Matrix::Product(Translation(1, 2, 3), RotationZ(0.7));
    // Multiplying column 0 scales along the local x axis, before the rotation. The column becomes
    // 2.5·(cos 0.7, sin 0.7, 0), of length 2.5, so dividing by the length gives RotationZ(0.7)
    // back.
    for (int r = 0; r < 3; ++r) scaled(r, 0) *= 2.5;  // scale 2.5 along x
    KEPIDOMNode_var array = LoadRoot("<float_array count=\"32\">" + Text(Translation(4, 5, 6)) + "\n" +
                                     Text(scaled) + "</float_array>");
    KEPCDSTransformation placements[2];
    // The last argument counts matrices, not numbers: 2 stands for the 32 numbers of the array.
    ASSERT_TRUE(Call([&] { return Access::Placements(*parser, array, placements, 2); }));
    ExpectRotation(placements[0], KEPMO4x4Matrix(), "first");
    EXPECT_EQ(placements[0].GetVector()[1], 5);
    ExpectRotation(placements[1], RotationZ(0.7), "second");
    EXPECT_EQ(placements[1].GetVector()[0], 1);
    EXPECT_EQ(placements[1].GetVector()[2], 3);
  }
  ExpectCleanTeardown();
}

TEST_F(Readers, PlacementFailures) {
  {  // node handles hold their document until the block ends
    const std::string one = Text(Translation(1, 1, 1));
    std::string thirtyOne = one + one;
    // The text ends in "0 1 ". The search starts at the final "1", finds the blank before it and
    // keeps the text up to and including that blank, so exactly one number is dropped from the 32.
    thirtyOne.resize(thirtyOne.rfind(' ', thirtyOne.size() - 2) + 1);
    struct Case {
      const char* name;
      std::string xml;  // empty: an empty node handle
      // With a 32-bit int, INT_MAX / 16 times 16 is 2147483632 and still fits, so it fails only
      // because the text is too short. INT_MAX / 8 times 16 is 4294967280, which would wrap to -16
      // if it were computed in int.
      int count;
      bool nullOutput;
      // 606 is a token that is not a number, 612 a count that does not match, and 630 an empty
      // handle or null output. The bad token comes first: "1 2 y" is also too short, yet gives
      // 606.
      int line;
    } cases[] = {
        {"31 numbers for 2", "<a>" + thirtyOne + "</a>", 2, false, 612},
        {"33 numbers for 2", "<a>" + one + one + "0</a>", 2, false, 612},
        {"a word", "<a>" + one + "x " + one + "</a>", 2, false, 606},
        {"a word and too few", "<a>1 2 y</a>", 2, false, 606},
        {"negative count", "<a>" + one + "</a>", -1, false, 612},
        // Far more matrices than the text could hold: fails before anything is written (the
        // output here has room for one).
        {"count beyond the text", "<a>" + one + "</a>", INT_MAX / 16, false, 612},
        {"16 x count leaves int", "<a>" + one + "</a>", INT_MAX / 8, false, 612},
        {"a word and a count beyond the text", "<a>nan? 1</a>", 1000000, false, 606},
        {"empty handle", "", 1, false, 630},
        {"null output", "<a>" + one + "</a>", 1, true, 630},
    };
    for (const Case& c : cases) {
      KEPIDOMNode_var node = c.xml.empty() ? KEPIDOMNode_var() : LoadRoot(c.xml);
      KEPCDSTransformation placements[2];
      EXPECT_FALSE(Call([&] {
        return Access::Placements(*parser, node, c.nullOutput ? nullptr : placements, c.count);
      })) << c.name;
      EXPECT_EQ(lines, std::vector<int>({c.line})) << c.name;
    }
    // Zero matrices from an empty array is sound.
    KEPIDOMNode_var empty = LoadRoot("<a> </a>");
    // A real output is passed although nothing is written to it, because a null one is a failure
    // of its own (630).
    KEPCDSTransformation unused;
    EXPECT_TRUE(Call([&] { return Access::Placements(*parser, empty, &unused, 0); }));
  }
  ExpectCleanTeardown();
}

// ---- Sources ------------------------------------------------------------------------------

const char* const kSources =
    "<mesh>"
    " <source id=\"pos\" name=\"first\"/>"
    " <source id=\"nrm\" name=\"normals\"/>"
    " <source name=\"no id\"/>"
    " <source id=\"pos\" name=\"second\"/>"
    " <vertices id=\"v\">"
    "  <input semantic=\"POSITION\" source=\"#pos\"/>"
    "  <input semantic=\"NORMAL\" source=\"nrm\"/>"
    "  <input semantic=\"TEXCOORD\" source=\"#nowhere\"/>"
    "  <input semantic=\"COLOR\"/>"
    "  <input semantic=\"TANGENT\" source=\"#\"/>"
    " </vertices>"
    "</mesh>";

// Two sources share the id "pos", so the tests tell them apart by their name attribute.
TEST_F(Readers, FindSourceFollowsTheReferenceAndTheLastMatchWins) {
  {  // node handles hold their document until the block ends
    KEPIDOMNode_var mesh = LoadRoot(kSources);
    // A node that is not a source, so no look-up can return it. Finding it in the output
    // afterwards proves that the output was not assigned.
    KEPIDOMNode_var marker = Child(mesh, "vertices");
    struct Case {
      const char* semantic;
      const char* expectedName;  // null: the output keeps its value (the marker)
    } cases[] = {
        {"POSITION", "second"},  // "#pos": two sources carry the id, the later one wins
        {"NORMAL", "normals"},   // a bare id
        {"TEXCOORD", nullptr},   // an id no source has: true, output untouched
        {"TANGENT", nullptr},    // "#" alone names no source (a source without id is not one)
    };
    for (const Case& c : cases) {
      KEPIDOMNode_var source = marker;
      // True does not mean that a source was found: a reference to an unknown id also succeeds,
      // even though the input is not optional here. A caller has to preset the output and look at
      // it afterwards.
      EXPECT_TRUE(Call([&] { return Access::FindSource(*parser, mesh, "vertices", c.semantic, source, 0); }))
          << c.semantic;
      EXPECT_EQ(errors, "") << c.semantic;
      if (c.expectedName)
        EXPECT_EQ(Attribute(source, "name"), c.expectedName) << c.semantic;
      else
        EXPECT_TRUE(source == marker) << c.semantic;
    }
  }
  ExpectCleanTeardown();
}

TEST_F(Readers, FindSourceFailures) {
  {  // node handles hold their document until the block ends
    KEPIDOMNode_var mesh = LoadRoot(kSources);
    const std::string path = KEPMO_PARSER_SOURCE_PATH_FOR_TESTS;
    struct Case {
      const char* container;
      const char* semantic;
      // Silences only an absent input, and the call still returns false. A missing container (971)
      // or an input without a source reference (996) is reported either way.
      unsigned char optional;
      std::string errors;
    } cases[] = {
        {"vertices", "WEIGHT", 1, ""},  // a missing optional input is silent
        {"vertices", "WEIGHT", 0, path + ":984\n"},
        {"vertices", "COLOR", 1, path + ":996\n"},  // optional or not, a reference is needed
        {"triangles", "NORMAL", 1, "Node <mesh> is expecting a <triangles> node\n" + path + ":971\n"},
    };
    for (const Case& c : cases) {
      // Starts empty for each case, so the check at the end shows that a failure assigns nothing.
      KEPIDOMNode_var source;
      EXPECT_FALSE(Call([&] {
        return Access::FindSource(*parser, mesh, c.container, c.semantic, source, c.optional);
      })) << c.semantic;
      EXPECT_EQ(errors, c.errors) << c.container << " " << c.semantic;
      EXPECT_TRUE(source.IsNull());
    }
    KEPIDOMNode_var source;
    // An empty parent handle is reported like a missing container, with "null" in place of the
    // node's name.
    EXPECT_FALSE(
        Call([&] { return Access::FindSource(*parser, KEPIDOMNode_var(), "joints", "JOINT", source, 0); }));
    EXPECT_EQ(errors, "Node <null> is expecting a <joints> node\n" + path + ":971\n");
  }
  ExpectCleanTeardown();
}

// Reading skips leading blanks, takes a sign and stops at the first other character; anything left
// over is a failure, even one blank. Values beyond int are clamped, so 99999999999 gives INT_MAX.
// A negative number succeeds, so this reader does no range check for its callers.
TEST_F(Readers, AccessorCountAndStride) {
  {  // node handles hold their document until the block ends
    struct Case {
      const char* name;
      std::string xml;
      bool ok;
      int value;  // stored also on failure
      std::vector<int> countLines, strideLines;
    } cases[] = {
        {"both",
         "<technique_common><accessor count=\"4\" stride=\"4\"/></technique_common>",
         true,
         4,
         {},
         {}},
        {"absent reads as 0", "<technique_common><accessor/></technique_common>", true, 0, {}, {}},
        {"sign and leading blank",
         "<technique_common><accessor count=\" -3\" stride=\" -3\"/></technique_common>",
         true,
         -3,
         {},
         {}},
        {"letters after digits",
         "<technique_common><accessor count=\"12abc\" stride=\"12abc\"/></technique_common>",
         false,
         12,
         {916},
         {937}},
        {"trailing blank",
         "<technique_common><accessor count=\"5 \" stride=\"5 \"/></technique_common>",
         false,
         5,
         {916},
         {937}},
        {"beyond int",
         "<technique_common><accessor count=\"99999999999\" stride=\"99999999999\"/></technique_common>",
         false,
         INT_MAX,
         {916},
         {937}},
        {"no digits",
         "<technique_common><accessor count=\"x\" stride=\"x\"/></technique_common>",
         false,
         0,
         {916},
         {937}},
        {"no accessor", "<technique_common/>", false, -7, {910}, {931}},
        {"no technique_common", "<accessor count=\"4\" stride=\"4\"/>", false, -7, {905}, {926}},
    };
    for (const Case& c : cases) {
      KEPIDOMNode_var source = LoadRoot("<source>" + c.xml + "</source>");
      // The preset separates two outcomes: an accessor without the attribute stores 0, while a
      // missing accessor or technique_common leaves -7 in place.
      int count = -7, stride = -7;
      EXPECT_EQ(Call([&] { return Access::Count(*parser, source, count); }), c.ok) << c.name;
      // Compared here because the stride call below replaces the captured lines.
      EXPECT_EQ(lines, c.countLines) << c.name;
      EXPECT_EQ(Call([&] { return Access::Stride(*parser, source, stride); }), c.ok) << c.name;
      EXPECT_EQ(lines, c.strideLines) << c.name;
      EXPECT_EQ(count, c.value) << c.name;
      EXPECT_EQ(stride, c.value) << c.name;
    }
  }
  ExpectCleanTeardown();
}

// ---- Number arrays ------------------------------------------------------------------------

TEST_F(Readers, DoublesFromAFloatArray) {
  {  // node handles hold their document until the block ends
    // Covers an exponent, a negative number and the word INF, which has to come out as infinity.
    KEPIDOMNode_var array = LoadRoot("<float_array>\n0.5 -1e3\t INF 7 </float_array>");
    double values[4] = {};
    ASSERT_TRUE(Call([&] { return Access::Doubles(*parser, array, values, 4); }));
    EXPECT_EQ(values[0], 0.5);
    EXPECT_EQ(values[1], -1000.0);
    EXPECT_EQ(values[2], HUGE_VAL);
    EXPECT_EQ(values[3], 7.0);

    struct Case {
      const char* name;
      std::string xml;
      int count;
      bool nullBuffer;
      // 646 is a token that is not a number, 651 a wrong count, and 662 an empty handle or null
      // buffer.
      int line;
    } cases[] = {
        {"too few", "<a>1 2 3</a>", 4, false, 651},
        {"too many", "<a>1 2 3 4 5</a>", 4, false, 651},  // the fifth is not written
        {"negative count", "<a></a>", -1, false, 651},
        {"a word", "<a>1 two 3 4</a>", 4, false, 646},
        {"empty handle", "", 4, false, 662},
        {"null buffer", "<a>1 2 3 4</a>", 4, true, 662},
    };
    for (const Case& c : cases) {
      KEPIDOMNode_var node = c.xml.empty() ? KEPIDOMNode_var() : LoadRoot(c.xml);
      // Exactly as large as the count of 4, so writing the fifth number of the "too many" case
      // would run past the end. What the buffer holds after a failure is not compared.
      std::vector<double> room(4, -1.0);
      EXPECT_FALSE(Call([&] {
        return Access::Doubles(*parser, node, c.nullBuffer ? nullptr : room.data(), c.count);
      })) << c.name;
      EXPECT_EQ(lines, std::vector<int>({c.line})) << c.name;
    }
  }
  ExpectCleanTeardown();
}

// Value i is token i·stride + offset: with offset 1 and stride 2 the tokens 1, 3 and 5 are taken.
// A component is converted only when it is picked, so "2x" at token 2 passes with offset 1, while
// "3x" at token 3 fails.
TEST_F(Readers, IntegersPickOneComponentPerGroup) {
  {  // node handles hold their document until the block ends
    struct Case {
      const char* name;
      std::string text;
      // count · stride must equal the number of tokens: 3 · 2 matches six tokens, 2 · 2 and 4 · 2
      // do not. The offset is not held to the stride: offset 2 with stride 2 picks nothing and
      // still succeeds.
      int count, offset, stride;
      bool ok;
      std::vector<int> values;  // the buffer afterwards (8 slots preset to -1, shown up to the last written)
      // 679 means that the count and stride do not fit the text, and is found before anything is
      // written. 690 means that a picked token is not an int, by which time earlier values are
      // already stored.
      std::vector<int> lines;
    } cases[] = {
        {"offset 1", "0 1 2 3 4 5", 3, 1, 2, true, {1, 3, 5}, {}},
        {"offset 0", "0 1\n2\t3  4 5", 3, 0, 2, true, {0, 2, 4}, {}},
        {"stride 1", " 7 -8 +9 ", 3, 0, 1, true, {7, -8, 9}, {}},
        {"count 2 for 6 tokens", "0 1 2 3 4 5", 2, 1, 2, false, {-1}, {679}},
        {"count 4 for 6 tokens", "0 1 2 3 4 5", 4, 0, 2, false, {-1}, {679}},
        {"offset past the stride", "0 1 2 3 4 5", 3, 2, 2, true, {-1}, {}},
        // The bad token's leading number is kept, as the values before it.
        {"not an integer", "0 1 2 3x 4 5", 3, 1, 2, false, {1, 3}, {690}},
        {"not an integer, unread component", "0 1 2x 3 4 5", 3, 1, 2, true, {1, 3, 5}, {}},
        {"beyond int", "1 99999999999", 2, 0, 1, false, {1, INT_MAX}, {690}},
        {"a decimal", "1 2.5", 2, 0, 1, false, {1, 2}, {690}},
        {"negative count", "", -1, 0, 1, false, {-1}, {679}},
        {"negative stride", "", 1, 0, -1, false, {-1}, {679}},
        {"count x stride leaves int", "1 2", INT_MAX, 0, 2, false, {-1}, {679}},
        {"nothing", "  ", 0, 0, 3, true, {-1}, {}},
    };
    for (const Case& c : cases) {
      // Eight slots are more than any case extracts, so the slot after the expected values exists
      // and can be checked for its preset -1.
      std::vector<int> buffer(8, -1);
      EXPECT_EQ(
          Call([&] { return Access::Integers(*parser, c.text, buffer.data(), c.count, c.offset, c.stride); }),
          c.ok)
          << c.name;
      EXPECT_EQ(lines, c.lines) << c.name;
      std::vector<int> shown(buffer.begin(), buffer.begin() + static_cast<long>(c.values.size()));
      EXPECT_EQ(shown, c.values) << c.name;
      EXPECT_EQ(buffer[c.values.size()], -1) << c.name << ": written past the extracted values";
    }
    // Text, count and stride agree here, so the null buffer is the only reason to fail.
    EXPECT_FALSE(Call([&] { return Access::Integers(*parser, "1", nullptr, 1, 0, 1); }));
    EXPECT_EQ(lines, std::vector<int>({698}));
  }
  ExpectCleanTeardown();
}

// ---- Vendor techniques ----------------------------------------------------------------------

TEST_F(Readers, TechniqueIsLookedForInEveryExtra) {
  {  // node handles hold their document until the block ends
    KEPIDOMNode_var scene = LoadRoot(
        "<visual_scene>"
        " <extra><technique profile=\"FCOLLADA\"><frame_rate>1</frame_rate></technique></extra>"
        " <extra><technique profile=\"MAX3D\"><other/></technique></extra>"
        " <node/>"
        " <extra><technique profile=\"OTHER\"/><technique profile=\"MAX3D\"><frame_rate>30</frame_rate>"
        "</technique></extra>"
        " <extra><technique profile=\"MAX3D\"><frame_rate>60</frame_rate></technique></extra>"
        "</visual_scene>");
    KEPMOXMLParserUtils utils;
    KEPUnicodeString text;
    // The second extra has the right profile but not the child, so the search must go on past it.
    // The third holds 30 and the fourth 60; the first match wins, unlike the source look-up, where
    // the last one does.
    KEPIDOMNode_var found = Access::Technique(*parser, scene, "MAX3D", "frame_rate");
    // Stops the test here, since the text below is read from this handle.
    ASSERT_FALSE(found.IsNull());
    utils.GetNodeText(found, text);
    EXPECT_EQ(text, "30");
    // Profile and child must both match: here the profile exists without such a child, and below
    // the child exists under other profiles only. Either way the result is an empty handle, as it
    // is for an empty start node.
    EXPECT_TRUE(Access::Technique(*parser, scene, "MAX3D", "texture").IsNull());
    EXPECT_TRUE(Access::Technique(*parser, scene, "Velmora", "frame_rate").IsNull());
    EXPECT_TRUE(Access::Technique(*parser, KEPIDOMNode_var(), "MAX3D", "frame_rate").IsNull());
  }
  ExpectCleanTeardown();
}

}  // namespace
