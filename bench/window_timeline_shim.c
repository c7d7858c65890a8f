// Start marks for `window_bench --timeline`: preloaded into the measured program (and inherited by
// its children, WebKit's processes among them), it appends one line per mark to the file named by
// VELMORAN_TIMELINE_FILE: "<CLOCK_MONOTONIC ms> <pid> <comm> <mark>". The same marks are taken in
// the application and in the bare reference window, so that their start can be laid side by side.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static void mark(const char* what) {
  const char* file = getenv("VELMORAN_TIMELINE_FILE");
  if (!file) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char comm[64] = "?";
  const int c = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (c >= 0) {
    const ssize_t n = read(c, comm, sizeof comm - 1);
    if (n > 0) comm[n - 1] = '\0';
    close(c);
  }
  char line[320];
  const int n =
      snprintf(line, sizeof line, "%.1f %d %s %s\n", ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6, (int)getpid(), comm, what);
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

// The next definition of a symbol the shim takes over. The application's window module loads GTK
// and WebKit with RTLD_LOCAL, out of RTLD_NEXT's reach: their symbols are then looked up in those
// libraries themselves.
static void* next_symbol(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  static const char* const libraries[] = {"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libgobject-2.0.so.0"};
  for (unsigned i = 0; !f && i < sizeof libraries / sizeof *libraries; ++i) {
    void* lib = dlopen(libraries[i], RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) continue;
    f = dlsym(lib, name);
    dlclose(lib);
  }
  return f;
}

// The libraries are loaded and their initialisers have (nearly all) run.
__attribute__((constructor)) static void loaded(void) { mark("libraries loaded"); }

typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;
static int marked_main(int argc, char** argv, char** envp) {
  mark("main");
  return real_main(argc, argv, envp);
}
int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  int (*real)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*) =
      (int (*)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*))dlsym(RTLD_NEXT,
                                                                                                  "__libc_start_main");
  real_main = main;
  return real(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}

gboolean gtk_init_check(int* argc, char*** argv) {
  gboolean (*real)(int*, char***) = (gboolean(*)(int*, char***))next_symbol("gtk_init_check");
  mark("gtk_init begin");
  const gboolean r = real(argc, argv);
  mark("gtk_init end");
  return r;
}

void gtk_init(int* argc, char*** argv) {
  void (*real)(int*, char***) = (void (*)(int*, char***))next_symbol("gtk_init");
  mark("gtk_init begin");
  real(argc, argv);
  mark("gtk_init end");
}

// The first web context and web view, whoever creates them (the bare window's view creates the
// default context inside its own construction).
gpointer g_object_new(GType type, const gchar* first, ...) {
  static int contexts, views;
  const char* name = g_type_name(type);
  const int traced =
      name && ((!strcmp(name, "WebKitWebContext") && !contexts++) || (!strcmp(name, "WebKitWebView") && !views++));
  char text[96];
  if (traced) {
    snprintf(text, sizeof text, "%s begin", name);
    mark(text);
  }
  va_list ap;
  va_start(ap, first);
  gpointer object = g_object_new_valist(type, first, ap);
  va_end(ap);
  if (traced) {
    snprintf(text, sizeof text, "%s end", name);
    mark(text);
  }
  return object;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
  if ((unsigned)event < 4) mark(names[event]);
}

static void watch_load(WebKitWebView* view) {
  static int watched;
  if (watched++) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  void (*real)(WebKitWebView*, const gchar*) =
      (void (*)(WebKitWebView*, const gchar*))next_symbol("webkit_web_view_load_uri");
  watch_load(view);
  mark("load asked");
  real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base) {
  void (*real)(WebKitWebView*, const gchar*, const gchar*) =
      (void (*)(WebKitWebView*, const gchar*, const gchar*))next_symbol("webkit_web_view_load_html");
  watch_load(view);
  mark("load asked");
  real(view, content, base);
}

const gchar* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request) {
  const gchar* (*real)(WebKitURISchemeRequest*) =
      (const gchar* (*)(WebKitURISchemeRequest*))next_symbol("webkit_uri_scheme_request_get_path");
  const gchar* path = real(request);
  char text[256];
  snprintf(text, sizeof text, "asset asked %s", path ? path : "");
  mark(text);
  return path;
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  mark("window mapped");
  return FALSE;
}

static void shown(GtkWidget* window) {
  mark("window shown");
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
}

void gtk_widget_show_all(GtkWidget* widget) {
  void (*real)(GtkWidget*) = (void (*)(GtkWidget*))next_symbol("gtk_widget_show_all");
  if (GTK_IS_WINDOW(widget)) shown(widget);
  real(widget);
}

void gtk_window_present(GtkWindow* window) {
  void (*real)(GtkWindow*) = (void (*)(GtkWindow*))next_symbol("gtk_window_present");
  shown(GTK_WIDGET(window));
  real(window);
}

void gtk_main(void) {
  void (*real)(void) = (void (*)(void))next_symbol("gtk_main");
  mark("gtk_main");
  real();
}
