// Bad input at the server's edge, against the real kelvaro-server: datagrams
// that are not ENet at all, messages at and over the size limit, the longest
// nickname a message can carry and a flood of connections. Throughout, four
// well-behaved players in a running match keep getting their match states
// and room states on time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/participant.h"
#include "support/raw_enet.h"
#include "support/seed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longest silence allowed between two match states, and between a ping's
// arrival and the room state that its echo brings (64 a second are sent).
constexpr auto kOnTime = 250ms;

// The server runs in its own process: a pass here only delivers the
// participants' status changes.
void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

#ifdef KELVARO_SERVER_PATH

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    dir_ = makeTempDir("kelvaro-bad-input");
    ASSERT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_)) << readFile(dir_ + "/server.txt");

    for (int i = 0; i < 4; ++i) {
      players_.push_back(std::make_unique<Participant>(PORT));
      players_.back()->auto_echo = true;
    }
    ASSERT_TRUE(pumpUntil([&] { return std::all_of(players_.begin(), players_.end(), [](auto& p) { return p->connected(); }); }));
    players_[0]->makeRoom("ann");
    ASSERT_TRUE(pumpUntil([&] { return players_[0]->count(MSG_ROOM_STATE) >= 2; }));
    for (int i = 1; i < 4; ++i) players_[i]->joinRoom(0, "p" + std::to_string(i));
    ASSERT_TRUE(pumpUntil([&] {
      for (auto& p : players_) {
        const auto states = p->roomStates();
        if (states.empty() || states.back().state != RS_PLAYING) return false;
      }
      return true;
    }));
    // The runway: every player has queued inputs for tick 2 and later.
    ASSERT_TRUE(pumpUntil([&] {
      for (auto& p : players_) {
        for (uint32_t t = 0; t < 8; ++t) {
          InputMessage idle{};
          idle.tick = t;
          p->sendInput(idle);
        }
      }
      return players_[0]->count(MSG_GAME_STATE) > 0;
    }));
  }

  void TearDown() override {
    players_.clear();
    others_.clear();
    server_.stop();
  }

  std::vector<Participant*> everyone() {
    std::vector<Participant*> out;
    for (auto& p : players_) out.push_back(p.get());
    for (auto& p : others_) out.push_back(p.get());
    return out;
  }

  // Pumps every participant (the server runs in its own process).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    return ::pumpUntil(runCallbacks, everyone(), done, bound);
  }

  // Runs `bad` on a thread of its own while the test thread pumps for
  // `duration`, then checks the players' traffic of that time: match states
  // with no gap over kOnTime and, after each ping, a room state within kOnTime.
  void expectServedOnTimeDuring(std::chrono::milliseconds duration, const std::function<void()>& bad = nullptr,
                                const std::function<void()>& on_test_thread = nullptr) {
    const auto from = Clock::now();
    std::vector<size_t> seen;
    for (auto& p : players_) seen.push_back(p->received.size());
    std::thread bad_thread;
    if (bad) bad_thread = std::thread(bad);
    if (on_test_thread) on_test_thread();
    ::pumpUntil(runCallbacks, everyone(), [&] { return Clock::now() - from >= duration; }, duration + 1s);
    if (bad_thread.joinable()) bad_thread.join();
    pumpFor(runCallbacks, everyone(), 100ms);

    for (size_t i = 0; i < players_.size(); ++i) {
      SCOPED_TRACE("player " + std::to_string(i));
      const auto& received = players_[i]->received;
      ASSERT_FALSE(players_[i]->ended());
      auto last_state = from;
      auto longest = Clock::duration::zero();
      size_t states = 0;
      for (size_t k = seen[i]; k < received.size(); ++k) {
        const auto& m = received[k];
        if (m.tag == MSG_GAME_STATE) {
          ++states;
          longest = std::max(longest, m.at - last_state);
          last_state = m.at;
        } else if (m.tag == MSG_PING) {
          bool answered = false;
          for (size_t j = k + 1; j < received.size() && !answered; ++j) {
            answered = received[j].tag == MSG_ROOM_STATE && received[j].at - m.at <= kOnTime;
          }
          EXPECT_TRUE(answered) << "no room state soon after a ping";
        }
      }
      EXPECT_GT(states, static_cast<size_t>(duration / 30ms)) << "match states stopped";
      EXPECT_LE(longest, kOnTime) << "longest silence "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
      if (i == 0) {
        std::cout << states << " match states in " << duration.count() << " ms, longest gap "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
      }
    }
    EXPECT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");
  }

  std::string dir_;
  ChildProcess server_;
  std::vector<std::unique_ptr<Participant>> players_;  // the well-behaved match in room 0
  std::vector<std::unique_ptr<Participant>> others_;   // everyone else
};

