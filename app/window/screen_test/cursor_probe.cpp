// Prints the cursor the X server shows now, as the screen test compares
// it: its size, its hot spot and a digest of its pixels, on one line
// ("16x16+7+7 1a2b3c4d5e6f7081"). Exits 1 without a display or the XFIXES
// extension.
//
//   AtualizaMerkalo.cursor-probe
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cursor-probe: no display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  XFixesCursorImage* image = XFixesQueryExtension(display, &event_base, &error_base)
                                 ? XFixesGetCursorImage(display)
                                 : nullptr;
  if (image == nullptr) {
    std::fprintf(stderr, "cursor-probe: the display does not tell its cursor (XFIXES)\n");
    XCloseDisplay(display);
    return 1;
  }
  // FNV-1a over the pixels (ARGB, one unsigned long each).
  std::uint64_t digest = 0xcbf29ce484222325u;
  const unsigned long count = static_cast<unsigned long>(image->width) * image->height;
  for (unsigned long i = 0; i < count; ++i) {
    digest ^= static_cast<std::uint32_t>(image->pixels[i]);
    digest *= 0x100000001b3u;
  }
  std::printf("%ux%u+%u+%u %016llx\n", image->width, image->height, image->xhot, image->yhot,
              static_cast<unsigned long long>(digest));
  XFree(image);
  XCloseDisplay(display);
  return 0;
}
