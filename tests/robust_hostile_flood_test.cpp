// Hostile traffic against the real kelvaro-server, each attacker in a process of
// its own:
// - connect requests from thousands of forged addresses that never answer. The
//   server answers each with no more datagrams than ENet's own defaults send (6),
//   and new players keep getting in, during such a flood and right after it.
//   (ENet's defaults alone would not do for the second: they keep a handshake's
//   slot for about 31.5 s, so such a flood fills the table as well);
// - a seated player storming its own room with ping echoes, every player behind
//   a slow link. Its three room-mates keep their match: at least 60 states a
//   second, whatever becomes of the room states the echoes bring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/lossy_relay.h"
#include "support/participant.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KELVARO_SERVER_PATH)

void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

#if defined(KELVARO_SPOOFED_CONNECTS_PATH)

// 300 forged connects a second, about 15 KB/s, for 20 s: past the 14 s in which
// they fill a table of 4095 connections when each handshake holds its slot for
// 30 s.
constexpr int kSpoofRate = 300;
constexpr int kSpoofSeconds = 20;
// The attacker reads answers until this long after its last request: past the
// last answer ENet's own settings send (at 15.5 s); a server that answers more
// often than they do has passed their count well before.
constexpr int kListenSeconds = 17;
// ENet with its default settings answers a connect request that is never
// acknowledged with 6 datagrams: at 0, 0.5, 1.5, 3.5, 7.5 and 15.5 s.
constexpr unsigned kMaxAnswers = 6;
// A new player connects and has its room list within this.
constexpr auto kJoinBound = 3s;
// When, in seconds into the flood, a new player tries to get in.
const std::vector<double> kTriesDuringFlood = {3, 8, 13, 16};

