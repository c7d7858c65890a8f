// A screenshot of one top-level window on an X display, with its frame: the end-to-end runs use it
// where the web view's own screenshot does not reach (the window's menu bar and background).
//
//   velmoran_xshot <window title> <out.png> [x,y ...]
//
// Prints one JSON line: the window's geometry and the colour at each point given (relative to the
// window's top-left corner) as [r, g, b]. Exits 1 when no mapped window has that title.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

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
    std::fprintf(stderr, "usage: velmoran_xshot <window title> <out.png> [x,y ...]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  const Window w = find_window(dpy, DefaultRootWindow(dpy), argv[1]);
  if (!w) return 1;
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return 2;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  auto rgb = [&](int px, int py) {
    const unsigned long p = XGetPixel(img, px, py);
    return std::vector<int>{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
                            static_cast<int>(p & img->blue_mask)};
  };
  for (int py = 0; py < a.height; ++py)
    for (int px = 0; px < a.width; ++px) {
      const auto c = rgb(px, py);
      guchar* out = pixels + py * stride + px * 3;
      out[0] = static_cast<guchar>(c[0]);
      out[1] = static_cast<guchar>(c[1]);
      out[2] = static_cast<guchar>(c[2]);
    }
  const bool saved = gdk_pixbuf_save(pb, argv[2], "png", nullptr, nullptr);
  std::string at;
  for (int i = 3; i < argc; ++i) {
    int px = 0, py = 0;
    if (std::sscanf(argv[i], "%d,%d", &px, &py) != 2 || px < 0 || py < 0 || px >= a.width || py >= a.height) continue;
    const auto c = rgb(px, py);
    at += (at.empty() ? "" : ",") + std::string("[") + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," +
          std::to_string(c[2]) + "]";
  }
  std::printf("{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"saved\":%s,\"at\":[%s]}\n", x, y, a.width, a.height,
              saved ? "true" : "false", at.c_str());
  g_object_unref(pb);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return 0;
}
