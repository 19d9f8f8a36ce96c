// The client program's ends: a lost connection, a connection that never comes
// up, and a server address the network layer refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/stand_in_server.h"

namespace {

using namespace std::chrono_literals;

struct ClientProcess {
  explicit ClientProcess(const std::string& config) : dir(makeTempDir("kelvaro-program")) {
    std::ofstream(dir + "/server_config.txt") << config;
    ChildProcess::Options options;
    options.env = {{"SDL_VIDEODRIVER", "offscreen"}};
    options.cwd = dir;
    options.output_path = dir + "/stderr.txt";
    options.stdout_path = dir + "/stdout.txt";
    process = ChildProcess({KELVARO_CLIENT_PATH}, options);
  }
  std::string out() const { return readFile(dir + "/stdout.txt"); }

  std::string dir;
  ChildProcess process;
};

TEST(ClientProgram, LostConnectionPrintsTheLineAndExitsWithOne) {
  StandInServer peer;
  ASSERT_TRUE(peer.listening());
  ClientProcess client(peer.address() + "\n");
  ASSERT_TRUE(pumpUntil([&] { peer.pump(); }, [&] { return !peer.connected.empty() && !peer.received.empty(); }, 10s));

  peer.close(peer.connected.front());
  const auto status = client.process.waitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(client.out(), "We lost connection the server\n");
}

TEST(ClientProgram, ConnectionThatNeverComesUpEndsTheSameWay) {
  // A port that was just bound and released: nothing answers there.
  uint16_t silent_port;
  {
    StandInServer gone;
    silent_port = gone.port();
  }
  ClientProcess client("127.0.0.1:" + std::to_string(silent_port));
  // The network layer gives up connecting after its connect time-out.
  const auto status = client.process.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(client.out(), "We lost connection the server\n");
}

TEST(ClientProgram, RefusedAddressLeavesTheClientRunningUnconnected) {
  const struct {
    const char* name;
    const char* config;
  } cases[] = {
      // Not an IPv4 address: the network layer refuses to create the connection.
      {"IPv6 address", "[::1]:25565"},
      // An empty file is still the address: an empty text, not the built-in default.
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess client(c.config);
    // Each frame's receive on the missing connection fails and says so.
    const std::string frame_warning = "WARNING: we failed to get a message from the poll group\n";
    ASSERT_TRUE(waitUntil([&] { return client.out().find(frame_warning) != std::string::npos; }, 10s));
    const std::string out = client.out();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Server connection parameters were invalid!\n");
    EXPECT_TRUE(client.process.running());
    EXPECT_EQ(client.process.stop(5s), 0);
  }
}

}  // namespace
