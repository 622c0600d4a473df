// kepmo_bench_generate: writes a benchmark COLLADA document (see BenchDocument.h).
//
//   kepmo_bench_generate [--size small|medium|large] [--polylist | --polygons] [--hexagons]
//                        [--joints N] [--keys N] [--triangles N] [--seed N] -o FILE
//   kepmo_bench_generate --hostile NAME [--small] -o FILE
//   kepmo_bench_generate --hostile-list
//
// --hostile writes one of the small documents made against the extended import's costs
// (tests/support/HostileDocuments.h) at its table size, or with --small within the fuzzer's
// 64 KiB (the same shapes, fewer nodes and keys); --hostile-list prints their names, one a
// line, with what each holds.
//
// Counts given after --size override the preset. On success one line on standard output
// announces what was written: "file=... joints=... keys=... triangles=... polygons=...
// positions=... influences=... bytes=... seconds=...".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/support/HostileDocuments.h"
#include "BenchDocument.h"

namespace {

int Usage(const char* message) {
  if (message) std::fprintf(stderr, "kepmo_bench_generate: %s\n", message);
  std::fprintf(stderr,
               "usage: kepmo_bench_generate [--size small|medium|large] [--polylist | --polygons] "
               "[--hexagons] [--joints N] [--keys N] [--triangles N] [--seed N] -o FILE\n"
               "       kepmo_bench_generate --hostile NAME [--small] -o FILE | --hostile-list\n");
  return 2;
}

bool ReadCount(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  kepmo_bench::DocumentOptions options;
  std::string output, hostile;
  bool small = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    long long n = 0;
    if (!std::strcmp(a, "--polylist")) {
      options.polylist = true;
    } else if (!std::strcmp(a, "--polygons")) {
      options.polygons = true;
    } else if (!std::strcmp(a, "--hexagons")) {
      options.hexagons = true;
    } else if (!std::strcmp(a, "--size") && hasValue) {
      if (!kepmo_bench::PresetOptions(argv[++i], options)) return Usage("unknown size");
    } else if (!std::strcmp(a, "--joints") && hasValue) {
      if (!ReadCount(argv[++i], 1, 30000, n)) return Usage("--joints takes 1 to 30000");
      options.joints = static_cast<int>(n);
    } else if (!std::strcmp(a, "--keys") && hasValue) {
      if (!ReadCount(argv[++i], 0, 10000000, n)) return Usage("--keys takes 0 to 10000000");
      options.keys = static_cast<int>(n);
    } else if (!std::strcmp(a, "--triangles") && hasValue) {
      // The grid keeps positions and index texts within int range up to here.
      if (!ReadCount(argv[++i], 0, 100000000, n)) return Usage("--triangles takes 0 to 100000000");
      options.triangles = static_cast<int>(n);
    } else if (!std::strcmp(a, "--seed") && hasValue) {
      if (!ReadCount(argv[++i], 0, 0x7fffffffffffffffLL, n)) return Usage("bad --seed");
      options.seed = static_cast<uint64_t>(n);
    } else if (!std::strcmp(a, "--hostile") && hasValue) {
      hostile = argv[++i];
    } else if (!std::strcmp(a, "--small")) {
      small = true;
    } else if (!std::strcmp(a, "--hostile-list")) {
      for (const kepmo_hostile::Named& named : kepmo_hostile::Names()) std::printf("%s\t%s\n", named.name, named.what);
      return 0;
    } else if (!std::strcmp(a, "-o") && hasValue) {
      output = argv[++i];
    } else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      Usage(nullptr);
      return 0;
    } else {
      return Usage((std::string("unknown or incomplete option ") + a).c_str());
    }
  }
  if (output.empty()) return Usage("-o FILE is required");
  if (options.polylist && options.polygons) return Usage("give --polylist or --polygons, not both");
  if (!hostile.empty()) {
    std::string text;
    if (!kepmo_hostile::Make(hostile, small ? kepmo_hostile::FuzzSizes() : kepmo_hostile::Sizes(), text))
      return Usage("unknown --hostile document");
    FILE* file = std::fopen(output.c_str(), "wb");
    const bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (!file || std::fclose(file) != 0 || !written) {
      std::fprintf(stderr, "kepmo_bench_generate: writing %s failed\n", output.c_str());
      return 1;
    }
    std::printf("file=%s hostile=%s bytes=%zu\n", output.c_str(), hostile.c_str(), text.size());
    return 0;
  }

  // Written beside the target and renamed over it when complete, so that an interrupted run
  // never leaves a truncated document under the target's name.
  const std::string temporary = output + ".part";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "kepmo_bench_generate: cannot open %s: %s\n", temporary.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  kepmo_bench::DocumentCounts counts;
  bool ok;
  {
    kepmo_bench::TextOut out(file);
    counts = kepmo_bench::WriteDocument(options, out);
    ok = out.Ok();
  }
  ok = (std::fclose(file) == 0) && ok;
  if (!ok || std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "kepmo_bench_generate: writing %s failed: %s\n", output.c_str(),
                 std::strerror(errno));
    std::remove(temporary.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "file=%s joints=%d keys=%d triangles=%d polygons=%d positions=%d influences=%d "
      "bytes=%zu seconds=%.3f\n",
      output.c_str(), counts.joints, counts.keys, counts.triangles, counts.polygons,
      counts.positions, counts.influences, counts.bytes, seconds);
  return 0;
}
