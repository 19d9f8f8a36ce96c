// The floor of the client-frame benchmark: a bare SDL2 program that draws
// what a frame of a match shows (the court, the net's six dashes, four
// players, the ball, two rings, two scores and four player labels) at 144
// frames a second, with SDL's own defaults and no layer of ours in between.
//   kelvaro-frame-floor WIDTH HEIGHT
// Runs until it is sent SIGTERM or its window is closed.
#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#ifndef KELVARO_FONT_PATH
// Used when the build gives no font path; if the font cannot be opened, TTF_OpenFont yields null,
// makeText returns an empty Text and the scores and labels are simply not drawn.
#define KELVARO_FONT_PATH "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#endif

namespace {

// Set by the SIGTERM handler or by an SDL_QUIT event; both the frame loop and the sleep loop test
// it.
volatile std::sig_atomic_t g_stop = 0;

// Must stay on CLOCK_MONOTONIC, because its value becomes the absolute deadline handed to
// clock_nanosleep on that clock.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Text {
  SDL_Texture* texture = nullptr;
  int w = 0, h = 0;
};

// Rendered once before the frame loop, so each frame pays only for copying the texture; a null
// font or a failed render leaves texture null, which drawText skips.
Text makeText(SDL_Renderer* renderer, TTF_Font* font, const char* text) {
  Text t;
  SDL_Surface* s = font ? TTF_RenderUTF8_Blended(font, text, SDL_Color{255, 255, 255, 255}) : nullptr;
  if (!s) return t;
  t.texture = SDL_CreateTextureFromSurface(renderer, s);
  t.w = s->w;
  t.h = s->h;
  SDL_FreeSurface(s);
  return t;
}

void drawText(SDL_Renderer* renderer, const Text& t, int x, int y) {
  if (!t.texture) return;
  SDL_Rect dst{x, y, t.w, t.h};
  SDL_RenderCopy(renderer, t.texture, nullptr, &dst);
}

