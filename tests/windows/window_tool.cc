// What the window tests need of the X server beyond xdotool:
//   window-tool shot WINDOW-ID FILE.png   saves what the window's client area shows as a PNG (8-bit RGB, rows
//                                         unfiltered, so that a test reads its pixels with zlib alone)
//   window-tool close WINDOW-ID           asks the window to close as a window manager's close button does
//                                         (a WM_DELETE_WINDOW message)
//   window-tool props WINDOW-ID           prints what a window manager reads of the window, a NAME=VALUE line
//                                         each: instance and class (WM_CLASS), transient_for
//                                         (WM_TRANSIENT_FOR, 0 without), group (WM_HINTS window group, 0
//                                         without), modal (1 when _NET_WM_STATE holds _NET_WM_STATE_MODAL)
//                                         and mapped (1 or 0)
//   window-tool ping WINDOW-ID            sends the window's client a message that it answers as it handles
//                                         its events, and returns once the answer has come (exit status 0) or
//                                         after ten seconds without one (1): the client is in its event loop
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int Close(Display* display, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

int Props(Display* display, ::Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    std::printf("instance=%s\nclass=%s\n", hint.res_name, hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  ::Window owner = 0;
  XGetTransientForHint(display, window, &owner);
  std::printf("transient_for=%lu\n", owner);
  ::Window group = 0;
  if (XWMHints* hints = XGetWMHints(display, window)) {
    if (hints->flags & WindowGroupHint) group = hints->window_group;
    XFree(hints);
  }
  std::printf("group=%lu\n", group);
  bool modal = false;
  const Atom modalAtom = XInternAtom(display, "_NET_WM_STATE_MODAL", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) modal = modal || atoms[i] == modalAtom;
    XFree(data);
  }
  std::printf("modal=%d\nmapped=%d\n", modal ? 1 : 0, attributes.map_state != IsUnmapped ? 1 : 0);
  XCloseDisplay(display);
  return 0;
}

// The ping is a drag-and-drop protocol exchange (XDND), which every toolkit window takes part in: a drag
// entering the window and moving over it, which its client answers with a status message to the drag's source
// (here a window of our own that is never shown), whether it would take the drop or not; then the drag
// leaves.
int Ping(Display* display, ::Window window) {
  const ::Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  auto send = [&](const char* message, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, message, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, window, False, NoEventMask, &event);
  };
  const long version = 5;
  send("XdndEnter", version << 24, static_cast<long>(XInternAtom(display, "text/plain", False)), 0, 0);
  send("XdndPosition", 0, 0, CurrentTime, static_cast<long>(XInternAtom(display, "XdndActionCopy", False)));
  XFlush(display);

  const Atom status = XInternAtom(display, "XdndStatus", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    if (!XPending(display)) {
      pollfd connection{ConnectionNumber(display), POLLIN, 0};
      poll(&connection, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    answered = event.type == ClientMessage && event.xclient.window == source &&
               event.xclient.message_type == status &&
               static_cast<::Window>(event.xclient.data.l[0]) == window;
  }
  send("XdndLeave", 0, 0, 0, 0);
  XDestroyWindow(display, source);
  XSync(display, False);
  XCloseDisplay(display);
  return answered ? 0 : 1;
}

int Shot(Display* display, ::Window window, const char* path);

}  // namespace

int main(int argc, char** argv) {
  const bool shot = argc == 4 && std::strcmp(argv[1], "shot") == 0;
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool props = argc == 3 && std::strcmp(argv[1], "props") == 0;
  const bool ping = argc == 3 && std::strcmp(argv[1], "ping") == 0;
  if (!shot && !close && !props && !ping) {
    std::fprintf(stderr,
                 "usage: window-tool shot WINDOW-ID FILE.png | window-tool close WINDOW-ID | "
                 "window-tool props WINDOW-ID | window-tool ping WINDOW-ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window-tool: no display\n");
    return 1;
  }
  const ::Window window = std::strtoul(argv[2], nullptr, 0);
  if (close) return Close(display, window);
  if (props) return Props(display, window);
  if (ping) return Ping(display, window);
  return Shot(display, window, argv[3]);
}

namespace {

int Shot(Display* display, ::Window window, const char* path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  // Read through the root window, so that the picture is what is on the screen there.
  ::Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
  XImage* image =
      XGetImage(display, attributes.root, x, y, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 1;
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, out);
  png_set_IHDR(png, info, attributes.width, attributes.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(attributes.width) * 3);
  for (int j = 0; j < attributes.height; ++j) {
    for (int i = 0; i < attributes.width; ++i) {
      const unsigned long pixel = XGetPixel(image, i, j);
      row[static_cast<size_t>(i) * 3 + 0] = static_cast<png_byte>((pixel & image->red_mask) >> 16);
      row[static_cast<size_t>(i) * 3 + 1] = static_cast<png_byte>((pixel & image->green_mask) >> 8);
      row[static_cast<size_t>(i) * 3 + 2] = static_cast<png_byte>(pixel & image->blue_mask);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}

}  // namespace
