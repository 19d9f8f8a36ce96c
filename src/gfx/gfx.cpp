// The SDL2 backend of the drawing layer. All state lives in one static
// platform record; nothing here is thread-safe.
//
// Frames are drawn into one of two target textures and copied to the window
// at EndDrawing, so the last completed frame stays readable (GetPixel,
// SaveScreenshot) while the next one is drawn. Circles are drawn as rows of
// rectangles so their pixels do not depend on the renderer in use.
#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"

#ifndef KELVARO_FONT_PATH
#define KELVARO_FONT_PATH "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#endif

namespace gfx {
namespace {

constexpr int kKeyCount = 512;           // key codes are below this
constexpr int kCharQueueSize = 256;      // typed code points kept per frame
constexpr int kTextUnusedFrames = 3;     // a cached text unused this many frames is dropped
constexpr size_t kTextCacheLimit = 1024; // beyond this, texts are rendered without caching
constexpr size_t kFontCacheLimit = 64;   // distinct font sizes kept open
constexpr int64_t kCatchUpFrames = 8;    // frames of lag that pacing still makes up
constexpr int kMaxPendingKeyChanges = 8; // per key: changes not shown yet; older taps beyond are dropped

struct KeyMapping {
  SDL_Scancode scancode;
  int key;
};

constexpr KeyMapping kKeyTable[] = {
    {SDL_SCANCODE_SPACE, KEY_SPACE},   {SDL_SCANCODE_A, KEY_A},         {SDL_SCANCODE_B, KEY_B},
    {SDL_SCANCODE_C, KEY_C},           {SDL_SCANCODE_D, KEY_D},         {SDL_SCANCODE_E, KEY_E},
    {SDL_SCANCODE_F, KEY_F},           {SDL_SCANCODE_G, KEY_G},         {SDL_SCANCODE_H, KEY_H},
    {SDL_SCANCODE_I, KEY_I},           {SDL_SCANCODE_J, KEY_J},         {SDL_SCANCODE_K, KEY_K},
    {SDL_SCANCODE_L, KEY_L},           {SDL_SCANCODE_M, KEY_M},         {SDL_SCANCODE_N, KEY_N},
    {SDL_SCANCODE_O, KEY_O},           {SDL_SCANCODE_P, KEY_P},         {SDL_SCANCODE_Q, KEY_Q},
    {SDL_SCANCODE_R, KEY_R},           {SDL_SCANCODE_S, KEY_S},         {SDL_SCANCODE_T, KEY_T},
    {SDL_SCANCODE_U, KEY_U},           {SDL_SCANCODE_V, KEY_V},         {SDL_SCANCODE_W, KEY_W},
    {SDL_SCANCODE_X, KEY_X},           {SDL_SCANCODE_Y, KEY_Y},         {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_ESCAPE, KEY_ESCAPE}, {SDL_SCANCODE_RETURN, KEY_ENTER}, {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE},
    {SDL_SCANCODE_RIGHT, KEY_RIGHT},   {SDL_SCANCODE_LEFT, KEY_LEFT},   {SDL_SCANCODE_DOWN, KEY_DOWN},
    {SDL_SCANCODE_UP, KEY_UP},
};

struct Frame {
  SDL_Texture* texture = nullptr;
  int width = 0, height = 0;
};

struct CachedText {
  SDL_Texture* texture;
  int width, height;
  uint64_t last_frame;
};

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) { g_signalled = 1; }

struct Platform {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  Frame frames[2];
  int drawing = 0;       // index of the frame being drawn
  int completed = -1;    // index of the last completed frame, -1 before the first
  uint64_t frame_count = 0;

  std::vector<unsigned char> snapshot;  // pixels of the completed frame, read lazily
  uint64_t snapshot_frame = UINT64_MAX;

  bool should_close = false;
  int exit_key = KEY_ESCAPE;
  struct sigaction old_sigint {}, old_sigterm {};

  int64_t frame_period_ns = 0;  // 0: no pacing
  int64_t pace_anchor_ns = 0;
  int64_t paced_frames = 0;

  bool key_down[kKeyCount] = {};
  bool key_was_down[kKeyCount] = {};
  int key_pending[kKeyCount] = {};  // changes of state received but not shown yet
  int key_of_scancode[SDL_NUM_SCANCODES] = {};
  int chars[kCharQueueSize] = {};
  int char_count = 0, char_read = 0;

