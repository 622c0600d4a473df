// The table of failure points (PublicInterfaces/KEPMOColladaFailurePoints.h): its rows, the
// look-ups hosts and the tool use, the page docs/failure-points.md made from it, and what the
// import really writes: every failure line of every fixture is a row of the table.
//
// KEPMO_UPDATE_DOCS=1 build/tests/test_failure_points writes the page anew from the table.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KEPMOColladaFailurePoints.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

std::vector<KEPMOColladaFailurePointInfo> Rows() {
  size_t count = 0;
  const KEPMOColladaFailurePointInfo* table = KEPMOColladaFailurePoints(count);
  return std::vector<KEPMOColladaFailurePointInfo>(table, table + count);
}

// The page as the table makes it.
std::string FailurePointsPage() {
  std::ostringstream page;
  page << "# Failure points of the import\n"
          "\n"
          "When `Parse` fails on a document it has loaded, the parser's error stream gets the chain\n"
          "of failure points, innermost first, one line each:\n"
          "\n"
          "    "
       << KEPMOColladaFailurePath
       << ":<number>\n"
          "\n"
          "The step that failed writes its point, and each step around it writes its own after it,\n"
          "up to one of the points of the COLLADA step (`"
       << KEPMOColladaSectionStep
       << "`), which tell the section\n"
          "being read. The numbers name the points; they are not source lines. A document that does\n"
          "not load as XML fails with no chain.\n"
          "\n"
          "This page is made from the table in\n"
          "[`PublicInterfaces/KEPMOColladaFailurePoints.h`](../PublicInterfaces/KEPMOColladaFailurePoints.h),\n"
          "where hosts and the tool find the points by name (`KEPMOColladaFailurePoint::IntegersCount`)\n"
          "and by number (`KEPMOColladaFindFailurePoint`). New points go in that table; the tests fail\n"
          "while this page differs from it, and `KEPMO_UPDATE_DOCS=1 build/tests/test_failure_points`\n"
          "writes it anew.\n"
          "\n"
          "| Number | Name | Step | Meaning |\n"
          "|---:|---|---|---|\n";
  for (const KEPMOColladaFailurePointInfo& row : Rows())
    page << "| " << row.number << " | `" << row.name << "` | `" << row.step << "` | " << row.meaning << " |\n";
  return page.str();
}

std::string PagePath() { return std::string(KEPMO_EXAMPLES_DIR) + "/../docs/failure-points.md"; }

class FixtureParser : public ParserFixture {
 public:
  void TestBody() override {}
  using ParserFixture::ExpectCleanTeardown;
  using ParserFixture::ParsePath;
  using ParserFixture::parser;
};

}  // namespace

TEST(FailurePoints, RowsRiseByNumberWithNamesOfTheirOwn) {
  const std::vector<KEPMOColladaFailurePointInfo> rows = Rows();
  ASSERT_FALSE(rows.empty());
  std::set<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const KEPMOColladaFailurePointInfo& row = rows[i];
    SCOPED_TRACE(row.number);
    if (i > 0) {
      EXPECT_LT(rows[i - 1].number, row.number) << "numbers must rise, each used once";
    }
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " names two points";
    // One plain line each, so that a row is one row of the page's table.
    for (const char* text : {row.name, row.step, row.meaning}) {
      const std::string s = text;
      EXPECT_FALSE(s.empty());
      EXPECT_EQ(s.find_first_of("|\n`"), std::string::npos) << s;
    }
  }
}

