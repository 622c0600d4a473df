#include "KEPFileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// As many links in a chain as the system itself follows when it opens a path.
constexpr int kMostLinksFollowed = 40;

}  // namespace

bool KEPFollowLinks(const char* path, std::string& target) {
  target = path;
  for (int followed = 0;; ++followed) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (followed == kMostLinksFollowed) {
      errno = ELOOP;
      return false;
    }
    // Some links report no size (those of /proc): the text is read until it fits.
    std::string text(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    ssize_t n;
    while ((n = readlink(target.c_str(), &text[0], text.size())) >= static_cast<ssize_t>(text.size()))
      text.resize(text.size() * 2);
    if (n <= 0) {
      if (n == 0) errno = ENOENT;
      return false;
    }
    text.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    std::string next = text[0] == '/' || slash == std::string::npos ? text : target.substr(0, slash + 1) + text;
    // A link whose text names nothing while the system still opens it (a descriptor's entry
    // in /proc: "pipe:[...]", a deleted file) is only reached through the link itself.
    struct stat through;
    if (lstat(next.c_str(), &st) != 0 && stat(target.c_str(), &through) == 0) return true;
    target = std::move(next);
  }
}
