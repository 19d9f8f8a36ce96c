// Seams for tests and tools: a recorder of drawing calls, injected input and
// read-back of the rendered frame.
#pragma once

#include <string>
#include <vector>

#include "gfx/gfx.h"

namespace gfx::testing {

// One drawing call as it was made. Fields a kind does not use stay zero.
struct DrawCall {
  enum Kind { Clear, Rectangle, Circle, CircleLines, Text, WindowSize } kind;
  int x, y, width, height;
  float radius;
  int font_size;
  std::string text;
  Color color;
};

void StartRecording(std::vector<DrawCall>* sink);  // every drawing call (and SetWindowSize) is appended while recording
void StopRecording();

// Input is injected as real events into the open window's queue and is seen
// from the next BeginDrawing; without a window it is dropped.
void PressKey(int key);
void ReleaseKey(int key);
void TypeText(const char* utf8);  // GetCharPressed yields its code points
void RequestClose();              // as if the window's close button were pressed

// Read-back of completed frames. It is off at start, as it costs a copy of
// every frame; while it is on, EndDrawing copies each frame out before showing
// it, and the two calls below see the last frame so copied.
void SetFrameReadBack(bool on);
bool SaveScreenshot(const char* png_path);  // the last completed frame as a PNG file; false on failure
Color GetPixel(int x, int y);               // of the last completed frame; {0,0,0,0} outside it or with no window

// The clock that EndDrawing paces frames by: monotonic nanoseconds, and a wait
// until a reading. Members left empty use the real monotonic clock.
struct PaceClock {
  long long (*now_ns)() = nullptr;
  void (*sleep_until_ns)(long long due_ns) = nullptr;
};
void UsePaceClock(PaceClock clock);  // also restarts the pacing schedule

// PNG encoding of 8-bit RGBA rows, top row first, with stored deflate blocks.
std::vector<unsigned char> EncodePng(const unsigned char* rgba, int width, int height);

}  // namespace gfx::testing
