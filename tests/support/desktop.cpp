/*
 * Runs a private Xvfb server and works with client windows on it. The constructor reads the
 * display number that Xvfb reports and then opens the Xlib connection that captures use. Every
 * xdotool call is a separate ChildProcess with DISPLAY set to this display and a bounded wait.
 * capture() converts a window's X image to RGBA bytes, and save() encodes those bytes as a PNG.
 */
#include "support/desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "gfx/gfx_testing.h"

namespace {

using namespace std::chrono_literals;

// Xlib ends the process on a protocol error unless a handler says otherwise; a
// capture of a window that has just gone must fail, not end the test program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The position of a colour channel within a pixel, from its mask.
int shiftOf(unsigned long mask) {
  int shift = 0;
  // A mask of 0xff00 gives 8; a mask of zero gives 0.
  while (mask != 0 && (mask & 1UL) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

VirtualDesktop::VirtualDesktop(const std::string& dir, int width, int height) : dir_(dir) {
  ChildProcess::Options options;
  options.output_path = dir_ + "/xvfb.txt";
  options.stdout_path = dir_ + "/xvfb-display.txt";
  // -displayfd picks a free display and writes its number once it accepts
  // clients; -noreset keeps it up between the clients that come and go.
  xvfb_ = ChildProcess({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                        std::to_string(width) + "x" + std::to_string(height) + "x24"},
                       options);
  std::string number;
  waitUntil(
      [&] {
        const std::string text = readFile(options.stdout_path);
        // The wait stops early if Xvfb exits before writing a full line.
        if (text.find('\n') == std::string::npos) return !xvfb_.running();
        number = text.substr(0, text.find('\n'));
        return true;
      },
      10s);
  // On a timeout or an early exit, display_ stays null and ready() reports false.
  if (number.empty()) return;
  name_ = ":" + number;
  // The handler is process-wide and is set before any request can fail.
  XSetErrorHandler(ignoreXError);
  display_ = XOpenDisplay(name_.c_str());
}

VirtualDesktop::~VirtualDesktop() {
  // The connection closes before Xvfb is stopped.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  xvfb_.stop();
}

std::string VirtualDesktop::log() const { return readFile(dir_ + "/xvfb.txt"); }

std::optional<std::string> VirtualDesktop::xdotool(const std::vector<std::string>& args,
                                                   std::chrono::milliseconds bound) {
  if (!ready()) return std::nullopt;
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.env = {{"DISPLAY", name_}};
  // A counter gives every run its own output file, so one run never reads another's output; the
  // file is removed after it is read.
  options.stdout_path = dir_ + "/xdotool-" + std::to_string(runs_++) + ".txt";
  options.output_path = dir_ + "/xdotool-errors.txt";
  ChildProcess run(argv, options);
  const std::optional<int> status = run.waitFor(bound);
  if (!status) {
    // A run that misses its bound is stopped, and its output file is left in place.
    run.stop(500ms);
    return std::nullopt;
  }
  std::string out = readFile(options.stdout_path);
  std::remove(options.stdout_path.c_str());
  // A nonzero exit still discards the output.
  if (*status != 0) return std::nullopt;
  return out;
}

unsigned long VirtualDesktop::windowOf(pid_t pid, std::chrono::milliseconds bound) {
  unsigned long window = 0;
  waitUntil(
      [&] {
        // Without --sync, so that every attempt ends by itself.
        const auto out = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, 2s);
        // Until a window is found, each attempt that fails or prints nothing is retried every 100
        // ms. stoul parses the first listed id and stops at its newline. If nothing is found
        // within bound, the result stays 0.
        if (!out || out->empty()) return false;
        window = std::stoul(*out);
        return true;
      },
      bound, 100ms);
  return window;
}

bool VirtualDesktop::move(unsigned long window, int x, int y) {
  return xdotool({"windowmove", "--sync", std::to_string(window), std::to_string(x), std::to_string(y)}, 5s)
      .has_value();
}

bool VirtualDesktop::keys(unsigned long window, const std::vector<std::string>& keys) {
  // windowfocus sets the X input focus directly, which works without a window
  // manager; the key commands then go through XTEST as a keyboard's would.
  std::vector<std::string> args{"windowfocus", "--sync", std::to_string(window)};
  args.insert(args.end(), keys.begin(), keys.end());
  return xdotool(args).has_value();
}

size_t VirtualDesktop::Image::count(unsigned char r, unsigned char g, unsigned char b) const {
  size_t n = 0;
  // The loop steps through whole 4-byte pixels and ignores alpha.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    n += rgba[i] == r && rgba[i + 1] == g && rgba[i + 2] == b ? 1 : 0;
  }
  return n;
}

VirtualDesktop::Image VirtualDesktop::capture(unsigned long window) {
  Image image;
  auto* display = static_cast<Display*>(display_);
  if (!display) return image;
  XWindowAttributes attributes;
  // An unmapped or unviewable window yields an empty image rather than undefined pixels.
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return image;
  XImage* x_image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!x_image) return image;
  const int red = shiftOf(x_image->red_mask);
  const int green = shiftOf(x_image->green_mask);
  const int blue = shiftOf(x_image->blue_mask);
  image.width = x_image->width;
  image.height = x_image->height;
  image.rgba.reserve(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned long pixel = XGetPixel(x_image, x, y);
      // Each channel is masked and then shifted down. With red_mask 0xff0000 the shift is 16, so
      // pixel 0x12ab34 gives a red value of 0x12.
      image.rgba.push_back(static_cast<unsigned char>((pixel & x_image->red_mask) >> red));
      image.rgba.push_back(static_cast<unsigned char>((pixel & x_image->green_mask) >> green));
      image.rgba.push_back(static_cast<unsigned char>((pixel & x_image->blue_mask) >> blue));
      // Alpha is always opaque.
      image.rgba.push_back(255);
    }
  }
  // XDestroyImage frees both the structure and its pixel buffer.
  XDestroyImage(x_image);
  return image;
}

bool VirtualDesktop::save(unsigned long window, const std::string& png_path) {
  const Image image = capture(window);
  // An empty rgba means the capture failed, so no file is written.
  if (image.rgba.empty()) return false;
  const std::vector<unsigned char> png = gfx::testing::EncodePng(image.rgba.data(), image.width, image.height);
  std::ofstream out(png_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The stream's state reflects both the open and the write.
  return static_cast<bool>(out);
}