  bool ttf_ready = false, font_failed = false;
  std::unordered_map<int, TTF_Font*> fonts;  // by pixel line height
  std::unordered_map<std::string, CachedText> texts;

  std::vector<testing::DrawCall>* recording = nullptr;
} P;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void record(testing::DrawCall call) {
  if (P.recording) P.recording->push_back(std::move(call));
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at s; returns its length, 0 if s
// does not start one.
int decodeUtf8(const unsigned char* s, uint32_t* cp) {
  if (s[0] < 0x80) {
    *cp = s[0];
    return 1;
  }
  int len;
  uint32_t c, min;
  if ((s[0] & 0xE0) == 0xC0) {
    len = 2, c = s[0] & 0x1F, min = 0x80;
  } else if ((s[0] & 0xF0) == 0xE0) {
    len = 3, c = s[0] & 0x0F, min = 0x800;
  } else if ((s[0] & 0xF8) == 0xF0) {
    len = 4, c = s[0] & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating zero
    c = (c << 6) | (s[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Texts are bytes: well-formed UTF-8 passes through, any other byte is taken
// as the Latin-1 character of the same value.
std::string toUtf8(const char* text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    uint32_t cp;
    int len = decodeUtf8(s, &cp);
    if (len == 0) {
      cp = *s;
      len = 1;
    }
    appendUtf8(out, cp);
    s += len;
  }
  return out;
}

// The font whose line height is as close to size pixels as it can be
// without exceeding it; nullptr if the font file cannot be read.
TTF_Font* fontForSize(int size) {
  auto found = P.fonts.find(size);
  if (found != P.fonts.end()) return found->second;
  if (P.font_failed) return nullptr;
  if (!P.ttf_ready) {
    if (TTF_Init() != 0) {
      std::printf("WARNING: cannot start the font renderer: %s\n", TTF_GetError());
      std::fflush(stdout);
      P.font_failed = true;
      return nullptr;
    }
    P.ttf_ready = true;
  }
  if (P.fonts.size() >= kFontCacheLimit) {
    for (auto& [s, f] : P.fonts) TTF_CloseFont(f);
    P.fonts.clear();
  }
  // This face's line height is about 1.16 em: start near it and step to the
  // largest point size that fits. The steps are bounded in case the font
  // refuses a size.
  int points = static_cast<int>(std::max<int64_t>(1, int64_t{size} * 6 / 7));
  TTF_Font* font = TTF_OpenFont(KELVARO_FONT_PATH, points);
  if (!font) {
    std::printf("WARNING: cannot open font %s: %s\n", KELVARO_FONT_PATH, TTF_GetError());
    std::fflush(stdout);
    P.font_failed = true;
    return nullptr;
  }
  for (int step = 0; step < 64 && points > 1 && TTF_FontHeight(font) > size; ++step)
    TTF_SetFontSize(font, --points);
  for (int step = 0; step < 64 && points < INT32_MAX; ++step) {
    if (TTF_SetFontSize(font, points + 1) != 0 || TTF_FontHeight(font) > size) break;
    ++points;
  }
  TTF_SetFontSize(font, points);
  P.fonts.emplace(size, font);
  return font;
}

bool windowOpen() { return P.renderer != nullptr; }

Frame& drawingFrame() { return P.frames[P.drawing]; }

void destroyTexts() {
  for (auto& [key, entry] : P.texts) SDL_DestroyTexture(entry.texture);
  P.texts.clear();
}

// Fonts are opened again when next needed.
void closeFonts() {
  for (auto& [size, font] : P.fonts) TTF_CloseFont(font);
  P.fonts.clear();
  if (P.ttf_ready) TTF_Quit();
  P.ttf_ready = false;
}

// (Re)creates the drawing frame when the window's size changed.
void fitDrawingFrame() {
  int w = 0, h = 0;
  SDL_GetWindowSize(P.window, &w, &h);
  Frame& f = drawingFrame();
  if (f.texture && f.width == w && f.height == h) {
    SDL_SetRenderTarget(P.renderer, f.texture);
    return;
  }
  if (f.texture) SDL_DestroyTexture(f.texture);
  f.texture = SDL_CreateTexture(P.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_TARGET, w, h);
  f.width = f.texture ? w : 0;
  f.height = f.texture ? h : 0;
  SDL_SetRenderTarget(P.renderer, f.texture);
  if (f.texture) {
    SDL_SetRenderDrawBlendMode(P.renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(P.renderer, 0, 0, 0, 255);
    SDL_RenderClear(P.renderer);
  }
}

void setDrawColor(Color c) {
  SDL_SetRenderDrawBlendMode(P.renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(P.renderer, c.r, c.g, c.b, c.a);
}

// One horizontal run of pixels [x0, x1] on row y, clipped to the frame.
void addSpan(std::vector<SDL_Rect>& spans, double x0, double x1, int y) {
  const int w = drawingFrame().width;
  x0 = std::max(x0, 0.0);
  x1 = std::min(x1, static_cast<double>(w) - 1);
  if (x0 > x1) return;
  spans.push_back({static_cast<int>(x0), y, static_cast<int>(x1) - static_cast<int>(x0) + 1, 1});
}

// Rows of the frame that a circle of radius r around cy can touch.
bool circleRows(int cy, double r, int* first, int* last) {
  const double h = drawingFrame().height;
  double top = std::max(cy - std::ceil(r), 0.0);
  double bottom = std::min(cy + std::ceil(r), h - 1);
  if (top > bottom) return false;
  *first = static_cast<int>(top);
  *last = static_cast<int>(bottom);
  return true;
}

// A key event that changes the key's newest state queues one change. Repeats
// of the newest state change nothing.
void queueKeyChange(int key, bool down) {
  int& pending = P.key_pending[key];
  const bool newest = P.key_down[key] != (pending % 2 == 1);
  if (down == newest) return;
  if (pending == kMaxPendingKeyChanges) pending -= 2;  // drop the oldest tap; the newest state stays
  ++pending;
}

// A frame shows at most one change of each key: a press and a release that
// arrive within one frame are down in that frame and released in the next, so
// no tap goes unseen however long a frame takes. A key held across frames
// changes in the frame its event arrives, unless an earlier tap of it is still
// being shown.
void showNextKeyChanges() {
  for (const KeyMapping& m : kKeyTable) {
    if (P.key_pending[m.key] > 0) {
      P.key_down[m.key] = !P.key_down[m.key];
      --P.key_pending[m.key];
    }
  }
}

void pollEvents() {
  std::copy(std::begin(P.key_down), std::end(P.key_down), std::begin(P.key_was_down));
  P.char_count = 0;
  P.char_read = 0;
  const Uint32 window_id = SDL_GetWindowID(P.window);
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_QUIT:
        P.should_close = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == window_id) P.should_close = true;
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const int sc = e.key.keysym.scancode;
        if (sc < 0 || sc >= SDL_NUM_SCANCODES) break;
        const int key = P.key_of_scancode[sc];
        if (key != KEY_NULL) queueKeyChange(key, e.type == SDL_KEYDOWN);
        break;
      }
      case SDL_TEXTINPUT: {
        const auto* s = reinterpret_cast<const unsigned char*>(e.text.text);
        const auto* end = s + strnlen(e.text.text, sizeof e.text.text);
        while (s < end) {
          uint32_t cp;
          int len = decodeUtf8(s, &cp);
          if (len == 0 || s + len > end) {  // a stray byte: skip it
            ++s;
            continue;
          }
          if (P.char_count < kCharQueueSize) P.chars[P.char_count++] = static_cast<int>(cp);
          s += len;
        }
        break;
      }
      default:
        break;
    }
  }
  showNextKeyChanges();
  if (P.exit_key > KEY_NULL && P.exit_key < kKeyCount && P.key_down[P.exit_key] && !P.key_was_down[P.exit_key])
    P.should_close = true;
}

// Sleeps until the next frame is due. Deadlines are counted from an anchor so
// that sleep overshoot does not accumulate, and frames delayed by a short
// hiccup catch up; after a long stall the count restarts instead of letting
// the frames that follow race to make up for it.
void paceFrame() {
  if (P.frame_period_ns <= 0) return;
  const int64_t now = nowNs();
  int64_t due = P.pace_anchor_ns + (P.paced_frames + 1) * P.frame_period_ns;
  if (P.pace_anchor_ns == 0 || now > due + kCatchUpFrames * P.frame_period_ns) {
    P.pace_anchor_ns = now;
    P.paced_frames = 0;
    return;
  }
  ++P.paced_frames;
  if (now >= due) return;
  timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_signalled) {
  }
}

SDL_Texture* textTexture(const std::string& utf8, int font_size, int* w, int* h, bool* owned) {
  std::string key = std::to_string(font_size);
  key += '\n';
  key += utf8;
  auto found = P.texts.find(key);
  if (found != P.texts.end()) {
    found->second.last_frame = P.frame_count;
    *w = found->second.width;
    *h = found->second.height;
    *owned = false;
    return found->second.texture;
  }
  TTF_Font* font = fontForSize(font_size);
  if (!font) return nullptr;
  SDL_Surface* surface = TTF_RenderUTF8_Blended(font, utf8.c_str(), SDL_Color{255, 255, 255, 255});
  if (!surface) return nullptr;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(P.renderer, surface);
  *w = surface->w;
  *h = surface->h;
  SDL_FreeSurface(surface);
  if (!texture) return nullptr;
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  *owned = P.texts.size() >= kTextCacheLimit;
  if (!*owned) P.texts.emplace(std::move(key), CachedText{texture, *w, *h, P.frame_count});
  return texture;
}

void evictUnusedTexts() {
  for (auto it = P.texts.begin(); it != P.texts.end();) {
    if (it->second.last_frame + kTextUnusedFrames < P.frame_count) {
      SDL_DestroyTexture(it->second.texture);
      it = P.texts.erase(it);
    } else {
      ++it;
    }
  }
}

// Pixels of the last completed frame as RGBA rows; false if there is none.
bool readCompletedFrame(int* w, int* h) {
  if (!windowOpen() || P.completed < 0) return false;
  const Frame& f = P.frames[P.completed];
  if (!f.texture) return false;
  if (P.snapshot_frame != P.frame_count) {
    P.snapshot.resize(static_cast<size_t>(f.width) * f.height * 4);
    SDL_SetRenderTarget(P.renderer, f.texture);
    int rc = SDL_RenderReadPixels(P.renderer, nullptr, SDL_PIXELFORMAT_RGBA32, P.snapshot.data(), f.width * 4);
    SDL_SetRenderTarget(P.renderer, drawingFrame().texture);
    if (rc != 0) return false;
    P.snapshot_frame = P.frame_count;
  }
  *w = f.width;
  *h = f.height;
  return true;
}

SDL_Scancode scancodeOf(int key) {
  for (const KeyMapping& m : kKeyTable)
    if (m.key == key) return m.scancode;
  return SDL_SCANCODE_UNKNOWN;
}

void pushKey(int key, bool down) {
  if (!windowOpen()) return;
  SDL_Scancode sc = scancodeOf(key);
  if (sc == SDL_SCANCODE_UNKNOWN) return;
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(P.window);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  SDL_PushEvent(&e);
}

}  // namespace

void InitWindow(int width, int height, const char* title) {
  if (windowOpen()) return;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // ours below end the frame loop instead
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::printf("WARNING: cannot start the video system: %s\n", SDL_GetError());
    std::fflush(stdout);
    return;
  }
  P.window = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                              SDL_WINDOW_SHOWN);
  if (P.window) {
    P.renderer = SDL_CreateRenderer(P.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
    if (!P.renderer) P.renderer = SDL_CreateRenderer(P.window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (!P.renderer) {
    std::printf("WARNING: cannot open a window: %s\n", SDL_GetError());
    std::fflush(stdout);
    if (P.window) SDL_DestroyWindow(P.window);
    P.window = nullptr;
    SDL_Quit();
    return;
  }

  for (int& k : P.key_of_scancode) k = KEY_NULL;
  for (const KeyMapping& m : kKeyTable) P.key_of_scancode[m.scancode] = m.key;
  std::fill(std::begin(P.key_down), std::end(P.key_down), false);
  std::fill(std::begin(P.key_was_down), std::end(P.key_was_down), false);
  std::fill(std::begin(P.key_pending), std::end(P.key_pending), 0);
  P.char_count = P.char_read = 0;
  P.should_close = false;
  P.drawing = 0;
  P.completed = -1;
  P.pace_anchor_ns = 0;
  fitDrawingFrame();
  SDL_StartTextInput();

  g_signalled = 0;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &P.old_sigint);
  sigaction(SIGTERM, &sa, &P.old_sigterm);
}

void CloseWindow() {
  if (!windowOpen()) return;
  sigaction(SIGINT, &P.old_sigint, nullptr);
  sigaction(SIGTERM, &P.old_sigterm, nullptr);
  SDL_StopTextInput();
  destroyTexts();
  closeFonts();
  for (Frame& f : P.frames) {
    if (f.texture) SDL_DestroyTexture(f.texture);
    f = Frame{};
  }
  SDL_DestroyRenderer(P.renderer);
  SDL_DestroyWindow(P.window);
  P.renderer = nullptr;
  P.window = nullptr;
  P.snapshot.clear();
  P.snapshot_frame = UINT64_MAX;
  SDL_Quit();
}

bool WindowShouldClose() { return !windowOpen() || P.should_close || g_signalled; }

void SetWindowSize(int width, int height) {
  record({testing::DrawCall::WindowSize, 0, 0, width, height, 0.0f, 0, {}, {}});
  if (windowOpen()) SDL_SetWindowSize(P.window, width, height);
}

void SetTargetFPS(int fps) {
  P.frame_period_ns = fps > 0 ? 1000000000 / fps : 0;
  P.pace_anchor_ns = 0;
}

void SetExitKey(int key) { P.exit_key = key; }

void BeginDrawing() {
  if (!windowOpen()) return;
  pollEvents();
  fitDrawingFrame();
}

void EndDrawing() {
  if (!windowOpen()) return;
  SDL_SetRenderTarget(P.renderer, nullptr);
  SDL_SetRenderDrawBlendMode(P.renderer, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(P.renderer, 0, 0, 0, 255);
  SDL_RenderClear(P.renderer);
  if (drawingFrame().texture) {
    SDL_SetTextureBlendMode(drawingFrame().texture, SDL_BLENDMODE_NONE);
    SDL_Rect dst{0, 0, drawingFrame().width, drawingFrame().height};
    SDL_RenderCopy(P.renderer, drawingFrame().texture, nullptr, &dst);
  }
  SDL_RenderPresent(P.renderer);
  P.completed = P.drawing;
  P.drawing ^= 1;
  ++P.frame_count;
  evictUnusedTexts();
  fitDrawingFrame();
  paceFrame();
}

void ClearBackground(Color color) {
  record({testing::DrawCall::Clear, 0, 0, 0, 0, 0.0f, 0, {}, color});
  if (!windowOpen()) return;
  SDL_SetRenderDrawBlendMode(P.renderer, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(P.renderer, color.r, color.g, color.b, color.a);
  SDL_RenderClear(P.renderer);
}

void DrawRectangle(int x, int y, int width, int height, Color color) {
  record({testing::DrawCall::Rectangle, x, y, width, height, 0.0f, 0, {}, color});
  if (!windowOpen() || width <= 0 || height <= 0) return;
  // Clipped to the frame here, in 64 bits: SDL's software renderer adds a side
  // to its corner in int, and an overflow there makes it write outside the frame.
  const Frame& f = drawingFrame();
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t{x} + width, f.width);
  const int64_t bottom = std::min<int64_t>(int64_t{y} + height, f.height);
  if (left >= right || top >= bottom) return;
  setDrawColor(color);
  SDL_Rect r{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
             static_cast<int>(bottom - top)};
  SDL_RenderFillRect(P.renderer, &r);
}

// Covers the pixels whose centre lies within radius of the centre pixel's.
void DrawCircle(int center_x, int center_y, float radius, Color color) {
  record({testing::DrawCall::Circle, center_x, center_y, 0, 0, radius, 0, {}, color});
  const double r = radius;
  int first, last;
  if (!windowOpen() || !(r > 0) || !circleRows(center_y, r, &first, &last)) return;
  std::vector<SDL_Rect> spans;
  for (int y = first; y <= last; ++y) {
    const double dy = static_cast<double>(y) - center_y;
    const double room = r * r - dy * dy;
    if (room < 0) continue;
    const double half = std::floor(std::sqrt(room));
    addSpan(spans, center_x - half, center_x + half, y);
  }
  setDrawColor(color);
  SDL_RenderFillRects(P.renderer, spans.data(), static_cast<int>(spans.size()));
}

// Covers the pixels whose centre lies at a distance d from the centre
// pixel's with radius - 0.5 <= d < radius + 0.5: a ring one pixel thick.
void DrawCircleLines(int center_x, int center_y, float radius, Color color) {
  record({testing::DrawCall::CircleLines, center_x, center_y, 0, 0, radius, 0, {}, color});
  const double r = radius;
  int first, last;
  if (!windowOpen() || !(r > 0) || !circleRows(center_y, r + 0.5, &first, &last)) return;
  const double outer = (r + 0.5) * (r + 0.5);
  const double inner = r > 0.5 ? (r - 0.5) * (r - 0.5) : 0.0;
  std::vector<SDL_Rect> spans;
  for (int y = first; y <= last; ++y) {
    const double dy = static_cast<double>(y) - center_y;
    const double room_out = outer - dy * dy;
    if (room_out <= 0) continue;
    const double half_out = std::ceil(std::sqrt(room_out)) - 1;  // largest dx with dx^2 < room_out
    const double room_in = inner - dy * dy;
    const double half_in = room_in > 0 ? std::ceil(std::sqrt(room_in)) - 1 : -1;  // dx^2 < room_in are inside
    if (half_in < 0) {
      addSpan(spans, center_x - half_out, center_x + half_out, y);
    } else {
      addSpan(spans, center_x - half_out, center_x - half_in - 1, y);
      addSpan(spans, center_x + half_in + 1, center_x + half_out, y);
    }
  }
  setDrawColor(color);
  SDL_RenderFillRects(P.renderer, spans.data(), static_cast<int>(spans.size()));
}

void DrawText(const char* text, int x, int y, int font_size, Color color) {
  record({testing::DrawCall::Text, x, y, 0, 0, 0.0f, font_size, text ? text : "", color});
  if (!windowOpen() || !text || !*text || font_size <= 0) return;
  int w, h;
  bool owned;
  SDL_Texture* texture = textTexture(toUtf8(text), font_size, &w, &h, &owned);
  if (!texture) return;
  SDL_SetTextureColorMod(texture, color.r, color.g, color.b);
  SDL_SetTextureAlphaMod(texture, color.a);
  SDL_Rect dst{x, y, w, h};
  SDL_RenderCopy(P.renderer, texture, nullptr, &dst);
  if (owned) SDL_DestroyTexture(texture);
}

int MeasureText(const char* text, int font_size) {
  if (!text || !*text || font_size <= 0) return 0;
  TTF_Font* font = fontForSize(font_size);
  int w = 0, h = 0;
  if (!font || TTF_SizeUTF8(font, toUtf8(text).c_str(), &w, &h) != 0) return 0;
  return w;
}

bool IsKeyDown(int key) { return key > KEY_NULL && key < kKeyCount && P.key_down[key]; }

bool IsKeyReleased(int key) {
  return key > KEY_NULL && key < kKeyCount && P.key_was_down[key] && !P.key_down[key];
}

int GetCharPressed() { return P.char_read < P.char_count ? P.chars[P.char_read++] : 0; }

namespace testing {

void StartRecording(std::vector<DrawCall>* sink) { P.recording = sink; }

void StopRecording() { P.recording = nullptr; }

void PressKey(int key) { pushKey(key, true); }

void ReleaseKey(int key) { pushKey(key, false); }

void TypeText(const char* utf8) {
  if (!windowOpen() || !utf8) return;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(P.window);
  size_t used = 0;
  // One event per run of whole characters that fits its buffer.
  while (*s) {
    uint32_t cp;
    int len = decodeUtf8(s, &cp);
    if (len == 0) len = 1;
    if (used + len >= sizeof e.text.text) {
      e.text.text[used] = '\0';
      SDL_PushEvent(&e);
      used = 0;
    }
    for (int i = 0; i < len; ++i) e.text.text[used++] = static_cast<char>(s[i]);
    s += len;
  }
  if (used > 0) {
    e.text.text[used] = '\0';
    SDL_PushEvent(&e);
  }
}

void RequestClose() {
  if (!windowOpen()) return;
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  e.window.windowID = SDL_GetWindowID(P.window);
  SDL_PushEvent(&e);
}

bool SaveScreenshot(const char* png_path) {
  int w, h;
  if (!png_path || !readCompletedFrame(&w, &h)) return false;
  std::vector<unsigned char> png = EncodePng(P.snapshot.data(), w, h);
  std::FILE* file = std::fopen(png_path, "wb");
  if (!file) return false;
  bool ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

Color GetPixel(int x, int y) {
  int w, h;
  if (!readCompletedFrame(&w, &h) || x < 0 || y < 0 || x >= w || y >= h) return {0, 0, 0, 0};
  const unsigned char* p = &P.snapshot[(static_cast<size_t>(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace testing
}  // namespace gfx
