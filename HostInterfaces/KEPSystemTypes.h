// Host system types: strings, string lists, string-keyed dictionaries, growable arrays, the
// pointer-list base and the counting memory allocator.
//
// These are the host's basic types as the COLLADA module uses them. Host lists
// (KEPListValKEPUnicodeString, KEPRawColl*) are indexed from 1; everything else from 0.
#ifndef KEP_SYSTEM_TYPES_H
#define KEP_SYSTEM_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#define KEP_HOST_API __declspec(dllexport)
#else
#define KEP_HOST_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------------------------
// KEPMemWatcher: told of every request to an allocator that it watches, before the allocator
// makes the block, and free to refuse it. Whoever bounds what a piece of work takes (an
// import's memory limit) watches the allocator for as long as the work runs.
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPMemWatcher {
 public:
  // True to let the allocator make a block of `bytes`; false refuses the request (Allocate
  // gives null). `liveBytes` is what the allocator has handed out and not had back so far.
  virtual bool Admit(size_t bytes, size_t liveBytes) = 0;

 protected:
  KEPMemWatcher() = default;
  virtual ~KEPMemWatcher() = default;
  KEPMemWatcher(const KEPMemWatcher&) = default;
  KEPMemWatcher& operator=(const KEPMemWatcher&) = default;
};

// ---------------------------------------------------------------------------------------------
// KEPMemAllocator: the storage of the module comes from here.
//
// The host allocator counts what it hands out so that a test can show that every scratch
// array was given back: live blocks, live bytes, the peak of live bytes and the number of
// allocations made. Every block is aligned for any scalar type (16 bytes).
//
// Allocate returns null when the request cannot be met: a size the allocator refuses (larger
// than the limit set with SetLimit, or above 2^40 bytes whatever the limit), an injected failure
// (SetFailAt), a refusal of its watcher (SetWatcher), or real exhaustion. A refused request is
// not counted as an allocation. A request of 0 bytes gets a distinct block. Free accepts null and
// does nothing for it. Blocks still live when the allocator is destroyed are given back then. It
// takes no lock: an allocator is used by one thread at a time (imports on several threads each
// have their own).
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPMemAllocator {
 public:
  KEPMemAllocator();
  virtual ~KEPMemAllocator();
  KEPMemAllocator(const KEPMemAllocator&) = delete;
  KEPMemAllocator& operator=(const KEPMemAllocator&) = delete;

  virtual void* Allocate(size_t bytes);
  virtual void Free(void* p);

  size_t GetLiveBlocks() const { return m_liveBlocks; }
  size_t GetLiveBytes() const { return m_liveBytes; }
  size_t GetPeakBytes() const { return m_peakBytes; }
  size_t GetAllocationCount() const { return m_allocations; }
  // Frees of pointers this allocator never gave out (or gave back already). Such a pointer is
  // not touched: the count is the only effect.
  size_t GetBadFrees() const { return m_badFrees; }

  // Fail the n-th allocation from now on (1 = the next one), once; 0 turns injection off.
  void SetFailAt(size_t n) { m_failAt = n == 0 ? 0 : m_allocations + n; }
  // Refuse any single request above this many bytes; 0 means no limit.
  void SetLimit(size_t bytes) { m_limit = bytes; }
  // The watcher asked about every request that the allocator would otherwise meet (null: none).
  // Gives back the one it replaces, so that a watcher can be put back when its work is done.
  KEPMemWatcher* SetWatcher(KEPMemWatcher* watcher) {
    KEPMemWatcher* previous = m_watcher;
    m_watcher = watcher;
    return previous;
  }
  KEPMemWatcher* GetWatcher() const { return m_watcher; }

 private:
  size_t m_liveBlocks = 0;
  size_t m_liveBytes = 0;
  size_t m_peakBytes = 0;
  size_t m_allocations = 0;
  size_t m_badFrees = 0;
  size_t m_failAt = 0;
  size_t m_limit = 0;
  KEPMemWatcher* m_watcher = nullptr;
  std::unordered_map<void*, size_t> m_blocks;
};