// A filled disc (ring = false) or a one-pixel ring, as rows of rectangles.
void drawCircle(SDL_Renderer* renderer, std::vector<SDL_Rect>& rows, int cx, int cy, double r, bool ring) {
  // Each row's half-width is ceil(sqrt((r+0.5)² − dy²)) − 1. For r = 15 and dy = 0: sqrt(240.25) =
  // 15.5, ceil 16, minus 1 gives 15, so a 31-pixel row; at dy = 16 the square is negative and the
  // row is skipped.
  rows.clear();
  const int reach = static_cast<int>(std::ceil(r + 0.5));
  for (int dy = -reach; dy <= reach; ++dy) {
    const double out = (r + 0.5) * (r + 0.5) - dy * dy;
    if (out <= 0) continue;
    const int half_out = static_cast<int>(std::ceil(std::sqrt(out))) - 1;
    // A ring of radius 0.5 or less has no inner edge and comes out as a filled disc.
    const double in = ring && r > 0.5 ? (r - 0.5) * (r - 0.5) - dy * dy : 0;
    const int half_in = in > 0 ? static_cast<int>(std::ceil(std::sqrt(in))) - 1 : -1;
    if (half_in < 0) {
      rows.push_back({cx - half_out, cy + dy, 2 * half_out + 1, 1});
    } else {
      // For a ring with r = 20 at dy = 0, half_out is 20 and half_in is 19, so each side is one
      // pixel wide, at cx − 20 and at cx + 20.
      rows.push_back({cx - half_out, cy + dy, half_out - half_in, 1});
      rows.push_back({cx + half_in + 1, cy + dy, half_out - half_in, 1});
    }
  }
  // The rows vector is reused across calls, so all rows of a circle go out in one call without a
  // fresh allocation each frame.
  SDL_RenderFillRects(renderer, rows.data(), static_cast<int>(rows.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvaro-frame-floor WIDTH HEIGHT\n");
    return 1;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  // With vsync off, the pace comes only from the deadline sleep at the end of the loop.
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0 || TTF_Init() != 0) {
    std::fprintf(stderr, "cannot start SDL: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("Kelvaro floor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                        height, SDL_WINDOW_SHOWN);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  if (!renderer) {
    std::fprintf(stderr, "cannot open a window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(renderer, &info) == 0) std::printf("renderer %s\n", info.name);
  std::fflush(stdout);

  // Every coordinate below is written for an 800 × 450 layout and scaled: 800 × 450 gives 1 and 1,
  // 1280 × 820 gives 1.6 and about 1.82.
  const double w = width / 800.0, h = height / 450.0;
  // The point size is truncated before the 6/7 factor: at h = 1 the score font is 480/7 = 68 and
  // the label font 60/7 = 8.
  TTF_Font* score_font = TTF_OpenFont(KELVARO_FONT_PATH, static_cast<int>(80 * h) * 6 / 7);
  TTF_Font* label_font = TTF_OpenFont(KELVARO_FONT_PATH, static_cast<int>(10 * h) * 6 / 7);
  const Text scores[2] = {makeText(renderer, score_font, "3"), makeText(renderer, score_font, "5")};
  const char* label_texts[4] = {"p1 12 ms", "p2 9 ms", "p3 11 ms", "bench 10 ms"};
  Text labels[4];
  for (int i = 0; i < 4; ++i) labels[i] = makeText(renderer, label_font, label_texts[i]);

  const SDL_Color players[4] = {{230, 41, 55, 255}, {0, 82, 172, 255}, {112, 31, 126, 255}, {0, 117, 44, 255}};
  // 1e9 / 144 truncates to 6,944,444 ns.
  const int64_t period = 1000000000 / 144;
  std::vector<SDL_Rect> rows;
  for (uint64_t frame = 0; !g_stop; ++frame) {
    const int64_t start = nowNs();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_QUIT) g_stop = 1;
    }
    SDL_SetRenderDrawColor(renderer, 211, 176, 131, 255);  // every colour opaque: SDL's default, no blending
    SDL_RenderClear(renderer);
    // Cycles 0 to 99, so the players shift by drift and the ball by twice that, and successive
    // frames differ.
    const int drift = static_cast<int>(frame % 100);
    for (int i = 0; i < 4; ++i) {
      SDL_SetRenderDrawColor(renderer, players[i].r, players[i].g, players[i].b, 255);
      SDL_Rect r{static_cast<int>((100 + 180 * i + drift) * w), static_cast<int>((100 + 60 * i) * h),
                 static_cast<int>(25 * w), static_cast<int>(25 * h)};
      SDL_RenderFillRect(renderer, &r);
    }
    SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);
    drawCircle(renderer, rows, static_cast<int>((200 + 2 * drift) * w), static_cast<int>(225 * h),
               static_cast<int>(15 * w), false);
    SDL_SetRenderDrawColor(renderer, 0, 121, 241, 255);
    drawCircle(renderer, rows, static_cast<int>(600 * w), static_cast<int>(300 * h), 20 * h, true);
    SDL_SetRenderDrawColor(renderer, 230, 41, 55, 255);
    drawCircle(renderer, rows, static_cast<int>(250 * w), static_cast<int>(200 * h), 20 * h, true);
    SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);
    // At h = 1, gap is 30 and spacing 75: each dash is 45 pixels tall and starts 15 pixels into
    // its 75-pixel band.
    const int gap = static_cast<int>(30 * h), spacing = static_cast<int>(h * 450 / 6);
    for (int i = 0; i < 6; ++i) {
      SDL_Rect r{static_cast<int>(400 * w), static_cast<int>(i * spacing + gap * 0.5), static_cast<int>(10 * w),
                 spacing - gap};
      SDL_RenderFillRect(renderer, &r);
    }
    drawText(renderer, scores[0], static_cast<int>(160 * w), static_cast<int>(50 * h));
    drawText(renderer, scores[1], static_cast<int>(640 * w), static_cast<int>(50 * h));
    for (int i = 0; i < 4; ++i) {
      // Labels 0 and 1 are centred at x 40, labels 2 and 3 at x 760; odd ones sit at y 400, even
      // ones at y 20.
      const int cx = static_cast<int>((i < 2 ? 40 : 760) * w);
      drawText(renderer, labels[i], cx - labels[i].w / 2, static_cast<int>((i % 2 ? 400 : 20) * h));
    }
    SDL_RenderPresent(renderer);

    // At most 144 frames a second: the next frame starts one period after
    // this one did, or at once when this one took longer.
    const int64_t next = start + period;
    // A deadline already past makes clock_nanosleep return at once, so a slow frame is followed
    // straight away by the next.
    timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    // clock_nanosleep returns the error number itself; a SIGTERM interrupts it with EINTR, and the
    // loop then ends because g_stop is set.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
  }
  SDL_Quit();
  return 0;
}
