// Scripted drives of the server's dispatch and the client's message pump from
// raw bytes, shared by the libFuzzer targets and the replay of their corpora in
// the test suite.
//
// A server script is a run of steps, each led by one byte whose low three bits
// pick one of eight connections:
//   bits 3-4 = 0       a message: a little-endian uint16 length, then that many
//                      bytes (fewer when the script ends first), handed to the
//                      server's dispatch as if it had arrived on that connection
//   bits 3-4 = 1       one more byte n: time passes, every playing room's
//                      simulation thread makes n % 64 + 1 passes of its loop
//                      (about 15 ms of the match each); the rooms' clocks move
//                      only here, so a script plays out the same on every run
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
//
// A net script is a run of steps, each led by one byte op:
//   op % 16 = 15  catch up: the layer has read and handled every datagram sent
//                 so far (connect requests of the harness's own have been
//                 answered after them); its notices and messages are taken,
//                 and each sender reads what the listen socket sent it
//   otherwise     a datagram: a little-endian uint16 length, then that many
//                 bytes, sent from plain UDP sender op % 4 to a listen socket
//                 of the message layer on 127.0.0.1; as they are when op & 16
//                 is clear, else as the peer the sender became (below)
// A sender reads the answers to its connect requests as a real peer does: the
// id and session the answer names for the connection, the answer's sequence
// number and the sent time of its latest arrival, for the latest connect id
// answered. Sent as that peer, a datagram's header names the id and session
// (its flags kept), and every acknowledgement on channel 0xff acknowledges the
// answer with its sequence number and sent time; a sender that has read no
// answer sends its datagram as it is. When the sender has sent a datagram
// naming no peer (a connect request) since the last catch-up, one is made
// first, so that what it has read never depends on the layer's timing.
// Each script has a fresh listen socket; every connection reported is
// accepted, and closed when it ends.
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
// nicknames keep their length limit, each slot's queued inputs their bound and
// a waiting room has none, every value of a room's match state is finite and
// its ball in a known state, every seated connection holds one slot, in the
// room its entry names; and once the script's connections have all left, the
// server is empty again. One server serves every script.
// Client: the input history holds at most its capacity.
std::string runServerScript(const uint8_t* data, size_t size);
std::string runClientScript(const uint8_t* data, size_t size);
// Net: each connection's notices follow its life (connecting, connected,
// ended, with the old state as last reported) and stop once it is let go;
// every message comes on a reported connection that is not let go, within the
// size limit; and the layer keeps answering connect requests.
std::string runNetScript(const uint8_t* data, size_t size);
