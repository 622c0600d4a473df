// Regular files read whole as they were at one moment, and the pages of such a snapshot given
// back and brought back (see KEPFileSnapshot.h).
#include "KEPFileSnapshot.h"

#include "KEPHostMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace kep_host {
namespace {

constexpr char kChangedWhileRead[] = "cannot read file: it changed while it was read";

// A read call asks for this much at most, so that what it copied is still in cache when it is
// looked through for '&' and CR.
constexpr size_t kReadChunk = static_cast<size_t>(256) << 10;
// A large file is read side by side in pieces of at least this much: first touching fresh
// memory is most of the cost of a read, and it goes as many times faster as threads share it.
constexpr size_t kReadPieceAtLeast = static_cast<size_t>(8) << 20;
// Texts of fewer whole pages than this are not given back (two system calls and a split of the
// mapping for little memory).
constexpr size_t kLeastRun = 16;
// Pages hashed per piece side by side at least, when a text is given back.
constexpr size_t kHashPieceAtLeast = 1024;

std::string SystemReason(int error) {
  const char* text = std::strerror(error);
  return text ? text : "unknown error";
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

long long Nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Whether a change of the file from `start` on would surely give it another change time than
// `ctime`. The system stamps a change with its coarse real-time clock, or with a finer one
// (never earlier), so a change time before the coarse clock's `start` cannot come again. A file
// changed within the clock's current tick (or stamped ahead of the clock) may change again
// under the same time. Change times without a fraction of a second come from file systems that
// keep whole (or even two) seconds: there the time must be two seconds older.
bool LaterChangesShow(const timespec& start, const timespec& ctime) {
  const long long margin = ctime.tv_nsec == 0 ? 2000000000LL : 0;
  return Nanos(start) > Nanos(ctime) + margin;
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// A 64-bit hash of `n` bytes (a multiple of 32), four lanes of xxHash64's rounds: it tells a
// page brought back from a changed file from the page that was given back.
uint64_t PageHash(const char* p, size_t n) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ULL;
  constexpr uint64_t k2 = 0xC2B2AE3D27D4EB4FULL;
  uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  for (size_t i = 0; i < n; i += 32) {
    a = Rotl(a + Load64(p + i) * k2, 31) * k1;
    b = Rotl(b + Load64(p + i + 8) * k2, 31) * k1;
    c = Rotl(c + Load64(p + i + 16) * k2, 31) * k1;
    d = Rotl(d + Load64(p + i + 24) * k2, 31) * k1;
  }
  uint64_t h = Rotl(a, 1) + Rotl(b, 7) + Rotl(c, 12) + Rotl(d, 18) + n;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= 0x165667B19E3779F9ULL;
  h ^= h >> 32;
  return h;
}

// One past the offset in [begin, end) of its last '&' or CR, 0 for none.
uint32_t LastSpecial(const char* begin, const char* end) {
  const size_t n = static_cast<size_t>(end - begin);
  const char* amp = static_cast<const char*>(memrchr(begin, '&', n));
  const char* cr = static_cast<const char*>(memrchr(begin, '\r', n));
  const char* last = !amp ? cr : !cr ? amp : std::max(amp, cr);
  return last ? static_cast<uint32_t>(last - begin) + 1 : 0;
}

// A read of [begins[i], begins[i + 1]) of the file per piece; each piece's pages are whole
// pages, so that no two pieces note the same page's last '&' or CR.
struct ReadPieces {
  int fd = -1;
  char* buffer = nullptr;
  size_t page = 0;
  uint32_t* lastSpecial = nullptr;  // null: not noted
  size_t begins[kMostSideBySide + 1] = {};
  int failure[kMostSideBySide] = {};  // 0, an errno value, or kChanged
};

// A piece's failure where the file ended early or read otherwise than before.
constexpr int kChanged = -1;

// Notes the last '&' or CR of each page of [from, to), just read (a page read in two parts is
// noted by its later part where that has one).
void NoteSpecials(ReadPieces& r, size_t from, size_t to) {
  for (size_t p = from / r.page; p * r.page < to; ++p) {
    const size_t begin = std::max(p * r.page, from);
    const uint32_t last = LastSpecial(r.buffer + begin, r.buffer + std::min((p + 1) * r.page, to));
    if (last) r.lastSpecial[p] = static_cast<uint32_t>(begin - p * r.page) + last;
  }
}

void ReadPiece(int i, void* context) {
  ReadPieces& r = *static_cast<ReadPieces*>(context);
  const size_t end = r.begins[i + 1];
  for (size_t done = r.begins[i]; done < end;) {
    const ssize_t got = pread(r.fd, r.buffer + done, std::min(kReadChunk, end - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      r.failure[i] = got < 0 ? errno : kChanged;
      return;
    }
    if (r.lastSpecial) NoteSpecials(r, done, done + static_cast<size_t>(got));
    done += static_cast<size_t>(got);
  }
}

// The same piece read again and compared with what the first read gave.
void ReadPieceAgain(int i, void* context) {
  ReadPieces& r = *static_cast<ReadPieces*>(context);
  const size_t end = r.begins[i + 1];
  std::unique_ptr<char[]> again(new char[kReadChunk]);
  for (size_t done = r.begins[i]; done < end;) {
    const ssize_t got = pread(r.fd, again.get(), std::min(kReadChunk, end - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || std::memcmp(again.get(), r.buffer + done, static_cast<size_t>(got)) != 0) {
      r.failure[i] = got < 0 ? errno : kChanged;
      return;
    }
    done += static_cast<size_t>(got);
  }
}

// The first failure of the pieces, as a reason; empty when there is none.
std::string PiecesFailure(const ReadPieces& r, int n) {
  for (int i = 0; i < n; ++i) {
    if (r.failure[i] > 0) return "cannot read file: " + SystemReason(r.failure[i]);
    if (r.failure[i] == kChanged) return kChangedWhileRead;
  }
  return std::string();
}

// Hashes of the pages of a run, side by side: piece i hashes pages [i * per, (i + 1) * per).
struct HashPieces {
  const char* begin = nullptr;
  size_t page = 0;
  size_t count = 0;
  size_t per = 0;
  uint64_t* hashes = nullptr;
};

void HashPiece(int i, void* context) {
  HashPieces& h = *static_cast<HashPieces*>(context);
  const size_t end = std::min(h.count, (static_cast<size_t>(i) + 1) * h.per);
  for (size_t k = static_cast<size_t>(i) * h.per; k < end; ++k) h.hashes[k] = PageHash(h.begin + k * h.page, h.page);
}

}  // namespace

FileSnapshot::~FileSnapshot() {
  if (m_buffer) munmap(m_buffer, m_bufferBytes);
  if (m_fd >= 0) close(m_fd);
}

bool FileSnapshot::Open(const char* path, std::string& error) {
  // Non-blocking: should the path have become a pipe since the caller looked, opening it must
  // not wait for a writer.
  m_fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0 || fstat(m_fd, &m_identity) != 0) {
    error = "cannot open file: " + SystemReason(errno);
    return false;
  }
  if (!S_ISREG(m_identity.st_mode) || m_identity.st_size <= 0) {
    error = kChangedWhileRead;
    return false;
  }
  if (static_cast<unsigned long long>(m_identity.st_size) > SIZE_MAX / 2) {
    error = "cannot read file: " + SystemReason(EFBIG);
    return false;
  }
  m_size = static_cast<size_t>(m_identity.st_size);
  return true;
}

char* FileSnapshot::MapBuffer() {
  if (m_buffer) return m_buffer;
  const long page = sysconf(_SC_PAGESIZE);
  m_page = page > 0 && page % 32 == 0 ? static_cast<size_t>(page) : 4096;
  m_bufferBytes = (m_size + m_page - 1) / m_page * m_page;
  void* p = mmap(nullptr, m_bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if defined(MADV_NOHUGEPAGE)
  // Pages are given back one by one: part of a huge page given back would stay allocated.
  madvise(p, m_bufferBytes, MADV_NOHUGEPAGE);
#endif
  m_buffer = static_cast<char*>(p);
  return m_buffer;
}

bool FileSnapshot::Read(char* buffer, std::string& error) {
  // The clock first: a change after the identity was taken must show in it.
  timespec start;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &start) != 0) start = timespec{0, 0};
  struct stat before;
  if (fstat(m_fd, &before) != 0) {
    error = "cannot read file: " + SystemReason(errno);
    return false;
  }
  // The storage was sized when the file was opened.
  if (before.st_size != m_identity.st_size) {
    error = kChangedWhileRead;
    return false;
  }
  posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ReadPieces pieces;
  pieces.fd = m_fd;
  pieces.buffer = buffer;
  int n = 1;
  if (buffer == m_buffer) {
    m_lastSpecial.assign(m_bufferBytes / m_page, 0);
    pieces.page = m_page;
    pieces.lastSpecial = m_lastSpecial.data();
    const size_t most = m_size / kReadPieceAtLeast;
    n = static_cast<int>(std::max<size_t>(1, std::min<size_t>(SideBySideThreads(), most)));
  }
  for (int i = 1; i < n; ++i) pieces.begins[i] = m_size / m_page * i / n * m_page;
  pieces.begins[n] = m_size;
  RunSideBySide(n, ReadPiece, &pieces);
  error = PiecesFailure(pieces, n);
  if (!error.empty()) return false;
  // Nothing past the end, and the same identity after as before.
  char more;
  ssize_t beyond;
  do {
    beyond = pread(m_fd, &more, 1, static_cast<off_t>(m_size));
  } while (beyond < 0 && errno == EINTR);
  struct stat after;
  if (beyond != 0 || fstat(m_fd, &after) != 0 || !SameFile(before, after)) {
    error = kChangedWhileRead;
    return false;
  }
  // A change during the read could have kept the file's times: the file is read a second time,
  // and both reads must agree (a writer would have to put back what it changed).
  if (!LaterChangesShow(start, before.st_ctim)) {
    pieces.lastSpecial = nullptr;
    RunSideBySide(n, ReadPieceAgain, &pieces);
    error = PiecesFailure(pieces, n);
    if (!error.empty()) return false;
    if (fstat(m_fd, &after) != 0 || !SameFile(before, after)) {
      error = kChangedWhileRead;
      return false;
    }
  }
  m_identity = before;
  return true;
}

bool FileSnapshot::Unchanged() const {
  struct stat now;
  return fstat(m_fd, &now) == 0 && SameFile(now, m_identity);
}

bool FileSnapshot::PreadAll(char* out, size_t n, size_t offset) const {
  for (size_t done = 0; done < n;) {
    const ssize_t got = pread(m_fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FileSnapshot::ReadAgain(size_t offset, size_t n, char* out) const {
  if (offset > m_size || n > m_size - offset) return false;
  return Unchanged() && PreadAll(out, n, offset) && Unchanged();
}

void FileSnapshot::ReleaseText(const char* text, size_t length) {
  if (!m_buffer || text < m_buffer || text >= m_buffer + m_size || m_released.count(text)) return;
  const size_t from = static_cast<size_t>(text - m_buffer);
  const size_t to = from + std::min(length, m_size - from);
  const size_t first = (from + m_page - 1) / m_page;
  size_t clean = to / m_page;  // exclusive
  // Parsing rewrote the text from its first '&' or CR in the file on: the pages before the one
  // holding it are as the file has them.
  for (size_t p = from / m_page; p < clean; ++p) {
    const uint32_t last = m_lastSpecial[p];
    if (last != 0 && p * m_page + last - 1 >= from) {
      clean = p;
      break;
    }
  }
  if (clean <= first || clean - first < kLeastRun || !Unchanged()) return;

  Released released;
  released.first = first;
  released.count = clean - first;
  released.hashes.resize(released.count);
  HashPieces hash;
  hash.begin = m_buffer + first * m_page;
  hash.page = m_page;
  hash.count = released.count;
  const size_t pieces = std::max<size_t>(1, std::min<size_t>(SideBySideThreads(), hash.count / kHashPieceAtLeast));
  hash.per = (hash.count + pieces - 1) / pieces;
  hash.hashes = released.hashes.data();
  RunSideBySide(static_cast<int>(pieces), HashPiece, &hash);

  // Emptied first: protecting pages that are no longer there costs next to nothing. (Should
  // the protection be refused, the pages read as zeros until brought back.)
  char* begin = m_buffer + first * m_page;
  const size_t bytes = released.count * m_page;
  if (madvise(begin, bytes, MADV_DONTNEED) != 0) return;
  mprotect(begin, bytes, PROT_NONE);
  m_released.emplace(text, std::move(released));
}

bool FileSnapshot::Restore(const Released& text) {
  if (!Unchanged()) return false;
  char* begin = m_buffer + text.first * m_page;
  const size_t bytes = text.count * m_page;
  if (mprotect(begin, bytes, PROT_READ | PROT_WRITE) != 0 || !PreadAll(begin, bytes, text.first * m_page))
    return false;
  for (size_t i = 0; i < text.count; ++i) {
    if (PageHash(begin + i * m_page, m_page) != text.hashes[i]) return false;
  }
  return Unchanged();
}

void FileSnapshot::Discard(const Released& text) {
  char* begin = m_buffer + text.first * m_page;
  const size_t bytes = text.count * m_page;
  madvise(begin, bytes, MADV_DONTNEED);
  mprotect(begin, bytes, PROT_NONE);
}

bool FileSnapshot::Resident(const char* text) {
  if (m_released.empty()) return true;
  const auto found = m_released.find(text);
  if (found == m_released.end()) return true;
  Released& released = found->second;
  if (released.lost) return false;
  if (!Restore(released)) {
    Discard(released);
    released.lost = true;
    return false;
  }
  m_released.erase(found);
  return true;
}

}  // namespace kep_host
