// The client's command line, run as the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kJoinAndMake =
    "ERROR: you can't join and create a room at the same time. Please only pick -j or -c\n";

struct RejectedCase {
  std::vector<std::string> args;
  std::string error_line;
};

const RejectedCase kRejected[] = {
    {{"-j"}, "error: specify room number to join\n"},
    {{"-d", "-j"}, "error: specify room number to join\n"},
    {{"-c", "-j", "2"}, kJoinAndMake},
    {{"-j", "2", "-c"}, kJoinAndMake},
    {{"-x"}, "unknown argument: -x\n"},
    {{"-dd"}, "unknown argument: -dd\n"},
    {{"--Debug"}, "unknown argument: --Debug\n"},
    {{"-C"}, "unknown argument: -C\n"},
    {{"room"}, "unknown argument: room\n"},
    // The first bad argument ends the reading; later ones are not looked at.
    {{"-x", "-y"}, "unknown argument: -x\n"},
    {{"-x", "-j"}, "unknown argument: -x\n"},
};

TEST(ClientCommandLine, RejectsBadArgumentsOnStandardErrorWithStatusOne) {
  for (const auto& c : kRejected) {
    std::vector<std::string> argv{KELVARO_CLIENT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);

    // A client that got past its command line would run on and miss the bound.
    ChildProcess client(argv, "", {{"SDL_VIDEODRIVER", "dummy"}});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.waitForExit(10s));
    EXPECT_EQ(client.exitStatus(), 1);
    EXPECT_EQ(client.err(), c.error_line);
    EXPECT_EQ(client.out(), "");
  }
}

}  // namespace
