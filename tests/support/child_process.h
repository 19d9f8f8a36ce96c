// Programs started by tests: the real server, client processes, Xvfb. A child
// that is still running when its ChildProcess goes away is killed and reaped,
// so a failing test never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pump.h"  // waitUntil, for what a child does

class ChildProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the parent's
    std::string cwd;                                        // empty: the parent's
    std::string output_path;                                // stdout and stderr go here; empty: /dev/null
    std::string stdout_path;                                // if set, stdout alone goes here (stderr to output_path)
  };

  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (or 128 + signal) once the child has ended within `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A number in /proc/<pid>/status, such as "VmRSS" (KiB) or "Threads"; -1 when it cannot be read.
long procStatus(pid_t pid, const std::string& field);

// The processor time a process has used so far, user and system, in seconds
// (to the kernel's clock tick); -1 when it cannot be read.
double procCpuSeconds(pid_t pid);

// Reads a whole file; empty when it cannot be opened.
std::string readFile(const std::string& path);

// A fresh empty directory under the system's temporary folder.
std::string makeTempDir(const std::string& prefix);
