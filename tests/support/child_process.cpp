/*
 * Starts test programs as child processes and tracks them until they end. The constructor forks,
 * places the child in its own process group, redirects its standard streams to files or /dev/null
 * and execs the program. running(), waitFor() and stop() all collect the child through waitpid and
 * store its decoded status in status_, so a child is reaped once and later calls return the stored
 * value. The free functions read numbers from /proc, read whole files and create temporary
 * directories.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {
// A normal exit gives its code; death by a signal gives 128 plus the signal, so SIGKILL (9) yields
// 137; any other status gives -1.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child leads a new group whose id equals its pid, which lets stop() signal its
    // descendants through kill(-pid_).
    setpgid(0, 0);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Exit code 126 marks a failed chdir, apart from 127 for a failed exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    const char* out_path = options.output_path.empty() ? "/dev/null" : options.output_path.c_str();
    const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr, and stdout too unless stdout_path is set, share one descriptor, so both streams
    // interleave in a single file.
    dup2(out, 2);
    if (!options.stdout_path.empty()) {
      const int so = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(so, 1);
    } else {
      dup2(out, 1);
    }
    // execvp searches PATH and returns only on failure; _exit then ends the child without flushing
    // stdio buffers copied from the parent.
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(500));
}

// The source's pid becomes -1, so its destructor leaves the child alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(500));
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  // With WNOHANG, 0 means still running and the pid means it ended and is now reaped; -1 reads as
  // not running but leaves status_ empty.
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return r == 0;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // status_ stays empty when the child outlives the timeout.
  waitUntil([&] { return !running(); }, timeout, std::chrono::milliseconds(10));
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    kill(pid_, SIGTERM);
    // After the grace period the whole group is killed, and a blocking waitpid then reaps the
    // child.
    if (!waitFor(grace)) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int raw = 0;
      if (waitpid(pid_, &raw, 0) == pid_) status_ = decodeStatus(raw);
    }
  }
  return status_.value_or(-1);
}

long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching "field:" keeps "Vm" from matching "VmRSS"; for "VmRSS:   1234 kB", strtol skips the
    // spaces and stops at " kB", giving 1234.
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double procCpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command's name, in parentheses, may hold spaces: the fields after it
  // start from the third, state; utime and stime are the 14th and 15th.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  // Eleven reads consume fields 3 to 13, so the next read is utime.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // Ticks are divided by ticks per second, so 250 ticks at 100 Hz give 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp replaces the six X characters in place and creates the directory.
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}
