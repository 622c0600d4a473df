// A regular file read whole as it was at one moment, for the XML layer to parse in place.
//
// Another process may truncate or rewrite a file while it is being imported. A file mapping
// would then fault (SIGBUS past a new end) or show new bytes among old ones, so the file is read
// into memory of the process's own instead, and its identity (device, inode, size, modification
// and change times) is compared before and after: a read during which it changed fails. A file
// changed so recently that a further change could keep its times is read twice, and the two
// reads must agree.
//
// The memory of a large snapshot can be given back piecewise. Parsing in place rewrites a text
// only from its first character reference or CR on (and puts a NUL after it), so the whole
// pages of a text before that still hold the file's bytes: ReleaseText gives those back, and
// Resident brings them back from the file, checked against a hash of each page as it was given
// back and against the file's identity. The pages are inaccessible in between, so that a read
// of them that does not go through Resident faults rather than seeing zeros. One snapshot is
// used by one thread at a time.
#ifndef KEP_FILE_SNAPSHOT_H
#define KEP_FILE_SNAPSHOT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kep_host {

class FileSnapshot {
 public:
  FileSnapshot() = default;
  ~FileSnapshot();
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;

  // Opens the regular file at `path`. False, with the reason in `error`, when it cannot be
  // opened or is no longer a regular file with content.
  bool Open(const char* path, std::string& error);
  size_t Size() const { return m_size; }

  // Storage of the snapshot's own for Read: Size() bytes, zeroed past them to the end of the
  // page, whose pages ReleaseText may give back. Null when it cannot be had. Lives as long as
  // the snapshot.
  char* MapBuffer();

  // Reads the whole file into `buffer` (Size() bytes; MapBuffer's storage is read side by side,
  // noting where its texts may be rewritten). False, with the reason in `error`, when it cannot
  // be read or changed while it was read (its reason then says so).
  bool Read(char* buffer, std::string& error);

  // Bytes [offset, offset + n) of the file as Read saw them, read again. False when the file
  // has changed since (or cannot be read).
  bool ReadAgain(size_t offset, size_t n, char* out) const;

  // Gives back the whole pages of MapBuffer's storage within [text, text + length), the data of
  // a text node parsed in place, that parsing left as the file has them. Nothing is given back
  // once the file has changed.
  void ReleaseText(const char* text, size_t length);
  // True when the text starting at `text` is in memory: never given back, or brought back with
  // the very bytes it held. False when it cannot be (the file changed or cannot be read); its
  // pages then stay inaccessible.
  bool Resident(const char* text);

 private:
  // The pages of a released text: a run of pages of the storage and the hash of each page.
  struct Released {
    size_t first = 0;
    size_t count = 0;
    std::vector<uint64_t> hashes;
    bool lost = false;  // bringing it back failed: the text is gone for good
  };

  bool Unchanged() const;
  bool PreadAll(char* out, size_t n, size_t offset) const;
  bool Restore(const Released& text);
  void Discard(const Released& text);

  int m_fd = -1;
  struct stat m_identity {};
  size_t m_size = 0;
  char* m_buffer = nullptr;
  size_t m_bufferBytes = 0;
  size_t m_page = 0;
  // Per page of MapBuffer's storage: one past the offset in the page of its last '&' or CR as
  // the file has it, 0 where it has none.
  std::vector<uint32_t> m_lastSpecial;
  std::unordered_map<const char*, Released> m_released;
};

}  // namespace kep_host

#endif
