// The kelvaro-server program itself, run as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network_signals.h"
#include "server/server.h"
#include "support/game_port.h"
#include "support/participant.h"

extern char** environ;

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program with its standard output on a pipe; killed and reaped on scope exit.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {KELVARO_SERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KELVARO_SERVER_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }

  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Reads what the program has written so far.
  const std::string& output() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return text_;
  }

  bool waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      pollfd p{out_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return output().find(text) != std::string::npos;
  }

  // The exit status, or -1 when it has not exited within the bound.
  int waitForExit(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        output();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string text_;
};

// Holds UDP port 25565 on every local address for as long as it lives.
class PortSquatter {
 public:
  PortSquatter() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(PORT);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortSquatter() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(GamePort, IsReportedTakenWhileHeldAndFreeOnceLetGo) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  {
    PortSquatter squatter;
    ASSERT_TRUE(squatter.bound());
    EXPECT_FALSE(gamePortFree(200ms));
  }
  EXPECT_TRUE(gamePortFree(0ms));
}

TEST(ServerProgram, SpinsUpAndAnswersAListRequest) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  ServerProcess server({});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForOutput("\n", 5s));
  EXPECT_EQ(server.output().substr(0, 19), "Spinning Server...\n");

  Participant p(PORT);
  p.listRooms();
  const auto pump = [] { net::NetworkingSockets()->RunCallbacks(); };
  ASSERT_TRUE(pumpUntil(pump, {&p}, [&] { return p.count(MSG_LOBBY_STATE) == 1; }));
  EXPECT_TRUE(p.lobbyStates()[0].available_rooms.empty());
  EXPECT_TRUE(server.waitForOutput("we got a new connection!\n", 5s));
  EXPECT_EQ(server.output(), "Spinning Server...\nwe got a new connection!\n");
}

class ServerProgramPortTaken : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerProgramPortTaken, WritesTheErrorLineAndExitsWithStatusOne) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  PortSquatter squatter;
  ASSERT_TRUE(squatter.bound());
  ServerProcess server(GetParam());
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.waitForExit(5s), 1);
  EXPECT_EQ(server.output(), "Spinning Server...\nERROR: Could not listen on port: 25565\n");
}

// Arguments make no difference.
INSTANTIATE_TEST_SUITE_P(ServerProgram, ServerProgramPortTaken,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-c", "--port", "1234"}));

}  // namespace
