// Running the built kepmo-collada as a separate process, for the tool's own tests.
#ifndef KEPMO_TOOL_RUNNER_H
#define KEPMO_TOOL_RUNNER_H

#include <functional>
#include <string>
#include <vector>

#include "JsonReader.h"

namespace kepmo_test {

struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the tool with ARGS, standard input from /dev/null and both output streams captured.
// Every run also checks that the tool found nothing left behind when it tore its host down.
ToolRun RunTool(const std::vector<std::string>& args);

// The same, calling `meanwhile` once the tool has started and before waiting for it (to change
// its input while it runs).
ToolRun RunToolWhile(const std::vector<std::string>& args, const std::function<void()>& meanwhile);

// The JSON report a run printed (inspect --json, diff --json). Output that is not valid JSON
// fails the test, with the reader's reason and the start of the output.
Json Report(const ToolRun& run);

// A fresh path in /tmp ending in suffix (the file does not exist).
std::string TempPath(const char* prefix, const char* suffix);

bool FileExists(const std::string& path);

// examples/<name>
std::string Example(const char* name);

}  // namespace kepmo_test

#endif
