// Runs an independent tool for a test (efivar, efibootmgr, sfdisk, objdump, osslsigncode, lspci,
// UEFIExtract ...) through the shell and hands back what it printed on standard output, byte for
// byte, with its exit status. The command decides what happens to standard error.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace host::testing {

struct ToolRun {
  int exitCode = -1;  // the tool's exit status; -1 when it could not be started or was killed
  std::string output;
};

inline ToolRun RunTool(const std::string &command) {
  ToolRun run;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Only the output, for checks that look for text.
inline std::string Shell(const std::string &command) { return RunTool(command).output; }

}  // namespace host::testing
