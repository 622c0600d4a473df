// Fuzz target: imports one document with the options its first byte selects, several times
// through one parser, makes skinned skeletons, destroys everything, and checks that what the
// host received was consistent and that nothing leaked or was released twice.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostInvariants.h"
#include "KEPMOColladaParser.h"

namespace {

// The document goes to an in-memory file that Parse opens by path.
const std::string& DocumentPath(int& fd) {
  static std::string path;
  static int file = -1;
  if (file < 0) {
    file = memfd_create("kepmo_fuzz_import", 0);
    if (file < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(file);
    // The module's console lines would drown the fuzzer's own output.
    if (!std::getenv("KEPMO_FUZZ_VERBOSE")) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null) dup2(fileno(null), 1);
    }
  }
  fd = file;
  return path;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_import: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  int fd = -1;
  const std::string& path = DocumentPath(fd);
  if (ftruncate(fd, 0) != 0) Fail("ftruncate");
  if (size > 1 && pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) Fail("pwrite");

  const long polyLive = KEPPolyRefCounted::GetLiveCount();
  const long polyBad = KEPPolyRefCounted::GetBadReleases();
  {
    KEPMemAllocator allocator;
    KEPMOFactory factory(allocator);
    KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
    parser->SetGenerateTexCoords((flags & 1) ? 0 : 1);
    parser->SetCreateDOFSkeleton((flags & 2) ? 1 : 0);
    KEPMOColladaParserCorrectiveShape shapes[2] = {{1, 2}, {3, 4}};
    if (flags & 8) parser->SetCorrectiveShapes(2, shapes);

    std::vector<std::string> ids = {"first"};
    if (flags & 4) {
      ids.push_back("second");  // read against the first document's skeleton
      ids.push_back("first");   // the same identifier again
    }
    for (const std::string& id : ids) parser->Parse(KEPUnicodeString(path.c_str()), KEPUnicodeString(id.c_str()));

    const std::vector<std::string> problems = kepmo_test::CheckHostInvariants(*parser, ids);
    for (const std::string& p : problems) std::fprintf(stderr, "invariant: %s\n", p.c_str());
    if (!problems.empty()) Fail("host invariants broken");

    std::vector<KEPMOObject*> made;
    if (flags & 16) {
      for (const std::string& id : ids) {
        const KEPUnicodeString key(id.c_str());
        if (KEPMOSkinnedSkeletonDescription* d = parser->CreateSkinnedSkeletonDescription(key)) made.push_back(d);
        KEPMOSkinnedSkeletonDescription* used = nullptr;
        if (KEPMOSkinnedSkeleton* s = parser->CreateSkinnedSkeleton(key, &used)) made.push_back(s);
      }
    }
    // Skinned objects may go before or after the parser.
    if (flags & 32) {
      for (KEPMOObject* o : made) factory.Release(o);
      made.clear();
    }
    KEPMOColladaParser::RemoveInstance(allocator, parser);
    for (KEPMOObject* o : made) factory.Release(o);

    if (factory.GetLiveObjects() != 0) Fail("motion objects leaked");
    if (factory.GetBadReleases() != 0) Fail("motion object released twice");
    if (allocator.GetLiveBlocks() != 0) Fail("allocator blocks leaked");
    if (allocator.GetBadFrees() != 0) Fail("bad free");
  }
  if (KEPPolyRefCounted::GetLiveCount() != polyLive) Fail("polyhedral objects leaked");
  if (KEPPolyRefCounted::GetBadReleases() != polyBad) Fail("polyhedral object released twice");
  return 0;
}
