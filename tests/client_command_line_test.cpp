// The client's command line, run as the real program.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <fstream>
#include <optional>

#include "network_signals.h"
#include "support/child_process.h"
#include "support/stand_in_server.h"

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

// The client program with `args`, headless, started in `dir`; its standard
// output goes to dir/stdout.txt and its errors to dir/stderr.txt.
ChildProcess startClient(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{KELVARO_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.env = {{"SDL_VIDEODRIVER", "offscreen"}};
  options.cwd = dir;
  options.output_path = dir + "/stderr.txt";
  options.stdout_path = dir + "/stdout.txt";
  return ChildProcess(argv, options);
}

TEST(ClientCommandLine, RejectsBadArgumentsOnStandardErrorWithStatusOne) {
  const std::string dir = makeTempDir("kelvaro-cmdline");
  for (const auto& c : kRejected) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess client = startClient(c.args, dir);
    // A client that got past its command line would run on and miss the bound.
    const auto status = client.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(readFile(dir + "/stderr.txt"), c.error_line);
    EXPECT_EQ(readFile(dir + "/stdout.txt"), "");
  }
}

// What a started client sent before it was stopped, and how it ended.
struct ClientRun {
  std::vector<RoomRequest> requests;
  std::optional<int> status;
  std::string stdout_text;
};

// Starts the client against a stand-in server, waits for the requests it is
// expected to send (and a little longer, for any it should not send), then
// closes its window (SIGTERM) and collects everything it sent.
ClientRun runAcceptedClient(const std::vector<std::string>& args, size_t expected_requests) {
  ClientRun run;
  StandInServer peer;
  EXPECT_TRUE(peer.listening());
  const std::string dir = makeTempDir("kelvaro-cmdline");
  std::ofstream(dir + "/server_config.txt") << peer.address() << "\n";

  ChildProcess client = startClient(args, dir);

  EXPECT_TRUE(pumpUntil([&] { peer.pump(); }, [&] { return peer.received.size() >= expected_requests; }, 10s));
  pumpFor([&] { peer.pump(); }, {}, 300ms);
  run.status = client.stop(5s);
  // The client closes its connection (reason 0) as it ends, and the network
  // layer delivers that close before the process exits.
  EXPECT_TRUE(pumpUntil([&] { peer.pump(); }, [&] { return !peer.ended.empty(); }, 5s)) << "no close from the client";
  for (const auto& e : peer.ended) {
    EXPECT_EQ(e.state, net::ConnectionState_ClosedByPeer);
    EXPECT_EQ(e.reason, 0);
  }
  for (const auto& r : peer.received) {
    MessageReader reader(r.bytes.data(), r.bytes.size());
    EXPECT_EQ(reader.readTag(), MSG_ROOM_REQUEST);
    run.requests.push_back(reader.readRecord<RoomRequest>());
  }
  run.stdout_text = readFile(dir + "/stdout.txt");
  EXPECT_EQ(readFile(dir + "/stderr.txt"), "");
  return run;
}

struct AcceptedCase {
  std::vector<std::string> args;
  std::optional<uint16_t> command;  // the request after the room list, if any
  int desired_room;
};

const AcceptedCase kAccepted[] = {
    {{}, std::nullopt, 0},
    {{"-j", "3"}, RR_JOIN_ROOM, 3},
    {{"-j", "abc"}, RR_JOIN_ROOM, 0},
    {{"-j", "12abc"}, RR_JOIN_ROOM, 12},
    {{"-j", " +9"}, RR_JOIN_ROOM, 9},
    {{"-j", "5", "-j", "7"}, RR_JOIN_ROOM, 7},
    {{"-j", "-c"}, RR_JOIN_ROOM, 0},
    {{"-j", "70000"}, RR_JOIN_ROOM, 4464},
    {{"-j", "-2"}, RR_JOIN_ROOM, 65534},
    {{"-j", "4294967298"}, RR_JOIN_ROOM, 2},
    // Held at the 64-bit limits, then cut to 32 bits: the largest is -1, no join.
    {{"-j", "99999999999999999999"}, std::nullopt, 0},
    {{"-j", "-99999999999999999999"}, RR_JOIN_ROOM, 0},
    {{"-j", "-1"}, std::nullopt, 0},
    {{"-c"}, RR_MAKE_ROOM, -1},
    {{"-c", "-c"}, RR_MAKE_ROOM, -1},
    {{"-c", "-j", "-1"}, RR_MAKE_ROOM, -1},
    {{"-j", "-1", "-c"}, RR_MAKE_ROOM, -1},
    {{"-d", "-d", "--debug", "-j", "1"}, RR_JOIN_ROOM, 1},
};

std::string argsName(const std::vector<std::string>& args) {
  std::string name;
  for (const auto& a : args) {
    for (const char ch : a) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    name += '_';
  }
  return name.empty() ? "none" : name;
}

void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << "kelvaro";
  for (const auto& a : c.args) *os << ' ' << a;
}

class AcceptedArguments : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedArguments, SendTheirRequestAfterTheRoomListAndExitZeroOnClose) {
  const AcceptedCase& c = GetParam();
  {
    const ClientRun run = runAcceptedClient(c.args, c.command ? 2 : 1);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 0);
    EXPECT_EQ(run.stdout_text, "");
    ASSERT_EQ(run.requests.size(), c.command ? 2u : 1u);
    EXPECT_EQ(run.requests[0].command, RR_LIST_ROOMS);
    EXPECT_EQ(run.requests[0].desired_room, -1);
    EXPECT_EQ(run.requests[0].nickname, "");
    if (c.command) {
      EXPECT_EQ(run.requests[1].command, *c.command);
      EXPECT_EQ(run.requests[1].desired_room, c.desired_room);
      EXPECT_EQ(run.requests[1].nickname, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClientCommandLine, AcceptedArguments, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::to_string(info.index) + "_" + argsName(info.param.args); });

}  // namespace