// A new player from 127.0.0.1 connects and asks for the room list: how long it
// took until the list came, or nothing when that was not within kJoinBound.
std::optional<double> joinAndList() {
  const auto from = Clock::now();
  Participant player(kGamePort);
  bool asked = false;
  const bool listed = pumpUntil(runCallbacks, {&player}, [&] {
    if (player.connected() && !asked) {
      player.listRooms();
      asked = true;
    }
    return player.count(MSG_LOBBY_STATE) > 0;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(kJoinBound));
  if (!listed) return std::nullopt;
  return secondsBetween(from, Clock::now());
}

struct Try {
  double at;                    // seconds after the flood began
  std::optional<double> took;   // seconds to connect and list; nothing: locked out
};

std::string describe(const std::vector<Try>& tries, double flood_ended_at) {
  std::ostringstream out;
  out << "new players (the flood ran from 0 to " << flood_ended_at << " s):";
  for (const Try& t : tries) {
    out << "\n  at " << t.at << " s: ";
    if (t.took) {
      out << "in and listed after " << *t.took << " s (at " << t.at + *t.took << " s)";
    } else {
      out << "locked out (no room list within " << std::chrono::duration<double>(kJoinBound).count() << " s)";
    }
  }
  return out.str();
}

TEST(SpoofedConnects, NeitherLockPlayersOutNorDrawMoreAnswersThanENetsDefaults) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  const std::string dir = makeTempDir("kelvaro-spoofed-connects");
  ChildProcess server;
  EXPECT_TRUE(startGameServer(server, KELVARO_SERVER_PATH, dir));
  ASSERT_TRUE(server.running()) << readFile(dir + "/server.txt");

  const std::string report_path = dir + "/spoofer.txt";
  ChildProcess::Options options;
  options.stdout_path = report_path;
  options.output_path = dir + "/spoofer_err.txt";
  ChildProcess spoofer({KELVARO_SPOOFED_CONNECTS_PATH, std::to_string(kGamePort), std::to_string(kSpoofRate),
                        std::to_string(kSpoofSeconds), std::to_string(kListenSeconds)},
                       options);
  ASSERT_TRUE(waitUntil([&] { return readFile(report_path).find("spoofing") != std::string::npos; }, 5s))
      << readFile(options.output_path);
  const auto flood_from = Clock::now();

  // New players during the flood, the last ones once the table would be full.
  std::vector<Try> tries;
  for (double at : kTriesDuringFlood) {
    const auto when = flood_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
    waitUntil([&] { return Clock::now() >= when; }, 30s, 5ms);
    const double began = secondsBetween(flood_from, Clock::now());
    tries.push_back(Try{began, joinAndList()});
  }
  const size_t during = tries.size();

  // Right after the flood: nobody is locked out. Then, for the record, more
  // tries until one gets in again, while the spoofer still listens.
  ASSERT_TRUE(waitUntil([&] { return readFile(report_path).find("sent ") != std::string::npos; },
                        std::chrono::seconds(kSpoofSeconds + 10), 5ms))
      << readFile(options.output_path);
  const double flood_ended_at = secondsBetween(flood_from, Clock::now());
  tries.push_back(Try{flood_ended_at, joinAndList()});
  const Try right_after = tries.back();
  while (!tries.back().took && spoofer.running()) {
    waitUntil([] { return false; }, 1s);
    tries.push_back(Try{secondsBetween(flood_from, Clock::now()), joinAndList()});
  }
  const std::string record = describe(tries, flood_ended_at);
  std::cout << record << "\n";

  ASSERT_TRUE(waitUntil([&] { return !spoofer.running(); }, std::chrono::seconds(kListenSeconds + 10)));
  ASSERT_EQ(spoofer.waitFor(1s), 0) << readFile(options.output_path);
  const std::string report = readFile(report_path);
  std::cout << report;
  unsigned connects = 0;
  unsigned most = 0;
  double mean = 0;
  unsigned long long bytes = 0;
  double longest_ms = 0;
  unsigned lost = 0;
  const size_t at = report.find("connects ");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at,
                        "connects %u; datagrams per address: max %u, mean %lf; bytes %llu; longest answered %lf ms; "
                        "lost %u",
                        &connects, &most, &mean, &bytes, &longest_ms, &lost),
            6)
      << report;

  // The flood was what it meant to be: every request left, the server answered
  // them, and every answer was counted.
  EXPECT_EQ(connects, static_cast<unsigned>(kSpoofRate * kSpoofSeconds));
  EXPECT_GE(most, 1u) << "the server answered no forged connect request at all";
  EXPECT_EQ(lost, 0u) << "answers were dropped before the spoofer read them: the counts are short";

  for (size_t i = 0; i < during; ++i) {
    EXPECT_TRUE(tries[i].took.has_value())
        << "a new player could not connect and list the rooms within 3 s, " << tries[i].at
        << " s into a flood of " << kSpoofRate << " forged connects a second\n" << record;
  }
  EXPECT_TRUE(right_after.took.has_value())
      << "right after the flood, a new player could not connect and list the rooms within 3 s\n" << record;
  EXPECT_LE(most, kMaxAnswers) << "the server answered one forged connect request with " << most
                               << " datagrams, for up to " << longest_ms / 1000 << " s (" << mean
                               << " on average, " << bytes << " bytes to " << connects
                               << " forged addresses in all); ENet's defaults send at most " << kMaxAnswers;
  EXPECT_TRUE(server.running()) << readFile(dir + "/server.txt");
}

#endif

#if defined(KELVARO_ECHO_STORM_PATH)

// The storming player: 10,000 echoes a second (about 60 KB/s) for 5 s, after
// 3 s of quiet play. Every player sits behind a link that holds each datagram
// 40 ms each way, the room-mates behind one relay in this process and the
// stormer behind its own.
constexpr int kStormEchoes = 10000;
constexpr int kStormSeconds = 5;
constexpr int kQuietSeconds = 3;
constexpr int kLinkDelayMs = 40;
// The stormer takes the longest nickname the server keeps, the room-mates go by
// names of 24 bytes: each echo then costs every player a room state of about
// 200 bytes, some 2 MB/s in all, far more than a link with an 80 ms round trip
// carries within ENet's window. Their reliable backlogs fill up, as they may;
// their match states must still go.
constexpr size_t kStormerNicknameBytes = 64;
constexpr size_t kMateNicknameBytes = 24;
// A match sends 64 states a second; each room-mate keeps at least this many.
constexpr double kMinStatesPerSecond = 60;