TEST(FailurePoints, NamesAndNumbersFindTheirRows) {
  // Each enumerator is its row's number, and the number finds the row of that name.
#define KEPMO_CHECK_POINT(NAME, NUMBER, STEP, MEANING)                                       \
  {                                                                                         \
    const KEPMOColladaFailurePointInfo* row =                                               \
        KEPMOColladaFindFailurePoint(static_cast<int>(KEPMOColladaFailurePoint::NAME));     \
    ASSERT_NE(row, nullptr) << #NAME;                                                       \
    EXPECT_EQ(row->number, NUMBER);                                                         \
    EXPECT_STREQ(row->name, #NAME);                                                         \
    EXPECT_STREQ(row->step, STEP);                                                          \
    EXPECT_STREQ(row->meaning, MEANING);                                                    \
  }
  KEPMO_COLLADA_FAILURE_POINTS(KEPMO_CHECK_POINT)
#undef KEPMO_CHECK_POINT

  // Numbers between and around the rows find nothing.
  const std::vector<KEPMOColladaFailurePointInfo> rows = Rows();
  std::set<int> numbers;
  for (const KEPMOColladaFailurePointInfo& row : rows) numbers.insert(row.number);
  for (int n = -1; n <= rows.back().number + 1; ++n) {
    if (numbers.count(n)) continue;
    EXPECT_EQ(KEPMOColladaFindFailurePoint(n), nullptr) << n;
    EXPECT_FALSE(KEPMOColladaIsSectionFailurePoint(n)) << n;
  }
}

TEST(FailurePoints, SectionsAreThePointsOfTheCOLLADAStep) {
  int sections = 0;
  for (const KEPMOColladaFailurePointInfo& row : Rows()) {
    const bool section = std::string(row.step) == KEPMOColladaSectionStep;
    EXPECT_EQ(KEPMOColladaIsSectionFailurePoint(row.number), section) << row.number;
    sections += section;
  }
  // No COLLADA element, and the five sections: visual scenes, animations, geometries,
  // controllers, asset.
  EXPECT_EQ(sections, 6);
  EXPECT_TRUE(KEPMOColladaIsSectionFailurePoint(static_cast<int>(KEPMOColladaFailurePoint::NoCollada)));
  EXPECT_TRUE(KEPMOColladaIsSectionFailurePoint(static_cast<int>(KEPMOColladaFailurePoint::AssetSection)));
  EXPECT_FALSE(KEPMOColladaIsSectionFailurePoint(static_cast<int>(KEPMOColladaFailurePoint::MeshFailed)));
}

TEST(FailurePoints, ThePageIsTheTable) {
  const std::string page = FailurePointsPage();
  if (const char* update = std::getenv("KEPMO_UPDATE_DOCS"); update && std::string(update) == "1") {
    std::ofstream(PagePath(), std::ios::binary) << page;
    std::printf("wrote %s\n", PagePath().c_str());
  }
  EXPECT_EQ(ReadFile(PagePath()), page)
      << "docs/failure-points.md differs from the table: KEPMO_UPDATE_DOCS=1 build/tests/test_failure_points "
         "writes it anew";
}

// Every fixture and example, with and without texture coordinates: what the import writes to the
// error stream is made of the table's points, and a chain ends at a section (a document that
// does not load as XML fails without one).
TEST(FailurePoints, EveryFailureLineOfTheFixturesIsInTheTable) {
  std::vector<std::string> documents = DocumentsIn(KEPMO_TEST_DATA_DIR);
  const std::vector<std::string> examples = DocumentsIn(KEPMO_EXAMPLES_DIR);
  documents.insert(documents.end(), examples.begin(), examples.end());
  ASSERT_GT(documents.size(), 50u);
  std::set<int> seen;
  int failed = 0;
  for (const std::string& path : documents) {
    for (const unsigned char texCoords : {1, 0}) {
      SCOPED_TRACE(path + (texCoords ? "" : " without texture coordinates"));
      FixtureParser run;
      run.parser->SetGenerateTexCoords(texCoords);
      const ParseRun r = run.ParsePath(path);
      for (const int line : r.lines) {
        EXPECT_NE(KEPMOColladaFindFailurePoint(line), nullptr) << line << " is no failure point:\n" << r.errors;
        seen.insert(line);
      }
      if (r.result == 0) {
        EXPECT_TRUE(r.lines.empty()) << r.errors;
      } else {
        ++failed;
        if (!r.lines.empty()) {
          EXPECT_TRUE(KEPMOColladaIsSectionFailurePoint(r.lines.back())) << r.errors;
        }
      }
      run.ExpectCleanTeardown();
    }
  }
  // The fixtures fail in many places, not at a few.
  EXPECT_GT(failed, 50);
  EXPECT_GT(seen.size(), 60u);
  RecordProperty("points_reached", static_cast<int>(seen.size()));
}
