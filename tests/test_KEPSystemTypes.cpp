// Host system types: the counting allocator, strings, string lists, the dictionary and the
// pointer-slot list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KEPSystemTypes.h"

namespace {

// ---------------------------------------------------------------------------------------------
// KEPMemAllocator
// ---------------------------------------------------------------------------------------------

TEST(KEPMemAllocator, CountsBlocksBytesPeakAndAllocations) {
  KEPMemAllocator a;
  void* p = a.Allocate(10);
  void* q = a.Allocate(20);
  // A request for 0 bytes still counts as a live block and must be freed, but it adds nothing to
  // the live bytes: 10 + 20 + 0 = 30.
  void* r = a.Allocate(0);  // a distinct block of its own
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, p);
  EXPECT_NE(r, q);
  // Every block is aligned to 16 bytes, whatever its size, the empty one included.
  for (void* block : {p, q, r}) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
  EXPECT_EQ(a.GetLiveBlocks(), 3u);
  EXPECT_EQ(a.GetLiveBytes(), 30u);
  EXPECT_EQ(a.GetAllocationCount(), 3u);

  a.Free(q);
  EXPECT_EQ(a.GetLiveBlocks(), 2u);
  EXPECT_EQ(a.GetLiveBytes(), 10u);
  // The peak is a high-water mark, so freeing 20 bytes lowers the live total to 10 but leaves this
  // at 30.
  EXPECT_EQ(a.GetPeakBytes(), 30u);

  void* s = a.Allocate(5);
  EXPECT_EQ(a.GetPeakBytes(), 30u);  // 15 live: below the peak
  a.Free(p);
  a.Free(r);
  a.Free(s);
  EXPECT_EQ(a.GetLiveBlocks(), 0u);
  EXPECT_EQ(a.GetLiveBytes(), 0u);
  // Counts successful allocations over the allocator's whole life; frees do not lower it.
  EXPECT_EQ(a.GetAllocationCount(), 4u);
  EXPECT_EQ(a.GetBadFrees(), 0u);
}

// Blocks of a megabyte and more (bulk arrays) are storage of their own: usable over their
// whole size, aligned, counted like the others, and given back on Free or with the allocator.
TEST(KEPMemAllocator, LargeBlocksAreUsableCountedAndGivenBack) {
  // One byte below a megabyte, exactly a megabyte, an odd size above three, and 64 megabytes, so
  // both sides of the boundary are covered.
  const size_t sizes[] = {(1u << 20) - 1, 1u << 20, (3u << 20) + 1, 64u << 20};
  {
    KEPMemAllocator a;
    std::vector<unsigned char*> blocks;
    size_t total = 0;
    for (size_t n : sizes) {
      auto* b = static_cast<unsigned char*>(a.Allocate(n));
      ASSERT_NE(b, nullptr) << n;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
      std::memset(b, 0xA5, n);  // every byte is ours
      EXPECT_EQ(b[n - 1], 0xA5);
      blocks.push_back(b);
      total += n;
    }
    EXPECT_EQ(a.GetLiveBytes(), total);
    EXPECT_EQ(a.GetPeakBytes(), total);
    // An address inside a live block must not free that block: blocks[1] stays live and is still
    // part of the totals below.
    a.Free(blocks[1] + 4096);  // inside a block, not a block: counted only
    EXPECT_EQ(a.GetBadFrees(), 1u);
    a.Free(blocks[0]);
    a.Free(blocks[2]);
    a.Free(blocks[2]);  // twice: counted only
    EXPECT_EQ(a.GetBadFrees(), 2u);
    // Blocks 0 and 2 are gone. The interior pointer and the repeated free changed only the
    // bad-free count, so blocks 1 and 3 remain.
    EXPECT_EQ(a.GetLiveBlocks(), 2u);
    EXPECT_EQ(a.GetLiveBytes(), sizes[1] + sizes[3]);
    blocks[3][sizes[3] / 2] = 1;  // still usable
    // The allocator gives back the two left when it goes.
  }
  KEPMemAllocator limited;
  // The limit is inclusive: 3 MB is refused, while a request of exactly 2 MB goes through.
  limited.SetLimit(2u << 20);
  EXPECT_EQ(limited.Allocate(3u << 20), nullptr);
  void* fits = limited.Allocate(2u << 20);
  EXPECT_NE(fits, nullptr);
  limited.Free(fits);
  EXPECT_EQ(limited.GetLiveBlocks(), 0u);
}

