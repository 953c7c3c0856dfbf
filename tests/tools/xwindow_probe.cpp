// Test helper: finds a top-level X window by its title, prints its size and
// minimum size, and saves a screenshot of it as PNG.
// usage: korvane_xprobe TITLE OUT.png   (on $DISPLAY)
// prints: size 1024x768 min 900x600
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Searches depth first, testing w before its children, and returns the first window whose name
// equals title exactly, or 0 when there is none.
Window findByTitle(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = findByTitle(d, kids[i], title);
  // The child list is allocated by Xlib and stays null for a window without children.
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvane_xprobe TITLE OUT.png\n");
    return 2;
  }
  // Unlike gtk_init, this returns false when no display opens, so the program can report it and
  // exit with 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "korvane_xprobe: cannot open the display\n");
    return 1;
  }
  Display* d = gdk_x11_get_default_xdisplay();
  Window w = findByTitle(d, DefaultRootWindow(d), argv[1]);
  if (!w) {
    std::fprintf(stderr, "korvane_xprobe: no window titled %s\n", argv[1]);
    return 1;
  }
  XWindowAttributes attr{};
  XGetWindowAttributes(d, w, &attr);
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(d, w, &hints, &supplied);
  // The minimum fields mean something only when PMinSize is set; otherwise 0x0 is printed.
  int minW = (hints.flags & PMinSize) ? hints.min_width : 0, minH = (hints.flags & PMinSize) ? hints.min_height : 0;
  std::printf("size %dx%d min %dx%d\n", attr.width, attr.height, minW, minH);

  // The window was created by another client, so GDK needs a wrapper around its id before it can
  // copy the pixels.
  GdkWindow* gw = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), w);
  GdkPixbuf* shot = gw ? gdk_pixbuf_get_from_window(gw, 0, 0, attr.width, attr.height) : nullptr;
  GError* err = nullptr;
  // Without an image the save is never tried and err stays null, which selects the "no image" text
  // below.
  if (!shot || !gdk_pixbuf_save(shot, argv[2], "png", &err, nullptr)) {
    std::fprintf(stderr, "korvane_xprobe: cannot save the screenshot: %s\n", err ? err->message : "no image");
    return 1;
  }
  return 0;
}
