// Symbolic-link layouts for the tests of writing to a path that is a link: each is built in a
// fresh directory, and gives the path a writer is handed, the file that must receive what is
// written, and a check that every link is still the link it was and nothing else was left.
// Header-only: the writer's tests use it in-process, the tool's tests around the tool.
#ifndef KEPMO_LINK_LAYOUTS_H
#define KEPMO_LINK_LAYOUTS_H

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kepmo_test {

struct LinkLayout {
  const char* name;
  std::vector<std::string> directories;  // made first, in order (relative to the layout's root)
  // Links (path, link text), made in order; "@" at the start of a text stands for the root.
  std::vector<std::pair<std::string, std::string>> links;
  std::string given;   // what the writer is handed
  std::string target;  // the file that must end up holding what was written
  bool targetExists;   // made beforehand with old content, or to be created
};

// Writing through each of these must leave every link in place and replace (or create) the
// target alone.
inline const std::vector<LinkLayout>& LinkLayouts() {
  static const std::vector<LinkLayout> layouts = {
      {"a link to a file beside it", {"d"}, {{"d/out", "real"}}, "d/out", "d/real", true},
      {"a chain of two links", {"d"}, {{"d/out", "middle"}, {"d/middle", "real"}}, "d/out", "d/real", true},
      {"a relative link into another directory", {"a", "b"}, {{"a/out", "../b/real"}}, "a/out", "b/real", true},
      {"an absolute link", {"a", "b"}, {{"a/out", "@/b/real"}}, "a/out", "b/real", true},
      // The link's ".." is the linked directory's parent (a), not the parent of the name it
      // was reached by (the root): the text is not shortened by hand.
      {"a link reached through a linked directory, pointing upwards", {"a", "a/sub"},
       {{"a/sub/out", "../real"}, {"via", "a/sub"}}, "via/out", "a/real", true},
      {"a link to a link in another directory", {"a", "b"},
       {{"a/out", "../b/next"}, {"b/next", "real"}}, "a/out", "b/real", true},
      {"a dangling link", {"d"}, {{"d/out", "new"}}, "d/out", "d/new", false},
      {"a dangling link into another directory", {"a", "b"}, {{"a/out", "../b/new"}}, "a/out", "b/new", false},
  };
  return layouts;
}

// One layout, built in a fresh directory under /tmp and removed with everything in it.
class LinkScene {
 public:
  LinkScene(const LinkLayout& layout, const std::string& oldContent, mode_t targetMode) : m_layout(layout) {
    char name[] = "/tmp/kepmo_linksXXXXXX";
    const char* made = mkdtemp(name);
    m_root = made ? made : "";
    for (const std::string& d : layout.directories) m_ok = m_ok && mkdir(Path(d).c_str(), 0755) == 0;
    for (const auto& link : layout.links) m_ok = m_ok && symlink(LinkText(link.second).c_str(), Path(link.first).c_str()) == 0;
    if (layout.targetExists) {
      FILE* f = std::fopen(Target().c_str(), "wb");
      m_ok = m_ok && f && std::fwrite(oldContent.data(), 1, oldContent.size(), f) == oldContent.size();
      if (f) m_ok = std::fclose(f) == 0 && m_ok;
      m_ok = m_ok && chmod(Target().c_str(), targetMode) == 0;
    }
  }
  ~LinkScene() {
    if (!m_root.empty())
      nftw(m_root.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  LinkScene(const LinkScene&) = delete;
  LinkScene& operator=(const LinkScene&) = delete;

  bool Built() const { return m_ok && !m_root.empty(); }
  std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
  std::string Given() const { return Path(m_layout.given); }
  std::string Target() const { return Path(m_layout.target); }

  // What is wrong with the tree after a write: a link that is no longer the same link, a
  // missing target, or anything besides the layout's own entries (a temporary file).
  std::vector<std::string> Problems(bool targetMustExist = true) const {
    std::vector<std::string> problems;
    std::set<std::string> expected(m_layout.directories.begin(), m_layout.directories.end());
    for (const auto& link : m_layout.links) {
      expected.insert(link.first);
      struct stat st;
      if (lstat(Path(link.first).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        problems.push_back(link.first + " is no longer a link");
        continue;
      }
      char text[4096];
      const ssize_t n = readlink(Path(link.first).c_str(), text, sizeof text);
      if (n < 0 || std::string(text, static_cast<size_t>(n)) != LinkText(link.second))
        problems.push_back(link.first + " points elsewhere");
    }
    if (targetMustExist || m_layout.targetExists) {
      expected.insert(m_layout.target);
      struct stat st;
      if (lstat(Target().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) problems.push_back(m_layout.target + " is not a file");
    }
    std::vector<std::string> found;
    List("", found);
    for (const std::string& f : found)
      if (!expected.count(f)) problems.push_back("left behind: " + f);
    return problems;
  }

 private:
  std::string LinkText(const std::string& text) const {
    return !text.empty() && text[0] == '@' ? m_root + text.substr(1) : text;
  }
  // Every entry under the root, relative to it, without following links.
  void List(const std::string& relative, std::vector<std::string>& out) const {
    DIR* d = opendir((relative.empty() ? m_root : Path(relative)).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string entry = relative.empty() ? name : relative + "/" + name;
      out.push_back(entry);
      struct stat st;
      if (lstat(Path(entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) List(entry, out);
    }
    closedir(d);
  }

  const LinkLayout& m_layout;
  std::string m_root;
  bool m_ok = true;
};

}  // namespace kepmo_test

#endif
