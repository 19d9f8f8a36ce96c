// Strangers writing to a client connection's own host. A connection whose
// connect has timed out and which the program has not closed yet keeps its
// host, serviced as before, with its one slot free again. Anyone who learns its
// port may send it a connect request and then write to the slot. A client's host
// takes no connections: such a request gets no answer at all, the process goes
// on, and so does the layer: the failed connection still closes, and a new
// connection still comes up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/enet_wire.h"
#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// A UDP socket at a free port of a loopback address, for datagrams made by hand.
class UdpSocket {
 public:
  explicit UdpSocket(uint32_t ipv4) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ipv4);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(sa.sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  bool sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Waits up to `bound` for one datagram and tells who sent it; false when none came.
  bool receive(std::chrono::milliseconds bound, sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    uint8_t buffer[2048];
    socklen_t len = sizeof *from;
    return recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &len) >= 0;
  }

  // Takes every datagram waiting, without blocking; how many there were.
  size_t takeWaiting() {
    size_t taken = 0;
    uint8_t buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, 0) >= 0) ++taken;
    return taken;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// What the stranger writes to the slot its connect request would have taken,
// in the session given: whatever a peer that knows nothing of the host may try.
struct Write {
  const char* name;
  std::function<std::vector<uint8_t>(uint8_t session)> datagram;
};

std::vector<uint8_t> acknowledgingTheAnswer(uint8_t session) {
  std::vector<uint8_t> d = enetwire::headerTo(0, session, uint16_t{0});
  enetwire::appendAcknowledge(d, 0xff, 1, 0);
  return d;
}

std::vector<uint8_t> pinging(uint8_t session) {
  std::vector<uint8_t> d = enetwire::headerTo(0, session, uint16_t{0});
  enetwire::appendPing(d, 1);
  return d;
}

constexpr int kRounds = 3;

}  // namespace

TEST(NetStranger, AConnectRequestToAFailedConnectionsHostIsNeitherAnsweredNorHarmful) {
  UdpSocket server(0x7f000001);  // stands for a server that never answers
  ASSERT_TRUE(server.ok());
  net::IPAddr remote;
  remote.SetIPv4(0x7f000001, server.port());
  net::HConnection client;
  {
    ShortTimeouts timeouts(500, 10000);
    client = Net()->ConnectByIPAddress(remote, ClientStatus);
  }
  ASSERT_NE(client, net::kInvalidConnection);
  // The client's connect request tells where its host is.
  sockaddr_in host{};
  ASSERT_TRUE(server.receive(2000ms, &host)) << "no connect request reached the silent server";
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return ClientNotices().Has(client, net::ConnectionState_ProblemDetectedLocally); }));
  const size_t client_notices = ClientNotices().all.size();
  const size_t server_notices = ServerNotices().all.size();

  // From another address, in every session a slot can be in: a connect request
  // of its own (the slot it would take is 0, the host's only one), then a write to that slot.
  UdpSocket stranger(0x7f000002);
  ASSERT_TRUE(stranger.ok());
  const Write writes[] = {
      {"the header alone, with a sent time", [](uint8_t s) { return enetwire::headerTo(0, s, uint16_t{0}); }},
      {"two bytes", [](uint8_t s) { return enetwire::headerTo(0, s, std::nullopt); }},
      {"an acknowledgement of the answer", acknowledgingTheAnswer},
      {"a ping", pinging},
  };
  size_t answers = 0;
  const auto listen = [&] {
    RunCallbacks();
    answers += stranger.takeWaiting();
  };
  uint32_t connect_id = 0x5eed0001;
  for (int round = 0; round < kRounds; ++round) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + w.name);
      ASSERT_TRUE(stranger.sendTo(host, enetwire::connectRequest(connect_id++, static_cast<uint16_t>(round * 1000))));
      pumpUntil(listen, [] { return false; }, 20ms);
      for (uint8_t session = 0; session < 4; ++session) ASSERT_TRUE(stranger.sendTo(host, w.datagram(session)));
      pumpUntil(listen, [] { return false; }, 20ms);
    }
  }
  // A host answers at its next service; a second is far more than that.
  pumpUntil(listen, [] { return false; }, 1000ms);

  EXPECT_EQ(answers, 0u) << "a client connection's host answered a stranger's connect request";
  EXPECT_EQ(ClientNotices().all.size(), client_notices) << "the stranger brought the program a notice";
  EXPECT_EQ(ServerNotices().all.size(), server_notices) << "the stranger brought the program a notice";
  EXPECT_FALSE(ClientNotices().outside_run_callbacks);

  // The layer goes on: the failed connection closes, and a new one comes up and carries a message.
  EXPECT_TRUE(Net()->CloseConnection(client, 0, nullptr, false));
  StandInServer lb;
  ASSERT_TRUE(lb.listening());
  const net::HConnection fresh = lb.connect();
  ASSERT_TRUE(lb.waitConnected(fresh));
  ASSERT_EQ(Net()->SendMessageToConnection(fresh, "still here", 10, net::kSendReliable), net::Result_OK);
  auto got = lb.receiveOnServer(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), "still here");
}
