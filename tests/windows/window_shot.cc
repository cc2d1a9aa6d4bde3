// window-shot WINDOW-ID FILE.png: saves what a window shows (its client area, as the X server has it) as a
// PNG. The window tests use it for their screenshots and to look at pixels of the layout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window-shot WINDOW-ID FILE.png\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window-shot: no display\n");
    return 1;
  }
  const ::Window window = std::strtoul(argv[1], nullptr, 0);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  // Read through the root window, so that the picture is what is on the screen there.
  ::Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
  XImage* image =
      XGetImage(display, attributes.root, x, y, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 1;
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return 1;
  png_init_io(png, out);
  png_set_IHDR(png, info, attributes.width, attributes.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
