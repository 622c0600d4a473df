// Storage of the host's large arrays (bulk scratch arrays, mesh vertex blocks, skin weights):
// mappings of their own, given back to the system when freed, and backed by huge pages where
// the system offers them, so that filling hundreds of megabytes takes a few hundred page
// faults rather than a few hundred thousand. Small requests, and every request under a
// sanitizer (which must watch the bounds of every block), come from the ordinary heap.
//
// The storage and the side-by-side work are exported for the project's own front ends (the
// Python package fills its arrays in this storage, side by side); they are not part of the
// host's interface.
#ifndef KEP_HOST_MEMORY_H
#define KEP_HOST_MEMORY_H

#include <cstddef>
#include <new>

#include "KEPSystemTypes.h"

namespace kep_host {

// Requests from this size on are mapped.
constexpr size_t kLargeBlockFrom = static_cast<size_t>(1) << 20;

// True when AllocateLarge maps a request of `bytes` (false under a sanitizer).
KEP_HOST_API bool IsLargeBlock(size_t bytes);
// Storage for `bytes` (any size, 0 included), aligned for any scalar type (16 bytes), or null.
// Not zeroed below kLargeBlockFrom; mapped storage comes zeroed.
KEP_HOST_API void* AllocateLarge(size_t bytes);
// Gives back what AllocateLarge gave for the same `bytes`; null does nothing.
KEP_HOST_API void FreeLarge(void* p, size_t bytes);
// Advises huge pages for the whole huge pages within [p, p + bytes), ahead of their first use.
void AdviseHugePages(void* p, size_t bytes);

// Work side by side. RunSideBySide runs work(i, context) for every piece i of `pieces` on a
// small pool of threads, the calling thread taking piece 0 (and any piece whose thread cannot
// be had); it returns when all are done. SideBySideThreads() is how many threads may work on
// one task, the caller's included: SetSideBySideThreads(n) for n >= 1, else (0, the default)
// the machine's cores, at most kMostSideBySide.
constexpr unsigned kMostSideBySide = 8;
void SetSideBySideThreads(int threads);
KEP_HOST_API unsigned SideBySideThreads();
KEP_HOST_API void RunSideBySide(int pieces, void (*work)(int piece, void* context), void* context);

// std::allocator's growth, with the new storage advised for huge pages before anything is
// copied into it: `vector` grows to hold at least `extra` more elements. For the host's large
// vectors of plain values.
template <class Vector>
void GrowWithHugePages(Vector& vector, size_t extra) {
  const size_t needed = vector.size() + extra;
  if (needed <= vector.capacity()) return;
  size_t capacity = vector.capacity() * 2;
  if (capacity < needed) capacity = needed;
  if (capacity * sizeof(typename Vector::value_type) < kLargeBlockFrom) {
    vector.reserve(capacity);
    return;
  }
  Vector bigger;
  bigger.reserve(capacity);
  AdviseHugePages(bigger.data(), capacity * sizeof(typename Vector::value_type));
  bigger.insert(bigger.end(), vector.begin(), vector.end());
  vector.swap(bigger);
}

// For the host's large vectors that grow as values come, without knowing how many will: once
// `vector` passes kLargeBlockFrom it is given room, in address space only, for sixteen times
// what it holds (at least kFirstRoomBytes), up to kRoomyArrayBytes. Its pages become the
// process's own only as they are filled, so millions of values are stored with at most two
// copies on the way, none of more than a sixteenth of the final array, and a small array
// does not hold much address space idle. Where the room is refused, beyond the largest room,
// and under a sanitizer (whose heap would watch the whole room), it grows as
// GrowWithHugePages.
constexpr size_t kFirstRoomBytes = static_cast<size_t>(16) << 20;
constexpr size_t kRoomyArrayBytes = static_cast<size_t>(256) << 20;
constexpr size_t kRoomFactor = 16;

template <class Vector>
void GrowIntoRoom(Vector& vector, size_t extra);

// (The check is inline: it runs once per value added; the growth is not.)
template <class Vector>
inline void GrowInRoomyStorage(Vector& vector, size_t extra) {
  if (vector.size() + extra > vector.capacity()) GrowIntoRoom(vector, extra);
}

template <class Vector>
__attribute__((noinline)) void GrowIntoRoom(Vector& vector, size_t extra) {
  using T = typename Vector::value_type;
  const size_t needed = vector.size() + extra;
  if (needed <= vector.capacity()) return;
  const size_t bytes = needed * sizeof(T);
  if (IsLargeBlock(kRoomyArrayBytes) && bytes >= kLargeBlockFrom && bytes <= kRoomyArrayBytes) {
    size_t room = bytes <= kRoomyArrayBytes / kRoomFactor ? bytes * kRoomFactor : kRoomyArrayBytes;
    if (room < kFirstRoomBytes) room = kFirstRoomBytes;
    try {
      Vector roomy;
      roomy.reserve(room / sizeof(T));
      AdviseHugePages(roomy.data(), roomy.capacity() * sizeof(T));
      roomy.insert(roomy.end(), vector.begin(), vector.end());
      vector.swap(roomy);
      return;
    } catch (const std::bad_alloc&) {
      // No such room: the usual growth below.
    }
  }
  GrowWithHugePages(vector, extra);
}

}  // namespace kep_host

#endif
