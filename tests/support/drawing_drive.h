// A scripted drive of the client's drawing of whatever the server sent: the
// messages go through the client's own handling, and each frame draws the
// scene the frame loop would choose (room selection, waiting room or match)
// into a headless window. Shared by the libFuzzer target and the replay of its
// corpus in the test suite.
//
// A script is a run of steps, each led by one byte:
//   op % 3 = 0  a message from the server: a little-endian uint16 length, then
//               that many bytes (fewer when the script ends first)
//   op % 3 = 1  one frame, from two more bytes a and b: the window size is
//               entry a % 4 of the settings' sizes, the debug overlay is on
//               when bit 2 of a is set, and the frame lasts b / 256 s (so
//               the match runs up to 63 ticks in it)
//   op % 3 = 2  the marked room: a little-endian uint32
// Frames past the 32nd of a script are not drawn, so that one input stays cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens the headless window the scripts draw into (the offscreen video driver
// and the software renderer, unless SDL_VIDEODRIVER and SDL_RENDER_DRIVER name
// others). Called once per process; each script also calls it.
void openDrawingWindow();

// Returns an empty text when every frame kept the drawing's bounds, otherwise
// a description of the first one broken (the script stops there): a frame makes
// at most 64 drawing calls, no drawn text is longer than 128 bytes, and the
// input history holds at most its capacity.
std::string runClientDrawingScript(const uint8_t* data, size_t size);
