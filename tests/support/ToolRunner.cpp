/*
 * Starts the built tool as a child process and collects its exit code and both output streams.
 * RunToolWhile does the work: it sends the streams to temporary files and reads them once the
 * child has ended, so a long output cannot block the child as a full, unread pipe would. RunTool
 * is the same without a callback, and Report parses the captured standard output into a Json.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport.h"

extern char** environ;

namespace kepmo_test {

std::string TempPath(const char* prefix, const char* suffix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  // The file mkstemp made stays until the program ends: it keeps the name taken, so that a test
  // process running beside this one cannot be given the same path (which does not exist yet).
  const int fd = mkstemp(&pattern[0]);
  if (fd >= 0) {
    close(fd);
    RemoveAtExit(pattern);
  }
  RemoveAtExit(pattern + suffix);
  return pattern + suffix;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

Json Report(const ToolRun& run) {
  Json report;
  std::string error;
  EXPECT_TRUE(JsonReader(run.out).Read(report, error)) << error << "\n" << run.out.substr(0, 2000);
  return report;
}

std::string Example(const char* name) { return std::string(KEPMO_EXAMPLES_DIR) + "/" + name; }

ToolRun RunTool(const std::vector<std::string>& args) { return RunToolWhile(args, nullptr); }

ToolRun RunToolWhile(const std::vector<std::string>& args, const std::function<void()>& meanwhile) {
  ToolRun run;
  const std::string outPath = TempPath("kepmo_tool", ".out"), errPath = TempPath("kepmo_tool", ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {KEPMO_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, KEPMO_TOOL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << KEPMO_TOOL_PATH;
  if (rc == 0) {
    // Nothing tells how far the tool has got by now, so the callback cannot count on any
    // particular progress.
    if (meanwhile) meanwhile();
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal is reported as a shell would: SIGKILL, 9, gives 137. exit stays -1
    // when the tool did not start.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  EXPECT_EQ(run.err.find("left behind"), std::string::npos) << run.err;
  return run;
}

}  // namespace kepmo_test