TEST(KEPMemAllocator, NullIsIgnoredAndForeignOrRepeatedFreesAreCountedOnly) {
  KEPMemAllocator a;
  void* p = a.Allocate(8);
  a.Free(nullptr);
  EXPECT_EQ(a.GetBadFrees(), 0u);

  int local = 7;
  // The address of a local variable, which the allocator must recognise as not its own without
  // writing to it. The live block `p` must be unaffected too.
  a.Free(&local);  // never given out: must not be touched
  EXPECT_EQ(local, 7);
  EXPECT_EQ(a.GetBadFrees(), 1u);
  EXPECT_EQ(a.GetLiveBlocks(), 1u);

  a.Free(p);
  a.Free(p);  // given back already
  EXPECT_EQ(a.GetBadFrees(), 2u);
  EXPECT_EQ(a.GetLiveBlocks(), 0u);
  EXPECT_EQ(a.GetLiveBytes(), 0u);
}

TEST(KEPMemAllocator, InjectedFailureHitsOnlyTheChosenAllocation) {
  KEPMemAllocator a;
  // The number counts requests from this call onward: 1 would fail the next one, 2 lets one
  // through first. The failure happens once, so the third request succeeds.
  a.SetFailAt(2);
  void* first = a.Allocate(16);
  void* second = a.Allocate(16);
  void* third = a.Allocate(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(a.GetAllocationCount(), 2u);  // the failed request made no allocation
  EXPECT_EQ(a.GetLiveBlocks(), 2u);

  a.SetFailAt(1);
  // Setting 0 cancels the failure armed on the line before; without it `fourth` would be null.
  a.SetFailAt(0);  // injection off again
  void* fourth = a.Allocate(16);
  EXPECT_NE(fourth, nullptr);
  for (void* p : {first, third, fourth}) a.Free(p);
  EXPECT_EQ(a.GetLiveBlocks(), 0u);
}

TEST(KEPMemAllocator, LimitRefusesLargerRequestsAndHugeRequestsFail) {
  KEPMemAllocator a;
  a.SetLimit(100);
  EXPECT_EQ(a.Allocate(101), nullptr);
  void* p = a.Allocate(100);
  EXPECT_NE(p, nullptr);
  // A limit of 0 means no limit, not that everything is refused; the 1000-byte request shows it.
  a.SetLimit(0);
  void* q = a.Allocate(1000);
  EXPECT_NE(q, nullptr);
  // Adding any bookkeeping or rounding to this size would wrap around to a small number, so it has
  // to be refused rather than served with a block that is too short.
  EXPECT_EQ(a.Allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(a.Allocate(SIZE_MAX / 2), nullptr);
  EXPECT_EQ(a.GetLiveBlocks(), 2u);
  EXPECT_EQ(a.GetLiveBytes(), 1100u);
  a.Free(p);
  a.Free(q);
}

// ---------------------------------------------------------------------------------------------
// KEPUnicodeString
// ---------------------------------------------------------------------------------------------

TEST(KEPUnicodeString, SubStringCutsOutOfRangeParts) {
  struct Case {
    // The range is cut to the text instead of being refused. Start -2 with length 4 covers
    // positions -2 to 1, of which 0 and 1 exist, giving "#s". A start past the end or a negative
    // length gives an empty string.
    int start, length;
    const char* expected;
  } cases[] = {
      {0, 5, "#skin"}, {1, 4, "skin"}, {1, 100, "skin"}, {3, 0, ""},       {5, 1, ""},
      {9, 2, ""},      {-2, 4, "#s"},  {2, -1, ""},      {0, 0x7fffffff, "#skin"},
  };
  const KEPUnicodeString s("#skin");
  for (const Case& c : cases) {
    EXPECT_EQ(s.SubString(c.start, c.length).Std(), c.expected) << c.start << "," << c.length;
  }
}

TEST(KEPUnicodeString, SearchSubString) {
  const KEPUnicodeString s("ab##invizibleab");
  EXPECT_EQ(s.SearchSubString("##invizible"), 2);
  EXPECT_EQ(s.SearchSubString("ab"), 0);
  // Positions count from 0. A search from 1 passes over the match at 0 and finds the one at 13,
  // where the last two characters begin.
  EXPECT_EQ(s.SearchSubString("ab", 1), 13);
  EXPECT_EQ(s.SearchSubString("AB"), -1);  // case-sensitive
  // Only the final "b" is left from 14 on, so there is no match. A start past the end also gives
  // -1, while a negative start counts as 0.
  EXPECT_EQ(s.SearchSubString("ab", 14), -1);
  EXPECT_EQ(s.SearchSubString("ab", 100), -1);
  EXPECT_EQ(s.SearchSubString("ab", -5), 0);
  // An empty pattern matches right where the search starts.
  EXPECT_EQ(s.SearchSubString("", 3), 3);
}

TEST(KEPUnicodeString, StripModesRemoveXmlWhiteSpaceOnly) {
  struct Case {
    // 1 strips the beginning, 2 the end, 3 both. Only space, tab, carriage return and line feed
    // go, so a vertical tab or form feed at the edge stays and shields the spaces behind it.
    int mode;
    const char* text;
    const char* expected;
  } cases[] = {
      {1, " \t\r\n a b \n", "a b \n"}, {2, " \t a b \r\n\t ", " \t a b"}, {3, "\n\ta b\r ", "a b"},
      {3, " \t\r\n", ""},              {3, "", ""},                        {3, "\v x \f", "\v x \f"},
  };
  for (const Case& c : cases) {
    KEPUnicodeString s(c.text);
    s.Strip(c.mode);
    EXPECT_EQ(s.Std(), c.expected) << c.mode << " [" << c.text << "]";
  }
}

TEST(KEPUnicodeString, BuildFromNumFormatsOneInt) {
  KEPUnicodeString s("old");
  // The result replaces the old text instead of being appended to it.
  s.BuildFromNum("%d", -42);
  EXPECT_EQ(s, "-42");
  s.BuildFromNum("%05d", 42);
  EXPECT_EQ(s, "00042");
  s.BuildFromNum("joint_%d", 2147483647);
  EXPECT_EQ(s, "joint_2147483647");
  s.BuildFromNum("%100d", 1);  // longer than any small buffer
  EXPECT_EQ(s.GetLengthInChar(), 100);
  // The width of 100 pads on the left, so the digit is the last character, at position 99, with a
  // space at 98.
  EXPECT_EQ(s.SubString(98, 2), " 1");
}

TEST(KEPUnicodeString, ComparisonIsExact) {
  EXPECT_EQ(KEPUnicodeString("Joint"), KEPUnicodeString("Joint"));
  EXPECT_NE(KEPUnicodeString("Joint"), KEPUnicodeString("joint"));
  EXPECT_LT(KEPUnicodeString("a").Compare("b"), 0);
  EXPECT_EQ((KEPUnicodeString("a") + "b").Std(), "ab");
  // The cast selects the constructor taking a C string; a null pointer there gives an empty
  // string.
  EXPECT_EQ(KEPUnicodeString(static_cast<const char*>(nullptr)), "");
}

TEST(KEPListValKEPUnicodeString, LocateIsOneBasedFromAPosition) {
  KEPListValKEPUnicodeString list;
  for (const char* s : {"x", "y", "x", "z"}) list.Append(s);
  EXPECT_EQ(list.Size(), 4);
  EXPECT_EQ(list[1], "x");
  EXPECT_EQ(list[4], "z");
  // Positions start at 1, which leaves 0 free to mean "not found".
  EXPECT_EQ(list.Locate("x"), 1);
  // The search includes the start position: from 2 it reaches the second "x" at 3, and from 4 only
  // "z" is left. A start of 0 searches the whole list, and one past the end finds nothing.
  EXPECT_EQ(list.Locate("x", 2), 3);
  EXPECT_EQ(list.Locate("x", 4), 0);
  EXPECT_EQ(list.Locate("z", 0), 4);
  EXPECT_EQ(list.Locate("X"), 0);
  EXPECT_EQ(list.Locate("x", 99), 0);
}

// ---------------------------------------------------------------------------------------------
// KEPHashDico
// ---------------------------------------------------------------------------------------------

std::vector<std::pair<std::string, intptr_t>> Enumerate(const KEPHashDico& d) {
  std::vector<std::pair<std::string, intptr_t>> out;
  int bucket = 0, position = 0;
  void* value = nullptr;
  // Both cursor values start at 0 and are advanced by Next. The loop tests the key, not the value,
  // so an entry holding a null pointer does not end it early.
  while (const KEPUnicodeString* key = d.Next(bucket, position, value)) {
    out.emplace_back(key->Std(), reinterpret_cast<intptr_t>(value));
  }
  // Once at the end, it stays there.
  EXPECT_EQ(d.Next(bucket, position, value), nullptr);
  return out;
}

// Turns a number into a pointer that is only stored and compared, never dereferenced.
void* V(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(KEPHashDico, InsertionOrderReplaceAndRemove) {
  KEPHashDico d;
  d.Insert("c", V(1));
  d.Insert("a", V(2));
  d.Insert("b", V(3));
  d.Insert("a", V(4));  // replaces in place
  EXPECT_EQ(d.Size(), 3);
  using List = std::vector<std::pair<std::string, intptr_t>>;
  // "a" keeps its second place with the new value 4, and the size stays 3, so Insert on an
  // existing key neither moves nor duplicates it.
  EXPECT_EQ(Enumerate(d), (List{{"c", 1}, {"a", 4}, {"b", 3}}));
  EXPECT_EQ(d.Locate("a"), V(4));
  EXPECT_EQ(d.Locate("A"), nullptr);
  EXPECT_TRUE(d.Contains("b"));

  d.Remove("c");
  // Removing an unknown key must leave the other entries and their order as they are.
  d.Remove("missing");
  EXPECT_FALSE(d.Contains("c"));
  EXPECT_EQ(d.Locate("c"), nullptr);
  EXPECT_EQ(Enumerate(d), (List{{"a", 4}, {"b", 3}}));

  d.Insert("c", V(5));  // back, now last
  EXPECT_EQ(Enumerate(d), (List{{"a", 4}, {"b", 3}, {"c", 5}}));

  d.RemoveAll();
  EXPECT_EQ(d.Size(), 0);
  EXPECT_TRUE(Enumerate(d).empty());
  EXPECT_EQ(d.Locate("a"), nullptr);
}

TEST(KEPHashDico, OrderSurvivesManyRemovalsAndRemovingDuringEnumeration) {
  KEPHashDico d;
  std::vector<std::pair<std::string, intptr_t>> expected;
  // Key "0" gets a null pointer as its value, so Locate could not tell it from a missing key;
  // enumeration still returns it.
  for (int i = 0; i < 200; ++i) d.Insert(KEPUnicodeString(std::to_string(i)), V(i));
  for (int i = 0; i < 200; ++i) {
    // Removes 160 of the 200 entries and keeps the 40 multiples of 5. With the 60 added next, 100
    // entries should remain in insertion order.
    if (i % 5 != 0) d.Remove(KEPUnicodeString(std::to_string(i)));
  }
  for (int i = 200; i < 260; ++i) d.Insert(KEPUnicodeString(std::to_string(i)), V(i));
  for (int i = 0; i < 200; i += 5) expected.emplace_back(std::to_string(i), i);
  for (int i = 200; i < 260; ++i) expected.emplace_back(std::to_string(i), i);
  EXPECT_EQ(Enumerate(d), expected);
  EXPECT_EQ(d.Size(), static_cast<int>(expected.size()));
  EXPECT_EQ(d.Locate("195"), V(195));

  // Removing the entry just given keeps the enumeration going over every other entry.
  int bucket = 0, position = 0, seen = 0;
  void* value = nullptr;
  while (const KEPUnicodeString* key = d.Next(bucket, position, value)) {
    // `key` points at a string owned by the dictionary, so the name is copied first; otherwise
    // Remove would be working with a reference into the entry it is deleting.
    const KEPUnicodeString copy = *key;
    d.Remove(copy);
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<int>(expected.size()));
  EXPECT_EQ(d.Size(), 0);
}

// ---------------------------------------------------------------------------------------------
// KEPMAVoidList
// ---------------------------------------------------------------------------------------------

class SlotList : public KEPMAVoidList {
 public:
  // Takes its slots from the given allocator, which must therefore outlive the list. The using
  // declarations below let the tests call the inherited members directly.
  SlotList(KEPMemAllocator& a, int bufferSize, int growth) : KEPMAVoidList(a, bufferSize, growth, nullptr) {}
  using KEPMAVoidList::GetSlots;
  using KEPMAVoidList::IncreaseSize;
  using KEPMAVoidList::SetBufferSize;
  using KEPMAVoidList::SetNbElements;
  bool Push(intptr_t v) {
    // Grows the count first, then writes into the new last slot. GetSlots must be called after
    // this, as growth can move the storage. On failure nothing is written.
    if (!IncreaseSize(1)) return false;
    GetSlots()[GetNbElements() - 1] = V(v);
    return true;
  }
};

TEST(KEPMAVoidList, StorageFromItsAllocatorGrowsByAtLeastTheHint) {
  KEPMemAllocator a;
  {
    SlotList list(a, 5, 8);
    EXPECT_EQ(list.GetBufferSize(), 5);
    EXPECT_EQ(list.GetNbElements(), 0);
    EXPECT_EQ(a.GetLiveBytes(), 5 * sizeof(void*));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(list.Push(i));
    EXPECT_EQ(a.GetAllocationCount(), 1u);
    ASSERT_TRUE(list.Push(5));
    // Five slots plus the growth hint of 8 gives at least 13; the list may take more.
    EXPECT_GE(list.GetBufferSize(), 13);
    EXPECT_EQ(a.GetLiveBlocks(), 1u);  // the old storage went back
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list.GetSlots()[i], V(i));

    // Goes from 6 elements to 9, which fits in the 13 slots, and the added slots must read as
    // null.
    ASSERT_TRUE(list.IncreaseSize(3));  // null slots at the end
    EXPECT_EQ(list.GetNbElements(), 9);
    for (int i = 6; i < 9; ++i) EXPECT_EQ(list.GetSlots()[i], nullptr);
    EXPECT_TRUE(list.IncreaseSize(0));
    EXPECT_FALSE(list.IncreaseSize(-1));
    EXPECT_EQ(list.GetNbElements(), 9);
  }
  // The inner scope has destroyed the list, which must have returned its storage.
  EXPECT_EQ(a.GetLiveBlocks(), 0u);
}

TEST(KEPMAVoidList, GrowthIsGeometric) {
  KEPMemAllocator a;
  SlotList list(a, 0, 8);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(list.Push(i));
  // Adding a fixed 8 slots each time would take about 12,500 allocations for 100,000 elements,
  // while doubling from 8 takes 15. The bound separates the two without fixing the exact factor.
  EXPECT_LT(a.GetAllocationCount(), 40u);
  EXPECT_EQ(list.GetSlots()[99999], V(99999));
  EXPECT_EQ(list.GetSlots()[12345], V(12345));
}

TEST(KEPMAVoidList, SetBufferSizeMakesRoomWithoutChangingTheCount) {
  KEPMemAllocator a;
  SlotList list(a, 2, 8);
  ASSERT_TRUE(list.Push(7));
  ASSERT_TRUE(list.SetBufferSize(100));
  EXPECT_EQ(list.GetBufferSize(), 100);
  EXPECT_EQ(list.GetNbElements(), 1);
  EXPECT_EQ(list.GetSlots()[0], V(7));
  const size_t allocations = a.GetAllocationCount();
  EXPECT_TRUE(list.SetBufferSize(10));  // room enough already: nothing changes
  EXPECT_EQ(list.GetBufferSize(), 100);
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(list.Push(i));
  // One element plus 99 pushes fills exactly the 100 reserved slots, so no further allocation may
  // happen.
  EXPECT_EQ(a.GetAllocationCount(), allocations);
  // Can only shorten the list: 100 elements become 3, and the later call with 50 does not bring
  // the dropped ones back.
  list.SetNbElements(3);
  EXPECT_EQ(list.GetNbElements(), 3);
  list.SetNbElements(50);  // above the count: ignored
  EXPECT_EQ(list.GetNbElements(), 3);
}

TEST(KEPMAVoidList, FailedGrowthLeavesTheListAsItWas) {
  KEPMemAllocator a;
  SlotList list(a, 2, 8);
  ASSERT_TRUE(list.Push(1));
  ASSERT_TRUE(list.Push(2));
  void** slots = list.GetSlots();
  // Both slots are in use, so the next push has to allocate, and that request fails. Count,
  // capacity, slot address and contents must all be as before.
  a.SetFailAt(1);
  EXPECT_FALSE(list.Push(3));
  EXPECT_EQ(list.GetNbElements(), 2);
  EXPECT_EQ(list.GetBufferSize(), 2);
  EXPECT_EQ(list.GetSlots(), slots);
  EXPECT_EQ(list.GetSlots()[1], V(2));
  a.SetLimit(8);
  // Ten pointers need more than the 8 bytes allowed, so the larger buffer is refused and the old
  // one stays in use.
  EXPECT_FALSE(list.SetBufferSize(10));
  // Two elements plus the largest int does not fit in an int, so this must be refused before any
  // size is computed from the sum.
  EXPECT_FALSE(list.IncreaseSize(0x7fffffff));  // the count itself would overflow
  EXPECT_EQ(list.GetBufferSize(), 2);
  EXPECT_EQ(a.GetLiveBlocks(), 1u);
  a.SetLimit(0);
  // With the limit lifted and the injected failure used up, the same push now works, so the
  // earlier failures left the list usable.
  EXPECT_TRUE(list.Push(3));
  EXPECT_EQ(list.GetSlots()[2], V(3));
}

TEST(KEPMAVoidList, ConstructorBufferFailureIsRecoveredByTheFirstGrowth) {
  KEPMemAllocator a;
  a.SetFailAt(1);
  SlotList list(a, 5, 8);
  // A constructor cannot return an error, so the failed allocation shows only as a capacity of 0.
  // The first push then allocates as it would for an empty list.
  EXPECT_EQ(list.GetBufferSize(), 0);
  EXPECT_TRUE(list.Push(4));
  EXPECT_EQ(list.GetSlots()[0], V(4));
}

}  // namespace
