// A player who starts the client while no server runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/game_port.h"

namespace {

using namespace std::chrono_literals;

#ifdef KELVARO_CLIENT_PATH

TEST(NoServer, JoiningClientReportsTheLostConnectionAndExitsWithOneWithinTheConnectTimeOut) {
  // Nothing listens on the default address: no server of ours holds the port.
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  const std::string dir = makeTempDir("kelvaro-no-server");
  ChildProcess::Options options;
  options.env = {{"SDL_VIDEODRIVER", "offscreen"}};
  options.cwd = dir;  // no server_config.txt: the built-in 127.0.0.1:25565
  options.stdout_path = dir + "/stdout.txt";
  options.output_path = dir + "/stderr.txt";

  const auto started = std::chrono::steady_clock::now();
  ChildProcess client({KELVARO_CLIENT_PATH, "-j", "0"}, options);
  // The network layer gives up connecting after 10 s.
  const auto status = client.waitFor(14s);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(status.has_value()) << "the client still runs after 14 s"
                                  << (gamePortFree(0ms) ? "" : "; a server started on the port meanwhile");
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(readFile(dir + "/stdout.txt"), "We lost connection the server\n") << readFile(dir + "/stderr.txt");
  EXPECT_LT(elapsed, 13s) << "it waited well past the connect time-out";
}

#endif

}  // namespace
