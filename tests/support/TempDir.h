// A fresh directory under /tmp for one test's files, removed with the files it holds (not
// subdirectories).
#ifndef KEPMO_TEMP_DIR_H
#define KEPMO_TEMP_DIR_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kepmo_test {

class TempDir {
 public:
  // `prefix`: the start of the directory's name under /tmp, as "kepmo_writer".
  explicit TempDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "XXXXXX";
    const char* made = mkdtemp(&name[0]);
    m_path = made ? made : "";
  }
  ~TempDir() {
    for (const auto& f : Entries()) std::remove((m_path + "/" + f).c_str());
    rmdir(m_path.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return m_path + "/" + name; }
  // The names in the directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(m_path.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string m_path;
};

}  // namespace kepmo_test

#endif
