// SendMessages: one call carrying messages for several connections, as a room
// hands over a broadcast. Each message is checked and refused on its own; the
// rest arrive intact and, per connection, in the order of the call.
#include <gtest/gtest.h>

#include <map>

#include "support/net_layer.h"
#include "support/stand_in_server.h"

using namespace nettest;

namespace {

// The messages one connection received, as text, in arrival order.
std::vector<std::string> Texts(const std::vector<net::MessagePtr>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Text(*m));
  return out;
}

}  // namespace

// Three connections of the listen host and one client connection (a host of its
// own) in one call, interleaved, with refusals among them: a refused message
// takes nothing from the others.
TEST(NetSendMessages, EachMessageGetsItsResultAndTheRestArriveInOrderPerConnection) {
  StandInServer lb;
  std::vector<net::HConnection> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(lb.connect());
  for (auto conn : clients) ASSERT_TRUE(lb.waitConnected(conn));
  // Three server sides; the fourth client sends to the server from its own host.
  const std::vector<net::HConnection> to = {lb.serverSideOf(clients[0]), lb.serverSideOf(clients[1]),
                                            lb.serverSideOf(clients[2]), clients[3]};

  const std::string oversized(net::kMaxMessageSize + 1, 'x');
  std::vector<std::string> bytes;
  std::vector<net::OutgoingMessage> batch;
  std::vector<net::Result> want_results;
  std::map<size_t, std::vector<std::string>> want;  // index in `to` -> texts in order
  for (uint32_t round = 0; round < 3; ++round) {
    for (size_t k = 0; k < to.size(); ++k) bytes.push_back(Bytes(10 + 50 * k + round, round * 16 + uint32_t(k)));
  }
  size_t next = 0;
  for (uint32_t round = 0; round < 3; ++round) {
    for (size_t k = 0; k < to.size(); ++k) {
      const std::string& b = bytes[next++];
      batch.push_back({to[k], b.data(), static_cast<uint32_t>(b.size()), round == 1 ? net::kSendUnreliable : net::kSendReliable});
      want_results.push_back(net::Result_OK);
      if (round != 1) want[k].push_back(b);  // unreliable ones may be lost: not counted
    }
    // Refusals between the rounds.
    batch.push_back({net::kInvalidConnection, "a", 1, net::kSendReliable});
    want_results.push_back(net::Result_InvalidParam);
    batch.push_back({to[0], oversized.data(), static_cast<uint32_t>(oversized.size()), net::kSendReliable});
    want_results.push_back(net::Result_LimitExceeded);
    batch.push_back({to[1], nullptr, 5, net::kSendReliable});
    want_results.push_back(net::Result_InvalidParam);
  }
  std::vector<net::Result> results(batch.size(), net::Result_Fail);
  Net()->SendMessages(batch.data(), static_cast<int>(batch.size()), results.data());
  EXPECT_EQ(results, want_results);

  for (size_t k = 0; k < to.size(); ++k) {
    SCOPED_TRACE("connection " + std::to_string(k));
    // Reliable ones are 2 per connection; the unreliable one usually arrives on loopback too.
    std::vector<net::MessagePtr> got = k < 3 ? lb.receiveOnClient(clients[k], 3, std::chrono::milliseconds(3000))
                                             : lb.receiveOnServer(3, std::chrono::milliseconds(3000));
    std::vector<std::string> reliable;
    for (const std::string& text : Texts(got)) {
      if (text != bytes[4 + k]) reliable.push_back(text);  // the round-1 message is the unreliable one
    }
    EXPECT_EQ(reliable, want[k]);
  }

  // No results asked for: the call still sends.
  const std::string last = Bytes(33, 99);
  const net::OutgoingMessage one{to[2], last.data(), static_cast<uint32_t>(last.size()), net::kSendReliable};
  Net()->SendMessages(&one, 1, nullptr);
  const auto got = lb.receiveOnClient(clients[2], 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), last);
}

// A closed connection among open ones: its message is refused, the others go.
TEST(NetSendMessages, AClosedConnectionInTheCallIsRefusedAndTheOthersStillGo) {
  StandInServer lb;
  const net::HConnection a = lb.connect();
  const net::HConnection b = lb.connect();
  ASSERT_TRUE(lb.waitConnected(a));
  ASSERT_TRUE(lb.waitConnected(b));
  const net::HConnection a_side = lb.serverSideOf(a);
  const net::HConnection b_side = lb.serverSideOf(b);
  lb.close(a_side);

  const std::string m = Bytes(64, 7);
  const net::OutgoingMessage batch[] = {{a_side, m.data(), 64, net::kSendReliable}, {b_side, m.data(), 64, net::kSendReliable}};
  net::Result results[2] = {net::Result_OK, net::Result_Fail};
  Net()->SendMessages(batch, 2, results);
  EXPECT_EQ(results[0], net::Result_InvalidParam);
  EXPECT_EQ(results[1], net::Result_OK);
  const auto got = lb.receiveOnClient(b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), m);
}
