// The wire records that client and server exchange, and their encoding.
//
// Every message is one MessageTag followed by exactly one record, both written
// by one archive in cereal's binary layout: little-endian, no padding, strings
// and lists with a 64-bit count, fixed arrays without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <cereal/cereal.hpp>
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

// The cereal archives that messages are written and read with. They lay bytes
// out exactly as cereal's BinaryOutputArchive and BinaryInputArchive do, but
// write straight into a string and read straight from the message's bytes:
// no stream, no virtual call per field, no copy of the message.
class WireOutputArchive : public cereal::OutputArchive<WireOutputArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit WireOutputArchive(std::string& out)
      : cereal::OutputArchive<WireOutputArchive, cereal::AllowEmptyClassElision>(this), out_(out) {}

  void saveBinary(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

class WireInputArchive : public cereal::InputArchive<WireInputArchive, cereal::AllowEmptyClassElision> {
 public:
  WireInputArchive(const void* data, size_t size)
      : cereal::InputArchive<WireInputArchive, cereal::AllowEmptyClassElision>(this),
        next_(static_cast<const char*>(data)),
        end_(next_ + size) {}

  // Raises cereal::Exception, having read nothing, when fewer than `size` bytes are left.
  void loadBinary(void* data, size_t size) {
    if (size > remaining()) {
      throw cereal::Exception("the message ends " + std::to_string(size - remaining()) + " bytes too early");
    }
    if (size > 0) std::memcpy(data, next_, size);
    next_ += size;
  }

  size_t remaining() const { return static_cast<size_t>(end_ - next_); }

 private:
  const char* next_;
  const char* end_;
};

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_SAVE_FUNCTION_NAME(WireOutputArchive& ar, const T& t) {
  ar.saveBinary(std::addressof(t), sizeof(t));
}
template <class T>
std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar,
                                                                                                 T& t) {
  ar.loadBinary(std::addressof(t), sizeof(t));
}
template <class Archive, class T>
std::enable_if_t<std::is_same_v<Archive, WireOutputArchive> || std::is_same_v<Archive, WireInputArchive>>
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, cereal::NameValuePair<T>& t) {
  ar(t.value);
}
template <class Archive, class T>
std::enable_if_t<std::is_same_v<Archive, WireOutputArchive> || std::is_same_v<Archive, WireInputArchive>>
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, cereal::SizeTag<T>& t) {
  ar(t.size);
}
template <class T>
void CEREAL_SAVE_FUNCTION_NAME(WireOutputArchive& ar, const cereal::BinaryData<T>& bd) {
  ar.saveBinary(bd.data, static_cast<size_t>(bd.size));
}
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, cereal::BinaryData<T>& bd) {
  ar.loadBinary(bd.data, static_cast<size_t>(bd.size));
}

// Loaders that refuse a count larger than the bytes left in the message before
// reserving anything; cereal's generic ones would resize first. And one for
// bool that reads any nonzero byte as true: copying the byte into the bool as
// it is would leave a bool holding neither 0 nor 1, which is undefined.
void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, std::string& str);
void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, std::vector<int32_t>& list);
void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, bool& value);

CEREAL_SETUP_ARCHIVE_TRAITS(WireInputArchive, WireOutputArchive)

// Writes a tag and one record into `out`, replacing what it held: the whole
// message. A caller that keeps `out` for its next message keeps its capacity,
// so steady encoding allocates nothing.
template <class Record>
void encodeMessageInto(std::string& out, uint16_t type, const Record& record) {
  out.clear();
  WireOutputArchive archive(out);
  const MessageTag tag{type};
  archive(tag, record);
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
  MessageReader(const void* data, size_t size) : archive_(data, size) {}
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
    try {
      archive_(record);
    } catch (const cereal::Exception& e) {
      throw DecodeError(e.what());
    }
  }

  // Bytes not read yet.
  size_t remaining() const { return archive_.remaining(); }

 private:
  WireInputArchive archive_;
};
