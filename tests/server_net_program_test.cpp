// The kelvaro-server program itself, run as a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network_signals.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/participant.h"

namespace {
using namespace std::chrono_literals;

// The program with `args`: its standard output goes to dir/stdout.txt (see
// outputIn), its errors to dir/stderr.txt.
ChildProcess startServer(const std::vector<std::string>& args, const std::string& dir) {
  // The program path comes first as argv[0], followed by the test's arguments.
  std::vector<std::string> argv{KELVARO_SERVER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.stdout_path = dir + "/stdout.txt";
  // The option named output_path receives the standard error file.
  options.output_path = dir + "/stderr.txt";
  return ChildProcess(argv, options);
}

// What the server writing into `dir` has written so far.
std::string outputIn(const std::string& dir) { return readFile(dir + "/stdout.txt"); }

// This polls the output file every 10 ms and returns false if the text has not appeared within the
// bound.
bool waitForOutput(const std::string& dir, const std::string& text, std::chrono::milliseconds bound) {
  return waitUntil([&] { return outputIn(dir).find(text) != std::string::npos; }, bound, 10ms);
}

// Holds UDP port 25565 on every local address for as long as it lives.
class PortSquatter {
 public:
  PortSquatter() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(PORT);
    // bind fails if the port is already held, leaving bound_ false; the descriptor is still closed
    // by the destructor.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortSquatter() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The port must be free at the start, so that the later "taken" result can only come from the
// squatter.
TEST(GamePort, IsReportedTakenWhileHeldAndFreeOnceLetGo) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  {
    PortSquatter squatter;
    ASSERT_TRUE(squatter.bound());
    EXPECT_FALSE(gamePortFree(200ms));
  }
  // The check uses no wait at all: closing the socket frees the port at once.
  EXPECT_TRUE(gamePortFree(0ms));
}

TEST(ServerProgram, SpinsUpAndAnswersAListRequest) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  const std::string dir = makeTempDir("kelvaro-server-program");
  ChildProcess server = startServer({}, dir);
  // The first newline marks the first complete line of output.
  ASSERT_TRUE(waitForOutput(dir, "\n", 5s));
  // 19 is the length of "Spinning Server...\n", the banner written before anything else.
  EXPECT_EQ(outputIn(dir).substr(0, 19), "Spinning Server...\n");

  Participant p(PORT);
  p.listRooms();
  // The server runs in another process, so a pass here only runs this process's library callbacks.
  const auto pump = [] { net::NetworkingSockets()->RunCallbacks(); };
  ASSERT_TRUE(pumpUntil(pump, {&p}, [&] { return p.count(MSG_LOBBY_STATE) == 1; }));
  EXPECT_TRUE(p.lobbyStates()[0].available_rooms.empty());
  EXPECT_TRUE(waitForOutput(dir, "we got a new connection!\n", 5s));
  // The whole output must be exactly these two lines, with nothing else written.
  EXPECT_EQ(outputIn(dir), "Spinning Server...\nwe got a new connection!\n");
}

class ServerProgramPortTaken : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerProgramPortTaken, WritesTheErrorLineAndExitsWithStatusOne) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  PortSquatter squatter;
  ASSERT_TRUE(squatter.bound());
  const std::string dir = makeTempDir("kelvaro-server-program");
  ChildProcess server = startServer(GetParam(), dir);
  // The squatter holds the port, so listening fails and the program exits with status 1 within
  // five seconds.
  EXPECT_EQ(server.waitFor(5s), std::optional<int>(1));
  EXPECT_EQ(outputIn(dir), "Spinning Server...\nERROR: Could not listen on port: 25565\n");
}

// Arguments make no difference.
INSTANTIATE_TEST_SUITE_P(ServerProgram, ServerProgramPortTaken,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-c", "--port", "1234"}));

}  // namespace
