// Fuzz target: imports one document with the options its first byte selects, several times
// through one parser, makes skinned skeletons, destroys everything, and checks that what the
// host received was consistent and that nothing leaked or was released twice. The option bits:
// 1 no texture coordinates, 2 DOF skeleton, 4 three Parses (a second document against the
// first one's skeleton, then the first identifier again), 8 corrective shapes, 16 skinned
// skeletons, 32 those released before the parser, 64 the document on disk, 128 the extended
// import (SetExtendedImport(1)), read under a resample limit of 3M (a tenth of the tool's, for
// this instrumented build and its three Parses of one input to stay well within the fuzzer's
// timeout), so that an input whose motion costs more than its frames and what moves in them
// runs past the timeout (scripts/fuzz seeds it with such shapes:
// tests/support/HostileDocuments.h). The document is
// a file that Parse opens by path (an in-memory file, or with bit 64 one on disk), so that in
// the fuzz build, which lowers the sizes from which files are mapped and bulk texts' pages are
// released, documents of a few kilobytes are mapped and released as large ones are.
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

// The files the document goes to, made once: an in-memory file (fast) and one in the
// temporary directory (a file system's own files), both opened by path.
struct DocumentFile {
  int fd = -1;
  std::string path;
};

std::string g_diskPath;
void RemoveDiskFile() {
  if (!g_diskPath.empty()) unlink(g_diskPath.c_str());
}

const DocumentFile& Document(bool onDisk) {
  static DocumentFile memory, disk;
  static bool made = false;
  if (!made) {
    made = true;
    memory.fd = memfd_create("kepmo_fuzz_import", 0);
    if (memory.fd < 0) std::abort();
    memory.path = "/proc/self/fd/" + std::to_string(memory.fd);
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/kepmo_fuzz_importXXXXXX";
    disk.fd = mkstemp(&name[0]);
    if (disk.fd < 0) std::abort();
    disk.path = g_diskPath = name;
    std::atexit(RemoveDiskFile);
    // The module's console lines would drown the fuzzer's own output.
    if (!std::getenv("KEPMO_FUZZ_VERBOSE")) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null) dup2(fileno(null), 1);
    }
  }
  return onDisk ? disk : memory;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_import: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const DocumentFile& file = Document((flags & 64) != 0);
  const std::string& path = file.path;
  if (ftruncate(file.fd, 0) != 0) Fail("ftruncate");
  if (size > 1 && pwrite(file.fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) Fail("pwrite");

  const long polyLive = KEPPolyRefCounted::GetLiveCount();
  const long polyBad = KEPPolyRefCounted::GetBadReleases();
  {
    KEPMemAllocator allocator;
    KEPMOFactory factory(allocator);
    KEPMOColladaParser* parser = new (allocator) KEPMOColladaParser(factory, allocator);
    parser->SetGenerateTexCoords((flags & 1) ? 0 : 1);
    parser->SetCreateDOFSkeleton((flags & 2) ? 1 : 0);
    parser->SetExtendedImport((flags & 128) ? 1 : 0);
    parser->SetResampleLimit(3000000ULL);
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