// ---------------------------------------------------------------------------------------------
// KEPUnicodeString: an immutable-by-convention text, held as UTF-8. Comparison is exact and
// case-sensitive (byte for byte).
// ---------------------------------------------------------------------------------------------
typedef char KEPUnicodeChar;

class KEP_HOST_API KEPUnicodeString {
 public:
  KEPUnicodeString() = default;
  KEPUnicodeString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit by design
  KEPUnicodeString(const char* text, size_t length) : m_text(text, length) {}
  explicit KEPUnicodeString(std::string text) : m_text(std::move(text)) {}

  KEPUnicodeString operator+(const KEPUnicodeString& other) const {
    return KEPUnicodeString(m_text + other.m_text);
  }
  KEPUnicodeString& operator+=(const KEPUnicodeString& other) {
    m_text += other.m_text;
    return *this;
  }
  KEPUnicodeString& operator+=(const char* text) {
    m_text += text;
    return *this;
  }
  bool operator==(const KEPUnicodeString& other) const { return m_text == other.m_text; }
  bool operator!=(const KEPUnicodeString& other) const { return m_text != other.m_text; }
  bool operator==(const char* other) const { return m_text == (other ? other : ""); }
  bool operator!=(const char* other) const { return !(*this == other); }

  // <0, 0 or >0, as strcmp.
  int Compare(const KEPUnicodeString& other) const { return m_text.compare(other.m_text); }
  // The text, NUL-terminated; valid while the string lives and is not changed.
  const char* ConvertToChar() const { return m_text.c_str(); }
  int GetLengthInChar() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  // The characters from `start` on, at most `length` of them. Out-of-range parts are cut.
  KEPUnicodeString SubString(int start, int length) const;
  // Position of the first occurrence of `sub` at or after `from`, or -1.
  int SearchSubString(const KEPUnicodeString& sub, int from = 0) const;
  // Removes XML white space (space, tab, CR, LF): mode 1 leading, 2 trailing, 3 both.
  void Strip(int mode = 3);
  // Replaces the content with `value` formatted through the printf format (one int conversion).
  void BuildFromNum(const char* format, int value);
  // Appends raw characters.
  void Append(const char* text, size_t length) { m_text.append(text, length); }
  void Reserve(size_t n) { m_text.reserve(n); }
  void Clear() { m_text.clear(); }

  const std::string& Std() const { return m_text; }
  std::string& Std() { return m_text; }

 private:
  std::string m_text;
};

struct KEPUnicodeStringHash {
  size_t operator()(const KEPUnicodeString& s) const { return std::hash<std::string>()(s.Std()); }
};

// ---------------------------------------------------------------------------------------------
// KEPListValKEPUnicodeString: a list of strings, indexed from 1.
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPListValKEPUnicodeString {
 public:
  KEPListValKEPUnicodeString() = default;
  void Append(const KEPUnicodeString& s) { m_items.push_back(s); }
  int Size() const { return static_cast<int>(m_items.size()); }
  // 1-based; i must lie in 1 .. Size().
  KEPUnicodeString& operator[](int i) { return m_items[static_cast<size_t>(i - 1)]; }
  const KEPUnicodeString& operator[](int i) const { return m_items[static_cast<size_t>(i - 1)]; }
  // 1-based position of the first string equal to s at a position >= from, or 0.
  int Locate(const KEPUnicodeString& s, int from = 1) const;
  void RemoveAll() { m_items.clear(); }
  void Reserve(size_t n) { m_items.reserve(n); }

 private:
  std::vector<KEPUnicodeString> m_items;
};

