// The wire records that client and server exchange, and their encoding.
//
// Every message is one MessageTag followed by exactly one record, both written
// by one cereal binary archive: little-endian, no padding, strings and lists
// with a 64-bit count, fixed arrays without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "game_state.h"

constexpr uint16_t MSG_LOBBY_STATE = 0;
constexpr uint16_t MSG_ROOM_REQUEST = 1;
constexpr uint16_t MSG_CLIENT_INPUT = 2;
constexpr uint16_t MSG_ROOM_STATE = 3;
constexpr uint16_t MSG_GAME_STATE = 4;
constexpr uint16_t MSG_PING = 5;

constexpr size_t PLAYERS_PER_ROOM = 4;

constexpr uint16_t RR_NO_REQUEST = 0;
constexpr uint16_t RR_LIST_ROOMS = 1;
constexpr uint16_t RR_JOIN_ROOM = 2;
constexpr uint16_t RR_MAKE_ROOM = 3;

constexpr uint16_t RS_WAITING = 0;
constexpr uint16_t RS_PLAYING = 1;

struct MessageTag {
  uint16_t type;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(type);
  }
};

struct RoomRequest {
  uint16_t command = RR_NO_REQUEST;
  int32_t desired_room = -1;
  std::string nickname;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(command, desired_room, nickname);
  }
};

struct LobbyState {
  std::vector<int32_t> available_rooms;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(available_rooms);
  }
};

struct RoomState {
  uint16_t state;
  int32_t current_room;
  int32_t num_connected;
  int32_t player_index;
  std::array<std::string, PLAYERS_PER_ROOM> nicknames;
  std::array<uint32_t, PLAYERS_PER_ROOM> pings;

  RoomState()
      : state(RS_WAITING), current_room(-1), num_connected(0), player_index(-1), nicknames{}, pings{} {}

  template <class Archive>
  void serialize(Archive& ar) {
    ar(state, current_room, num_connected, player_index, nicknames, pings);
  }
};

// No initialisers: a sender sets every field; a reader starts from InputMessage{}.
struct InputMessage {
  uint32_t tick;
  bool up;
  bool down;
  bool left;
  bool right;
  bool target_up;
  bool target_down;
  bool target_left;
  bool target_right;
  bool jump;
  bool hit;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(tick, up, down, left, right, target_up, target_down, target_left, target_right, jump, hit);
  }
};

struct PingMessage {
  uint32_t server_send_time;  // wall-clock ms since the epoch, low 32 bits

  template <class Archive>
  void serialize(Archive& ar) {
    ar(server_send_time);
  }
};

// Raised when a message ends before its record does, or a count asks for more
// bytes than the message holds. The record read so far must not be used.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace wire_detail {
// A stream buffer that appends whatever is written to a string.
class AppendBuffer : public std::streambuf {
 public:
  void target(std::string* out) { out_ = out; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_->append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_->push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string* out_ = nullptr;
};

// One archive per thread, kept for every message that thread encodes: the
// records hold no pointers, so nothing carries over from one to the next.
struct Encoder {
  AppendBuffer buffer;
  std::ostream stream{&buffer};
  cereal::BinaryOutputArchive archive{stream};
};
Encoder& threadEncoder();
}  // namespace wire_detail

// Writes a tag and one record into `out`, replacing what it held: the whole
// message. A caller that keeps `out` for its next message keeps its capacity,
// so steady encoding allocates nothing.
template <class Record>
void encodeMessageInto(std::string& out, uint16_t type, const Record& record) {
  out.clear();
  wire_detail::Encoder& encoder = wire_detail::threadEncoder();
  encoder.buffer.target(&out);
  const MessageTag tag{type};
  encoder.archive(tag, record);
  encoder.buffer.target(nullptr);
}

// Writes a tag and one record into a fresh buffer: the whole message.
template <class Record>
std::string encodeMessage(uint16_t type, const Record& record) {
  std::string out;
  encodeMessageInto(out, type, record);
  return out;
}

// Reads one message: first the tag with readTag, then, for a kind the receiver
// takes, the record with readRecord. Both raise DecodeError on a short or lying
// message; bytes after the record are ignored. The reader reads the bytes where
// they are: they must outlive it.
class MessageReader {
 public:
  MessageReader(const void* data, size_t size);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  uint16_t readTag();

  template <class Record>
  Record readRecord() {
    Record record{};
    read(record);
    return record;
  }

  template <class Record>
  void read(Record& record) {
    BudgetScope scope(stream_.rdbuf());
    try {
      archive_(record);
    } catch (const cereal::Exception& e) {
      throw DecodeError(e.what());
    }
  }

  // Bytes not read yet.
  size_t remaining() const;

 private:
  // While a read runs on this thread, counts are checked against what its
  // stream still holds (see the string and list loaders in the .cpp).
  struct BudgetScope {
    explicit BudgetScope(std::streambuf* buf);
    ~BudgetScope();
    std::streambuf* saved;
  };

  // A read-only view of the message's bytes as a stream buffer.
  class ViewBuffer : public std::streambuf {
   public:
    ViewBuffer(const void* data, size_t size);
  };

  ViewBuffer buffer_;
  std::istream stream_;
  cereal::BinaryInputArchive archive_;
};

// Loaders that refuse a count larger than the bytes left in the message before
// reserving anything; cereal's generic ones would resize first. And one for
// bool that reads any nonzero byte as true: cereal's would copy the byte into
// the bool as it is, and a bool holding neither 0 nor 1 is undefined.
namespace cereal {
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::string& str);
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::vector<int32_t>& list);
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, bool& value);
}  // namespace cereal
