/*
 * Queries an X server through Xlib over one connection, which the probe opens in its constructor
 * and closes in its destructor. Windows are found by comparing titles among the root window's
 * children, and the id found can be passed on to ask that window to close. Pixels are read from
 * the root window, so coordinates are those of the screen and not of a window. Nothing is cached:
 * each call asks the server again.
 */
#include "tests/support/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>
#include <unordered_set>

namespace vorn::testing {
namespace {

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName. The
// length 1024 counts 32-bit units, so up to 4096 bytes of title are read.
std::string title_of(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

// The error handler set here applies to the whole process, not just this connection. It replaces
// Xlib's default, which ends the program; a failed request then shows up as a failure result that
// the methods below check.
X11Probe::X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
  // Windows come and go while the probe looks at them (GTK makes short-lived
  // ones): a request about one that just went is no error of the test's.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11Probe::~X11Probe() { XCloseDisplay(display_); }

std::optional<WindowState> X11Probe::find_window(const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<WindowState> best;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return best;
  for (unsigned int i = 0; i < count; ++i) {
    if (title_of(display_, children[i]) != title) continue;
    XWindowAttributes attributes;
    // The window may have gone since its title was read; it is then skipped.
    if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
    WindowState state{children[i], attributes.map_state == IsViewable, attributes.width, attributes.height};
    // Compares areas, so an 800 by 600 window (480,000) replaces a 10 by 10 one (100) of the same
    // title. On a tie the earlier one stays.
    if (!best || state.width * state.height > best->width * best->height) best = state;
  }
  if (children != nullptr) XFree(children);
  return best;
}

void X11Probe::request_close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  // Format 32 makes the payload an array of longs: first the protocol atom, then a timestamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // XSendEvent only fills Xlib's output buffer; the flush sends it without waiting for the window
  // to react.
  XFlush(display_);
}

std::uint32_t X11Probe::pixel(int x, int y) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
  // A failed read gives 0, which is also what a black pixel gives.
  if (image == nullptr) return 0;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Keeps the low 24 bits, so 0xff336699 becomes 0x336699.
  return static_cast<std::uint32_t>(value & 0xffffffu);
}

std::size_t X11Probe::colour_count(int x, int y, int width, int height) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // 0 means the read failed, for instance for a rectangle reaching off the screen; a successful
  // read of a non-empty area gives at least 1.
  if (image == nullptr) return 0;
  std::unordered_set<unsigned long> colours;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) colours.insert(XGetPixel(image, i, j) & 0xffffffu);
  }
  XDestroyImage(image);
  return colours.size();
}

}  // namespace vorn::testing
