// A desktop for tests that drive the real client program as people do: a
// private Xvfb display, real key events through xdotool, and captures of
// client windows as PNG files. Everything it starts ends with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

class VirtualDesktop {
 public:
  // Starts Xvfb on a free display of `width` x `height` pixels; its log goes
  // into `dir`. ready() tells whether the display came up.
  VirtualDesktop(const std::string& dir, int width, int height);
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  bool ready() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }  // ":N", for DISPLAY
  std::string log() const;                           // what Xvfb printed

  // Runs xdotool with `args` on this display and returns what it printed, or
  // nothing when it failed or did not finish within `bound`.
  std::optional<std::string> xdotool(const std::vector<std::string>& args,
                                     std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

  // The first window of process `pid` (found by its _NET_WM_PID), once it is
  // mapped; 0 when none shows within `bound`.
  unsigned long windowOf(pid_t pid, std::chrono::milliseconds bound);

  // Moves a top-level window; there is no window manager to place it.
  bool move(unsigned long window, int x, int y);
  // Gives `window` the keyboard focus, then sends the xdotool key commands of
  // `keys` (for instance {"keydown", "Return", "sleep", "0.1", "keyup", "Return"})
  // as real input events.
  bool keys(unsigned long window, const std::vector<std::string>& keys);

  // The window's pixels as 8-bit RGBA rows, top row first; empty on failure.
  // The window must be unobscured, as nothing keeps a covered window's pixels.
  struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    size_t count(unsigned char r, unsigned char g, unsigned char b) const;  // pixels of exactly that colour
    bool operator==(const Image& other) const = default;
  };
  Image capture(unsigned long window);
  // Captures `window` into a PNG file; false on failure.
  bool save(unsigned long window, const std::string& png_path);

 private:
  std::string dir_;
  std::string name_;
  ChildProcess xvfb_;
  void* display_ = nullptr;  // the Xlib connection used for captures
  int runs_ = 0;             // numbers the output files of xdotool runs
};
