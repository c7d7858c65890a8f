// A screenshot of one top-level window on an X display, with its frame (the window's menu bar and
// background included), as the screen shows it: the end-to-end runs take every screenshot with it.
// The web view's own snapshot waits for the page's next frame, which a still page painted without
// compositing never produces.
//
//   velmoran_xshot <window title> <out.png> [x,y ...]
//   velmoran_xshot --rect <x>,<y>,<width>,<height> <out.png> [x,y ...]
//   velmoran_xshot --close <window title>
//
// The second form takes that rectangle of the screen (a window's geometry as the automation driver
// reports it), cut to the screen. Prints one JSON line: the geometry taken and the colour at each
// point given (relative to its top-left corner) as [r, g, b]. Exits 1 when no mapped window has
// that title or the rectangle lies off the screen.
//
// The third form takes no picture: it sends the mapped window of that title the window manager's
// close request (WM_DELETE_WINDOW), what a window's close button sends, which the keyboard's
// accelerator does not stand in for. Exits 1 when no mapped window has that title.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

Window find_window(Display* dpy, Window w, const char* title) {
  char* name = nullptr;
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable && XFetchName(dpy, w, &name) && name) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: velmoran_xshot <window title> | --rect <x>,<y>,<w>,<h> <out.png> [x,y ...]\n"
                 "       velmoran_xshot --close <window title>\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  const Window root = DefaultRootWindow(dpy);
  if (std::strcmp(argv[1], "--close") == 0) {
    const Window w = find_window(dpy, root, argv[2]);
    if (!w) return 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &event);
    XCloseDisplay(dpy);
    return 0;
  }
  int x = 0, y = 0, width = 0, height = 0;
  const bool by_rect = std::strcmp(argv[1], "--rect") == 0;
  if (by_rect) {
    if (argc < 4 || std::sscanf(argv[2], "%d,%d,%d,%d", &x, &y, &width, &height) != 4) return 2;
  } else {
    const Window w = find_window(dpy, root, argv[1]);
    if (!w) return 1;
    XWindowAttributes a;
    XGetWindowAttributes(dpy, w, &a);
    Window child;
    XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
    width = a.width;
    height = a.height;
  }
  // Only what lies on the screen can be read back.
  XWindowAttributes screen;
  XGetWindowAttributes(dpy, root, &screen);
  const int right = std::min(x + width, screen.width), bottom = std::min(y + height, screen.height);
  x = std::max(x, 0);
  y = std::max(y, 0);
  width = right - x;
  height = bottom - y;
  if (width <= 0 || height <= 0) return 1;
  const char* out_path = by_rect ? argv[3] : argv[2];
  const int first_point = by_rect ? 4 : 3;
  XImage* img =
      XGetImage(dpy, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return 2;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  auto rgb = [&](int px, int py) {
    const unsigned long p = XGetPixel(img, px, py);
    return std::vector<int>{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
                            static_cast<int>(p & img->blue_mask)};
  };
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      const auto c = rgb(px, py);
      guchar* out = pixels + py * stride + px * 3;
      out[0] = static_cast<guchar>(c[0]);
      out[1] = static_cast<guchar>(c[1]);
      out[2] = static_cast<guchar>(c[2]);
    }
  const bool saved = gdk_pixbuf_save(pb, out_path, "png", nullptr, nullptr);
  std::string at;
  for (int i = first_point; i < argc; ++i) {
    int px = 0, py = 0;
    if (std::sscanf(argv[i], "%d,%d", &px, &py) != 2 || px < 0 || py < 0 || px >= width || py >= height) continue;
    const auto c = rgb(px, py);
    at += (at.empty() ? "" : ",") + std::string("[") + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
          std::to_string(c[2]) + "]";
  }
  std::printf("{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"saved\":%s,\"at\":[%s]}\n", x, y, width, height,
              saved ? "true" : "false", at.c_str());
  g_object_unref(pb);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return 0;
}