// ---------------------------------------------------------------------------------------------
// KEPHashDico: string keys, pointer-sized values.
//
// Insert of a key that is present replaces its value (the last one wins). Locate gives null for
// a missing key. Next enumerates the entries in insertion order: start with both cursors at 0;
// each call gives the next entry's key (and its value through `value`), and null after the last.
// Removing entries (the one just given among them) during an enumeration is safe; inserting
// during one may make it skip or repeat entries.
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPHashDico {
 public:
  explicit KEPHashDico(int capacity = 10);
  void Insert(const KEPUnicodeString& key, void* value);
  void* Locate(const KEPUnicodeString& key) const;
  bool Contains(const KEPUnicodeString& key) const;
  // Removes the key if present; the order of the other entries is kept.
  void Remove(const KEPUnicodeString& key);
  const KEPUnicodeString* Next(int& bucket, int& position, void*& value) const;
  void RemoveAll();
  int Size() const { return static_cast<int>(m_index.size()); }

 private:
  struct Entry {
    KEPUnicodeString key;
    void* value;
    bool live;
  };
  std::vector<Entry> m_entries;
  std::unordered_map<KEPUnicodeString, size_t, KEPUnicodeStringHash> m_index;
};

// ---------------------------------------------------------------------------------------------
// KEPRawColl<T>: growable arrays indexed from 1 (KEPRawCollint, KEPRawColldouble, KEPRawCollPV).
// ---------------------------------------------------------------------------------------------
template <class T>
class KEPRawColl {
 public:
  explicit KEPRawColl(int sizeHint = 0) {
    if (sizeHint > 0) m_items.reserve(static_cast<size_t>(sizeHint));
  }
  // 1-based; i must lie in 1 .. Size().
  T& operator[](int i) { return m_items[static_cast<size_t>(i - 1)]; }
  const T& operator[](int i) const { return m_items[static_cast<size_t>(i - 1)]; }
  int Size() const { return static_cast<int>(m_items.size()); }
  void Append(const T& v) { m_items.push_back(v); }
  void Resize(int n) { m_items.resize(static_cast<size_t>(n)); }
  void Reserve(int n) { m_items.reserve(static_cast<size_t>(n)); }
  void RemoveAll() { m_items.clear(); }
  T* Data() { return m_items.data(); }
  const T* Data() const { return m_items.data(); }

 private:
  std::vector<T> m_items;
};

typedef KEPRawColl<int> KEPRawCollint;
typedef KEPRawColl<double> KEPRawColldouble;
typedef KEPRawColl<void*> KEPRawCollPV;
typedef KEPRawCollint KEPListOfInt;

// ---------------------------------------------------------------------------------------------
// KEPMAVoidList: a contiguous array of pointer slots in storage from a KEPMemAllocator.
//
// The base of the typed pointer lists. It owns none of its elements. IncreaseSize(n) adds n
// null slots at the end (growing the storage as needed); SetBufferSize(n) makes room for n
// elements without changing the count. A failed growth leaves the list as it was and is
// reported by the result (false).
// ---------------------------------------------------------------------------------------------
class KEP_HOST_API KEPMAVoidList {
 public:
  int GetNbElements() const { return m_count; }
  int GetBufferSize() const { return m_capacity; }
  KEPMemAllocator& GetAllocator() const { return *m_allocator; }

 protected:
  // `growth` is how many slots the storage grows by at least (the host's policy hint).
  KEPMAVoidList(KEPMemAllocator& allocator, int bufferSize, int growth, void* reserved);
  ~KEPMAVoidList();
  KEPMAVoidList(const KEPMAVoidList&) = delete;
  KEPMAVoidList& operator=(const KEPMAVoidList&) = delete;

  bool IncreaseSize(int n);
  bool SetBufferSize(int n);
  // Sets the element count to n, which must not exceed the current count.
  void SetNbElements(int n) {
    if (n >= 0 && n <= m_count) m_count = n;
  }
  void** GetSlots() const { return m_slots; }

 private:
  KEPMemAllocator* m_allocator;
  void** m_slots = nullptr;
  int m_count = 0;
  int m_capacity = 0;
  int m_growth;
};

#endif