// Match-state arrivals of one player within [from, to): per second in all and
// in each whole second of the window; and the room states that came meanwhile.
struct Arrivals {
  double per_second = 0;
  std::vector<int> each_second;
  size_t room_states = 0;
};

Arrivals arrivalsOf(const Participant& p, Clock::time_point from, Clock::time_point to) {
  Arrivals a;
  const auto seconds = static_cast<size_t>(secondsBetween(from, to));
  a.each_second.assign(seconds, 0);
  size_t states = 0;
  for (const auto& m : p.received) {
    if (m.at < from || m.at >= to) continue;
    if (m.tag == MSG_ROOM_STATE) ++a.room_states;
    if (m.tag != MSG_GAME_STATE) continue;
    ++states;
    const auto second = static_cast<size_t>(secondsBetween(from, m.at));
    if (second < seconds) ++a.each_second[second];
  }
  a.per_second = static_cast<double>(states) / secondsBetween(from, to);
  return a;
}

std::string describe(const Arrivals& a) {
  std::ostringstream out;
  out << a.per_second << " match states/s (";
  for (size_t i = 0; i < a.each_second.size(); ++i) out << (i ? ", " : "") << a.each_second[i];
  out << " in its whole seconds) and " << a.room_states << " room states";
  return out.str();
}

// Whether the machine serves the room well enough without the storm to hold it
// to the bar during one: with a margin, since a shared machine's load comes and
// goes within seconds.
bool quietEnoughToJudge(const Arrivals& quiet) { return quiet.per_second >= kMinStatesPerSecond + 3; }

class EchoStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    dir_ = makeTempDir("kelvaro-echo-storm");
    EXPECT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_));
    ASSERT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");

    // Three well-behaved players in one room, behind the slow link; the
    // storming player takes the fourth seat.
    LossyRelay::Options link;
    link.loss = 0;
    link.min_delay_ms = kLinkDelayMs;
    link.max_delay_ms = kLinkDelayMs;
    link_ = std::make_unique<LossyRelay>(kGamePort, link);
    for (int i = 0; i < 3; ++i) {
      mates_.push_back(std::make_unique<Participant>(link_->port()));
      mates_.back()->auto_echo = true;
    }
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(mates_.begin(), mates_.end(), [](auto& p) { return p->connected(); });
    }));
    const auto nickname = [](int i) { return std::string(kMateNicknameBytes, static_cast<char>('a' + i)); };
    mates_[0]->makeRoom(nickname(0));
    ASSERT_TRUE(pumpUntil([&] { return mates_[0]->count(MSG_ROOM_STATE) >= 2; }));
    room_ = mates_[0]->roomStates().back().current_room;
    ASSERT_GE(room_, 0);
    for (int i = 1; i < 3; ++i) mates_[static_cast<size_t>(i)]->joinRoom(room_, nickname(i));
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(mates_.begin(), mates_.end(), [](auto& p) {
        const auto states = p->roomStates();
        return !states.empty() && states.back().num_connected == 3;
      });
    }));
  }

  void TearDown() override {
    mates_.clear();
    link_.reset();
    server_.stop();
  }

  std::vector<Participant*> mates() {
    std::vector<Participant*> out;
    for (auto& p : mates_) out.push_back(p.get());
    return out;
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    return ::pumpUntil(runCallbacks, mates(), done, bound);
  }

  std::string dir_;
  ChildProcess server_;
  std::unique_ptr<LossyRelay> link_;  // the room-mates' slow link
  std::vector<std::unique_ptr<Participant>> mates_;
  int room_ = -1;
};

