// Real documents from other tools: the Khronos conformance documents kept beside the project
// (../shared/corpus) and Debian's assimp-testmodels when installed. Each must import, or fail
// with a failure chain that ends at a section of the COLLADA step; either way what the host
// received is consistent and nothing is left behind. Each document is read with every
// combination of the two options, and a second time through the same parser.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "HostInvariants.h"
#include "KEPMOColladaFailurePoints.h"
#include "TestSupport.h"

using namespace kepmo_test;

namespace {

void CollectDocuments(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectDocuments(path, out);
    } else if (name.size() > 4) {
      std::string ext = name.substr(name.size() - 4);
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (ext == ".dae") out.push_back(path);
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
}

std::vector<std::string> CorpusDocuments() {
  std::vector<std::string> docs;
  CollectDocuments(KEPMO_CORPUS_DIR, docs);
  CollectDocuments("/usr/share/assimp/models/Collada", docs);          // assimp-testmodels
  CollectDocuments("/usr/share/assimp/models-nonbsd/Collada", docs);
  return docs;
}

// The last failure point of a failed document is one of the COLLADA step's own.
bool EndsAtASection(const std::vector<int>& lines) {
  return !lines.empty() && KEPMOColladaIsSectionFailurePoint(lines.back());
}

class CorpusParser : public ParserFixture {
 public:
  void TestBody() override {}
  using ParserFixture::ExpectCleanTeardown;
  using ParserFixture::ParsePath;
  using ParserFixture::parser;
  using ParserFixture::DestroyParser;
  using ParserFixture::host;
};

}  // namespace

TEST(Corpus, EveryDocumentImportsOrFailsCleanly) {
  const std::vector<std::string> docs = CorpusDocuments();
  if (docs.empty()) GTEST_SKIP() << "no corpus documents beside the project";
  int imported = 0, failed = 0;
  for (const std::string& path : docs) {
    for (int options = 0; options < 4; ++options) {
      SCOPED_TRACE(path + " options " + std::to_string(options));
      CorpusParser run;
      run.parser->SetGenerateTexCoords(options & 1 ? 0 : 1);
      run.parser->SetCreateDOFSkeleton(options & 2 ? 1 : 0);
      const ParseRun first = run.ParsePath(path, "a");
      const ParseRun again = run.ParsePath(path, "b");  // read against the first one's skeleton
      for (const ParseRun* r : {&first, &again}) {
        EXPECT_TRUE(r->result == 0 || r->result == 1);
        if (r->result != 0) {
          EXPECT_TRUE(EndsAtASection(r->lines)) << r->errors;
        } else {
          EXPECT_TRUE(r->lines.empty()) << r->errors;
        }
      }
      if (options == 0) (first.result == 0 ? imported : failed)++;
      const std::vector<std::string> problems = CheckHostInvariants(*run.parser, {"a", "b"});
      EXPECT_TRUE(problems.empty()) << problems.front();
      KEPMOSkinnedSkeleton* skinned = run.parser->CreateSkinnedSkeleton(KEPUnicodeString("a"), nullptr);
      run.DestroyParser();
      run.host.factory.Release(skinned);
      run.host.ExpectNothingLeft();
    }
  }
  RecordProperty("imported", imported);
  RecordProperty("failed", failed);
  EXPECT_GT(imported, 0);
}
