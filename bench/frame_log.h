// The record a frame-logging preload library keeps for one process: the
// monotonic time of every frame it shows, in a file shared with the reader.
#pragma once

#include <stdint.h>

#define KELVARO_FRAME_LOG_CAPACITY (1 << 20)  // frames kept; later frames are counted only

struct FrameLog {
  volatile uint64_t frames;  // frames shown so far
  volatile int64_t shown_ns[KELVARO_FRAME_LOG_CAPACITY];  // CLOCK_MONOTONIC time of each, in order
};
