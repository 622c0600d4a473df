// Host system types: the counting allocator, string operations, the insertion-ordered
// dictionary and the pointer-slot list.
#include "KEPSystemTypes.h"

#include <sys/mman.h>
#include <unistd.h>

#include "KEPHostMemory.h"
#include "KEPTextScan.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr std::align_val_t kBlockAlignment{16};
// Requests above this are refused as exhaustion. It is far beyond any real document and
// keeps a hostile size from reaching the system allocator (which, under a sanitizer, would
// abort rather than give null).
constexpr size_t kLargestBlock = static_cast<size_t>(1) << 40;

// Blocks from kLargeBlockFrom on (the bulk arrays of large documents) are mappings of their
// own (KEPHostMemory.h): given back to the system as soon as they are freed, instead of
// staying in the heap as holes that only later blocks of a fitting size could fill.
void* NewBlock(size_t bytes) {
  if (kep_host::IsLargeBlock(bytes)) return kep_host::AllocateLarge(bytes);
  // A zero-byte request still gets a distinct block, as malloc may give.
  return ::operator new(bytes == 0 ? 1 : bytes, kBlockAlignment, std::nothrow);
}

void DeleteBlock(void* p, size_t bytes) {
  if (kep_host::IsLargeBlock(bytes))
    kep_host::FreeLarge(p, bytes);
  else
    ::operator delete(p, kBlockAlignment);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KEPMemAllocator
// ---------------------------------------------------------------------------------------------

KEPMemAllocator::KEPMemAllocator() = default;

KEPMemAllocator::~KEPMemAllocator() {
  // Whatever is still live is a leak of the user; the counts have already told. Give the
  // storage back so that the leak does not outlive the allocator.
  for (auto& block : m_blocks) DeleteBlock(block.first, block.second);
}

void* KEPMemAllocator::Allocate(size_t bytes) {
  // An injected failure fires once, on the allocation it was set for.
  if (m_failAt != 0 && m_allocations + 1 == m_failAt) {
    m_failAt = 0;
    return nullptr;
  }
  if (m_limit != 0 && bytes > m_limit) return nullptr;
  if (bytes > kLargestBlock) return nullptr;
  // Asked last: the watcher hears only of requests the allocator itself would meet.
  if (m_watcher != nullptr && !m_watcher->Admit(bytes, m_liveBytes)) return nullptr;
  void* p = NewBlock(bytes);
  if (p == nullptr) return nullptr;
  try {
    m_blocks.emplace(p, bytes);
  } catch (...) {
    DeleteBlock(p, bytes);
    return nullptr;
  }
  ++m_allocations;
  ++m_liveBlocks;
  m_liveBytes += bytes;
  if (m_liveBytes > m_peakBytes) m_peakBytes = m_liveBytes;
  return p;
}

void KEPMemAllocator::Free(void* p) {
  if (p == nullptr) return;
  auto it = m_blocks.find(p);
  if (it == m_blocks.end()) {
    ++m_badFrees;
    return;
  }
  --m_liveBlocks;
  m_liveBytes -= it->second;
  const size_t bytes = it->second;
  m_blocks.erase(it);
  DeleteBlock(p, bytes);
}

// ---------------------------------------------------------------------------------------------
// KEPUnicodeString
// ---------------------------------------------------------------------------------------------

KEPUnicodeString KEPUnicodeString::SubString(int start, int length) const {
  long long first = start;
  long long last = static_cast<long long>(start) + length;  // one past the end
  const long long size = static_cast<long long>(m_text.size());
  if (first < 0) first = 0;
  if (last > size) last = size;
  if (length <= 0 || first >= last) return KEPUnicodeString();
  return KEPUnicodeString(m_text.substr(static_cast<size_t>(first), static_cast<size_t>(last - first)));
}

int KEPUnicodeString::SearchSubString(const KEPUnicodeString& sub, int from) const {
  if (from < 0) from = 0;
  if (static_cast<size_t>(from) > m_text.size()) return -1;
  const size_t at = m_text.find(sub.m_text, static_cast<size_t>(from));
  if (at == std::string::npos || at > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
  return static_cast<int>(at);
}

void KEPUnicodeString::Strip(int mode) {
  if (mode & 2) {
    size_t end = m_text.size();
    while (end > 0 && KEPTextScan::IsXmlSpace(m_text[end - 1])) --end;
    m_text.erase(end);
  }
  if (mode & 1) {
    size_t begin = 0;
    while (begin < m_text.size() && KEPTextScan::IsXmlSpace(m_text[begin])) ++begin;
    m_text.erase(0, begin);
  }
}

void KEPUnicodeString::BuildFromNum(const char* format, int value) {
  if (format == nullptr) format = "%d";
  char small[64];
  const int needed = std::snprintf(small, sizeof small, format, value);
  if (needed < 0) {
    m_text.clear();
    return;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    m_text.assign(small, static_cast<size_t>(needed));
    return;
  }
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(&text[0], text.size(), format, value);
  text.resize(static_cast<size_t>(needed));
  m_text.swap(text);
}

// ---------------------------------------------------------------------------------------------
// KEPListValKEPUnicodeString
// ---------------------------------------------------------------------------------------------

int KEPListValKEPUnicodeString::Locate(const KEPUnicodeString& s, int from) const {
  if (from < 1) from = 1;
  for (size_t i = static_cast<size_t>(from - 1); i < m_items.size(); ++i) {
    if (m_items[i] == s) return static_cast<int>(i + 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// KEPHashDico
//
// Entries live in a vector in insertion order; the map gives a key's entry. Remove only marks
// the entry dead, so an enumeration with Next may remove the entry it was just given. The dead
// entries are swept out by a later Insert once they outnumber the live ones (which moves the
// enumeration cursors: do not insert while enumerating).
// ---------------------------------------------------------------------------------------------

KEPHashDico::KEPHashDico(int capacity) {
  if (capacity > 0) {
    m_entries.reserve(static_cast<size_t>(capacity));
    m_index.reserve(static_cast<size_t>(capacity));
  }
}

void KEPHashDico::Insert(const KEPUnicodeString& key, void* value) {
  auto found = m_index.find(key);
  if (found != m_index.end()) {
    m_entries[found->second].value = value;
    return;
  }
  const size_t dead = m_entries.size() - m_index.size();
  if (dead >= 16 && dead > m_index.size()) {
    size_t kept = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
      if (!m_entries[i].live) continue;
      if (kept != i) m_entries[kept] = std::move(m_entries[i]);
      m_index[m_entries[kept].key] = kept;
      ++kept;
    }
    m_entries.resize(kept);
  }
  m_entries.push_back(Entry{key, value, true});
  m_index.emplace(key, m_entries.size() - 1);
}

void* KEPHashDico::Locate(const KEPUnicodeString& key) const {
  auto found = m_index.find(key);
  return found == m_index.end() ? nullptr : m_entries[found->second].value;
}

bool KEPHashDico::Contains(const KEPUnicodeString& key) const { return m_index.count(key) != 0; }

void KEPHashDico::Remove(const KEPUnicodeString& key) {
  auto found = m_index.find(key);
  if (found == m_index.end()) return;
  Entry& entry = m_entries[found->second];
  entry.live = false;
  entry.value = nullptr;
  m_index.erase(found);
}

// `position` is the index of the next entry to look at; `bucket` is kept at 0.
const KEPUnicodeString* KEPHashDico::Next(int& bucket, int& position, void*& value) const {
  bucket = 0;
  if (position < 0) position = 0;
  while (static_cast<size_t>(position) < m_entries.size()) {
    const Entry& entry = m_entries[static_cast<size_t>(position)];
    ++position;
    if (entry.live) {
      value = entry.value;
      return &entry.key;
    }
  }
  value = nullptr;
  return nullptr;
}

void KEPHashDico::RemoveAll() {
  m_entries.clear();
  m_index.clear();
}

// ---------------------------------------------------------------------------------------------
// KEPMAVoidList
// ---------------------------------------------------------------------------------------------

KEPMAVoidList::KEPMAVoidList(KEPMemAllocator& allocator, int bufferSize, int growth, void*)
    : m_allocator(&allocator), m_growth(growth > 0 ? growth : 1) {
  // A buffer that cannot be had now is not an error: the first growth tries again.
  if (bufferSize > 0) SetBufferSize(bufferSize);
}

KEPMAVoidList::~KEPMAVoidList() { m_allocator->Free(m_slots); }

bool KEPMAVoidList::SetBufferSize(int n) {
  if (n <= m_capacity) return true;
  if (static_cast<size_t>(n) > std::numeric_limits<size_t>::max() / sizeof(void*)) return false;
  void** slots = static_cast<void**>(m_allocator->Allocate(static_cast<size_t>(n) * sizeof(void*)));
  if (slots == nullptr) return false;
  if (m_count > 0) std::memcpy(slots, m_slots, static_cast<size_t>(m_count) * sizeof(void*));
  m_allocator->Free(m_slots);
  m_slots = slots;
  m_capacity = n;
  return true;
}

bool KEPMAVoidList::IncreaseSize(int n) {
  if (n < 0) return false;
  if (n == 0) return true;
  const long long needed = static_cast<long long>(m_count) + n;
  if (needed > std::numeric_limits<int>::max()) return false;
  if (needed > m_capacity) {
    // Geometric growth (half again) keeps appends amortised constant; the hint is the least
    // step.
    long long step = m_capacity / 2;
    if (step < m_growth) step = m_growth;
    long long target = static_cast<long long>(m_capacity) + step;
    if (target < needed) target = needed;
    if (target > std::numeric_limits<int>::max()) target = std::numeric_limits<int>::max();
    if (!SetBufferSize(static_cast<int>(target))) return false;
  }
  for (int i = m_count; i < static_cast<int>(needed); ++i) m_slots[i] = nullptr;
  m_count = static_cast<int>(needed);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Large blocks (KEPHostMemory.h)
// ---------------------------------------------------------------------------------------------

namespace kep_host {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEP_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define KEP_SANITIZED_HEAP 1
#endif
#endif

// The system's page size (4 KiB on most machines, 16 or 64 KiB on some).
size_t Page() {
  static const size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(4096);
  }();
  return page;
}
constexpr size_t kHugePage = static_cast<size_t>(2) << 20;
size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

bool IsLargeBlock(size_t bytes) {
#if defined(KEP_SANITIZED_HEAP)
  (void)bytes;
  return false;
#else
  return bytes >= kLargeBlockFrom;
#endif
}

void AdviseHugePages(void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE) && !defined(KEP_SANITIZED_HEAP)
  const uintptr_t begin = RoundUp(reinterpret_cast<uintptr_t>(p), kHugePage);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / kHugePage * kHugePage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* AllocateLarge(size_t bytes) {
  if (!IsLargeBlock(bytes)) return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{16}, std::nothrow);
  // Mapped a huge page larger than asked, then cut to start on a huge page boundary, so that
  // the block is made of whole huge pages (but for its tail).
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t size = RoundUp(bytes, Page());
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  const uintptr_t rawEnd = start + size + kHugePage;
  if (rawEnd > tail) munmap(reinterpret_cast<void*>(tail), rawEnd - tail);
  void* p = reinterpret_cast<void*>(aligned);
  AdviseHugePages(p, size);
  return p;
}

void FreeLarge(void* p, size_t bytes) {
  if (!p) return;
  if (!IsLargeBlock(bytes)) {
    ::operator delete(p, std::align_val_t{16});
    return;
  }
  munmap(p, RoundUp(bytes, Page()));
}

namespace {

std::atomic<int> g_sideBySideThreads{0};

// The threads that take pieces of work side by side: started when first needed and kept, since
// starting a thread costs about as much as converting a hundred kilobytes of numbers. One
// run at a time; a run asked for while another is under way (from another thread, or from
// a piece) is done by its caller alone, and so is any run in a child process made by fork,
// which has none of the parent's threads.
class SideBySidePool {
 public:
  static SideBySidePool& Get() {
    static SideBySidePool pool;
    return pool;
  }

  void Run(int pieces, void (*work)(int, void*), void* context) {
    // (A child asks before taking the lock: a fork may have copied it locked.)
    if (m_owner != getpid()) {
      for (int i = 0; i < pieces; ++i) work(i, context);
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_busy || m_stopping) {
      lock.unlock();
      for (int i = 0; i < pieces; ++i) work(i, context);
      return;
    }
    while (static_cast<int>(m_workers.size()) < pieces - 1) {
      try {
        m_workers.emplace_back([this, seen = m_generation] { Serve(seen); });
      } catch (const std::exception&) {
        break;  // fewer helpers: the caller takes more pieces
      }
    }
    m_busy = true;
    m_work = work;
    m_context = context;
    m_pieces = pieces;
    m_next = 0;
    m_unfinished = pieces;
    ++m_generation;
    m_wake.notify_all();
    TakePieces(lock);
    m_done.wait(lock, [this] { return m_unfinished == 0; });
    m_busy = false;
  }

  ~SideBySidePool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers)
      if (t.joinable()) t.join();
  }

 private:
  SideBySidePool() : m_owner(getpid()) {}

  // Runs pieces of the current run until none is left; called with the lock held.
  void TakePieces(std::unique_lock<std::mutex>& lock) {
    while (m_next < m_pieces) {
      const int piece = m_next++;
      lock.unlock();
      m_work(piece, m_context);
      lock.lock();
      if (--m_unfinished == 0) m_done.notify_all();
    }
  }

  // `seen` is the run before the one the thread was started for: a thread started for a run
  // takes part in it, however late it gets the lock.
  void Serve(unsigned seen) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
      if (m_stopping) return;
      seen = m_generation;
      TakePieces(lock);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::vector<std::thread> m_workers;
  const pid_t m_owner;
  bool m_busy = false;
  bool m_stopping = false;
  unsigned m_generation = 0;
  void (*m_work)(int, void*) = nullptr;
  void* m_context = nullptr;
  int m_pieces = 0;
  int m_next = 0;
  int m_unfinished = 0;
};

}  // namespace

void SetSideBySideThreads(int threads) {
  g_sideBySideThreads.store(threads < 0 ? 0 : threads, std::memory_order_relaxed);
}

unsigned SideBySideThreads() {
  const int asked = g_sideBySideThreads.load(std::memory_order_relaxed);
  if (asked > 0) return static_cast<unsigned>(asked);
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 1;
  return cores < kMostSideBySide ? cores : kMostSideBySide;
}

void RunSideBySide(int pieces, void (*work)(int piece, void* context), void* context) {
  if (pieces <= 0) return;
  if (pieces == 1) {
    work(0, context);
    return;
  }
  SideBySidePool::Get().Run(pieces, work, context);
}

}  // namespace kep_host
