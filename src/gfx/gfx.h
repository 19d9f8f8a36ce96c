// Window, 2D drawing, text and keyboard for the client: a small immediate-mode
// layer. One window per process; every call is made from the thread that
// opened it. Coordinates are window pixels, (0, 0) the top-left corner.
//
// Drawing calls made while no window is open do nothing (the test recorder
// still sees them), and MeasureText works without a window, so drawing code
// can be exercised without a display.
#pragma once

namespace gfx {

struct Color {
  unsigned char r, g, b, a;
};

inline constexpr Color RED{230, 41, 55, 255};
inline constexpr Color DARKBLUE{0, 82, 172, 255};
inline constexpr Color DARKPURPLE{112, 31, 126, 255};
inline constexpr Color DARKGREEN{0, 117, 44, 255};
inline constexpr Color WHITE{255, 255, 255, 255};
inline constexpr Color BLUE{0, 121, 241, 255};
inline constexpr Color YELLOW{253, 249, 0, 255};
inline constexpr Color RAYWHITE{245, 245, 245, 255};
inline constexpr Color LIGHTGRAY{200, 200, 200, 255};
inline constexpr Color BLACK{0, 0, 0, 255};
inline constexpr Color BEIGE{211, 176, 131, 255};

inline constexpr bool operator==(Color a, Color b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}
inline constexpr bool operator!=(Color a, Color b) { return !(a == b); }

// Key codes: letters are their upper-case ASCII code.
enum KeyboardKey {
  KEY_NULL = 0,
  KEY_SPACE = 32,
  KEY_A = 65, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
  KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
  KEY_ESCAPE = 256,
  KEY_ENTER = 257,
  KEY_BACKSPACE = 259,
  KEY_RIGHT = 262,
  KEY_LEFT = 263,
  KEY_DOWN = 264,
  KEY_UP = 265,
};

void InitWindow(int width, int height, const char* title);  // opens the window; also catches SIGINT and SIGTERM
void CloseWindow();                                          // closes the window and restores the signal handlers
bool WindowShouldClose();     // true once asked to close (close button, window manager, exit key, SIGINT, SIGTERM) or with no window
void SetWindowSize(int width, int height);  // resizes the window; later frames have the new size
void SetTargetFPS(int fps);   // EndDrawing keeps frames at most fps per second; 0 or less: no limit
void SetExitKey(int key);     // pressing this key closes the window (Escape at start); KEY_NULL: none

void BeginDrawing();          // starts a frame; polls events: key state changes only here
void EndDrawing();            // presents the frame and paces to the target FPS

void ClearBackground(Color color);                                    // fills the whole frame
void DrawRectangle(int x, int y, int width, int height, Color color); // filled; nothing if a side is <= 0
void DrawCircle(int center_x, int center_y, float radius, Color color);      // filled disc around a pixel
void DrawCircleLines(int center_x, int center_y, float radius, Color color); // one-pixel ring
void DrawText(const char* text, int x, int y, int font_size, Color color);   // top-left at (x, y), line height font_size
int MeasureText(const char* text, int font_size);  // width in pixels that DrawText covers

// A frame shows at most one change of each key: a key pressed and released
// within one frame is down in that frame and released in the next.
bool IsKeyDown(int key);      // held in the current frame
bool IsKeyReleased(int key);  // went up between the previous frame and this one
int GetCharPressed();         // next typed code point of this frame, 0 when none left

}  // namespace gfx