TEST_F(BadInput, DatagramsThatAreNotEnetChangeNothing) {
  const uint64_t seed = testSeed();
  std::atomic<size_t> sent{0};
  expectServedOnTimeDuring(2s, [&] {
    std::mt19937_64 rng(seed);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(PORT);
    std::vector<uint8_t> bytes(65507);
    const size_t sizes[] = {0, 1, 2, 4, 8, 12, 40, 100, 576, 1400, 4096, 65507};
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
      const size_t size = sizes[rng() % std::size(sizes)];
      for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(rng());
      // Some look like ENet's header: a peer id and a sent time, then a command.
      if (size >= 4 && rng() % 2 == 0) bytes[0] = static_cast<uint8_t>(rng() % 4);
      if (sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) ++sent;
      if (sent % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    close(fd);
  });
  std::cout << sent.load() << " datagrams of garbage sent\n";
  EXPECT_GT(sent.load(), 1000u);
}

TEST_F(BadInput, MessagesAtTheLimitAreHandledAndAReliableOneOverItClosesItsSender) {
  others_.push_back(std::make_unique<Participant>(PORT));
  Participant& lister = *others_.back();
  ASSERT_TRUE(pumpUntil([&] { return lister.connected(); }));
  // Raw ENet, to send what the net layer refuses to: a message over the limit.
  RawEnetHost raw(false);
  raw.connect(PORT);
  ASSERT_TRUE(::pumpUntil([&] { raw.service(); }, [&] { return raw.connected; }));

  // A list request padded to exactly the limit: the bytes after the record are ignored.
  RoomRequest list;
  list.command = RR_LIST_ROOMS;
  std::string at_limit = encodeMessage(MSG_ROOM_REQUEST, list);
  at_limit.resize(net::kMaxMessageSize, '\x7f');
  std::string over_limit = at_limit + '\x7f';

  size_t raw_answers = 0;
  bool raw_closed = false;
  expectServedOnTimeDuring(
      2s, [&] {
        for (int i = 0; i < 8; ++i) raw.sendReliable(over_limit);
        ::pumpUntil([&] { raw.service(); }, [] { return false; }, 1500ms);
        raw_answers = raw.received;
        raw_closed = raw.disconnected;
      },
      [&] {
        // A connection's queue holds two of these at once; each waits for room.
        for (int i = 0; i < 8; ++i) {
          while (net::NetworkingSockets()->SendMessageToConnection(lister.connection(), at_limit.data(),
                                                                   static_cast<uint32_t>(at_limit.size()),
                                                                   net::kSendReliable) == net::Result_LimitExceeded) {
            pumpFor(runCallbacks, everyone(), 2ms);
          }
        }
      });
  EXPECT_EQ(lister.count(MSG_LOBBY_STATE), 8u);
  EXPECT_EQ(lister.lobbyStates().back().available_rooms, std::vector<int32_t>{0});
  EXPECT_EQ(raw_answers, 0u);
  EXPECT_TRUE(raw_closed);  // its reliable message over the limit cannot be skipped: its connection is closed
}

TEST_F(BadInput, TheLongestNicknameIsCutSoItsRoomStatesStillArrive) {
  for (int i = 0; i < 2; ++i) {
    others_.push_back(std::make_unique<Participant>(PORT));
    others_.back()->auto_echo = true;
  }
  Participant& maker = *others_[0];
  Participant& joiner = *others_[1];
  ASSERT_TRUE(pumpUntil([&] { return maker.connected() && joiner.connected(); }));
  const std::string longest(net::kMaxMessageSize - 16, 'n');  // a whole message of room request
  ASSERT_EQ(encodeMessage(MSG_ROOM_REQUEST, RoomRequest{RR_MAKE_ROOM, -1, longest}).size(), net::kMaxMessageSize);

  expectServedOnTimeDuring(2s, nullptr, [&] {
    maker.makeRoom(longest);
    ASSERT_TRUE(pumpUntil([&] { return maker.count(MSG_ROOM_STATE) >= 2; }));
    joiner.joinRoom(1, longest);
  });
  ASSERT_TRUE(pumpUntil([&] { return joiner.count(MSG_ROOM_STATE) >= 1 && maker.count(MSG_ROOM_STATE) >= 3; }));
  for (Participant* p : {&maker, &joiner}) {
    const RoomState state = p->roomStates().back();
    EXPECT_EQ(state.current_room, 1);
    EXPECT_EQ(state.num_connected, 2);
    EXPECT_EQ(state.nicknames[0], longest.substr(0, MAX_NICKNAME_LENGTH));
    EXPECT_EQ(state.nicknames[1], longest.substr(0, MAX_NICKNAME_LENGTH));
  }
}

TEST_F(BadInput, AFloodOfConnectionsLeavesTheMatchOnTime) {
  constexpr int kFlood = 300;
  expectServedOnTimeDuring(3s, nullptr, [&] {
    for (int i = 0; i < kFlood; ++i) others_.push_back(std::make_unique<Participant>(PORT, spreadLoopbackAddress(i)));
    // Half of them go at once, some before they are even connected.
    pumpFor(runCallbacks, everyone(), 300ms);
    for (int i = 0; i < kFlood; i += 2) others_[i]->close();
  });
  size_t connected = 0;
  for (auto& p : others_) connected += p->connected() ? 1 : 0;
  EXPECT_GE(connected, static_cast<size_t>(kFlood / 2 - 5));
  // The lobby still answers a newcomer.
  others_.push_back(std::make_unique<Participant>(PORT));
  Participant& newcomer = *others_.back();
  ASSERT_TRUE(pumpUntil([&] { return newcomer.connected(); }));
  newcomer.listRooms();
  ASSERT_TRUE(pumpUntil([&] { return newcomer.count(MSG_LOBBY_STATE) == 1; }));
  EXPECT_EQ(newcomer.lobbyStates().back().available_rooms, std::vector<int32_t>{0});
}

#endif

}  // namespace
