// Drawing of a match and its room, and the centred text every scene uses.
//
// Positions and sizes are court units (800 x 450) scaled by the window-to-court
// ratios: w_ratio for x, widths and the ball's radius; h_ratio for y, heights,
// ring radii and font sizes. Every conversion to pixels truncates towards zero.
// These functions issue drawing calls inside the frame the caller opened and
// keep no state between calls.
#pragma once

#include <string>

#include "game_state.h"
#include "gfx/gfx.h"
#include "network_signals.h"

// Adds the debug overlay to every drawn match; set from the command line.
extern bool debug_mode;

// Draws text with its horizontal centre at x and its top at y.
void DrawTextCentered(const std::string& text, int x, int y, int font_size, gfx::Color color);

// Draws the court from above: players, ball, rings, centre line and scores,
// then the debug overlay when debug_mode is set.
void drawGameState(const GameState& state, double w_ratio, double h_ratio);

// Draws a few raw values of the state in the top-left area.
void drawDebugOverlay(const GameState& state, double w_ratio, double h_ratio);

// Draws each slot's nickname and ping in its corner of the window.
void drawRoomState(const RoomState& state, double w_ratio, double h_ratio);
