#pragma once

// Looks at an X display the way a window manager or a person would: finds a
// top-level window by title, asks for its state and size, reads pixels, and
// sends the close request a window manager sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace vorn::testing {

struct WindowState {
  unsigned long id = 0;
  bool mapped = false;  // viewable
  int width = 0;
  int height = 0;
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  // The largest top-level window titled exactly `title`.
  std::optional<WindowState> find_window(const std::string& title);
  // WM_DELETE_WINDOW, as a window manager sends when the user closes the window.
  void request_close(unsigned long window);
  // The colour at (x, y) of the screen as 0xRRGGBB.
  std::uint32_t pixel(int x, int y);
  // How many different colours the screen shows in the rectangle: 1 for a
  // blank area, many once text and controls are drawn.
  std::size_t colour_count(int x, int y, int width, int height);

 private:
  Display* display_;
};

}  // namespace vorn::testing
