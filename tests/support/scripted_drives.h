// Scripted drives of the server's dispatch and the client's message pump from
// raw bytes, shared by the libFuzzer targets and the replay of their corpora in
// the test suite.
//
// A server script is a run of steps, each led by one byte whose low three bits
// pick one of eight connections:
//   bits 3-4 = 0 or 1  a message: a little-endian uint16 length, then that many
//                      bytes (fewer when the script ends first), handed to the
//                      server's dispatch as if it had arrived on that connection
//   bits 3-4 = 2       the connection drops (closed by its peer when bit 5 is
//                      clear, timed out when set); a fresh one takes its place
//   bits 3-4 = 3       one more byte s: a status notice with new state s % 6 and
//                      old state s / 6 % 6
//
// A client script is a run of steps, each led by one byte:
//   op % 3 = 0  a message from the server, length and bytes as above
//   op % 3 = 1  one predicted tick as the match scene runs it: uint16 tick,
//               uint16 buttons (bit i = the i-th button in wire order)
//   op % 3 = 2  a run of (next byte) predicted ticks after the newest one
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sends the programs' standard output to nowhere: fuzzers run millions of
// steps that each print a line.
void silenceStandardOutput();

// Each returns an empty text when every step kept the program's invariants,
// otherwise a description of the first one broken (the script stops there).
// Server: a room's player count equals its filled slots (0 to 4), it plays
// exactly when all four are filled, free slots have no nickname and no ping,
// and every seated connection holds one slot, in the room its entry names.
// Client: the input history holds at most its capacity.
std::string runServerScript(const uint8_t* data, size_t size);
std::string runClientScript(const uint8_t* data, size_t size);