TEST_F(EchoStorm, LeavesTheStormersRoomMatesTheirMatchStates) {
  const std::string report_path = dir_ + "/storm.txt";
  ChildProcess::Options options;
  options.stdout_path = report_path;
  options.output_path = dir_ + "/storm_err.txt";
  ChildProcess stormer({KELVARO_ECHO_STORM_PATH, std::to_string(kGamePort), std::to_string(room_),
                        std::to_string(kStormerNicknameBytes), std::to_string(kLinkDelayMs),
                        std::to_string(kQuietSeconds), std::to_string(kStormEchoes), std::to_string(kStormSeconds)},
                       options);
  const auto said = [&](const char* line) { return readFile(report_path).find(line) != std::string::npos; };

  // The fourth seat is taken and the match starts: every player lays its runway.
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(mates_.begin(), mates_.end(), [](auto& p) {
      const auto states = p->roomStates();
      return !states.empty() && states.back().state == RS_PLAYING;
    });
  }, 15s)) << readFile(options.output_path);
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& p : mates_) {
      for (uint32_t t = 0; t < 8; ++t) {
        InputMessage idle{};
        idle.tick = t;
        p->sendInput(idle);
      }
    }
    return std::all_of(mates_.begin(), mates_.end(), [](auto& p) { return p->count(MSG_GAME_STATE) > 0; }) &&
           said("playing");
  }, 15s)) << readFile(options.output_path);

  // The quiet play, then the storm and one second of its aftermath.
  const auto quiet_from = Clock::now();
  ASSERT_TRUE(pumpUntil([&] { return said("storming"); }, std::chrono::seconds(kQuietSeconds + 10)))
      << readFile(options.output_path);
  const auto from = Clock::now();
  const auto to = from + std::chrono::seconds(kStormSeconds);
  ASSERT_TRUE(pumpUntil([&] { return !stormer.running(); }, std::chrono::seconds(kStormSeconds + 10)));
  ASSERT_EQ(stormer.waitFor(1s), 0) << readFile(options.output_path);

  const std::string report = readFile(report_path);
  unsigned long long sent = 0;
  unsigned long long room_states = 0;
  unsigned long long game_states = 0;
  const size_t at = report.find("sent ");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "sent %llu echoes; received %llu room states and %llu game states", &sent,
                        &room_states, &game_states),
            3)
      << report;
  std::cout << "stormer: " << report.substr(at);
  // The storm was what it meant to be: nearly every echo left.
  EXPECT_GE(static_cast<double>(sent), 0.9 * kStormEchoes * kStormSeconds);

  for (size_t i = 0; i < mates_.size(); ++i) {
    const Participant& mate = *mates_[i];
    const Arrivals quiet = arrivalsOf(mate, quiet_from, from);
    const Arrivals storm = arrivalsOf(mate, from, to);
    const std::string record = "room-mate " + std::to_string(i) + ": " + describe(storm) + " in the storm of " +
                               std::to_string(kStormEchoes) + " echoes a second; " + describe(quiet) +
                               " in the quiet play before it";
    std::cout << record << "\n";
    EXPECT_FALSE(mate.ended()) << record;
    // The storm reached the room: at least a hundred room states a second,
    // where quiet play brings two or three.
    EXPECT_GE(storm.room_states, static_cast<size_t>(100 * kStormSeconds)) << record;
    if (quietEnoughToJudge(quiet)) {
      EXPECT_GE(storm.per_second, kMinStatesPerSecond) << record;
    } else {
      // The machine is too busy to judge the bar even without a storm: the
      // storm must not make it noticeably worse than the quiet play was.
      std::cout << "the quiet play came near the bar or missed it; the storm is held to the quiet play\n";
      EXPECT_GE(storm.per_second, 0.9 * quiet.per_second) << record;
    }
  }
  EXPECT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");
}

#endif

#endif

}  // namespace
