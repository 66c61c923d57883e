/* nv-xwindow: looks at and closes top-level X11 windows by title, as a window manager would.
 *
 *   nv-xwindow state TITLE     prints "mapped", "unmapped" or "absent"
 *   nv-xwindow geometry TITLE  prints "X Y WIDTH HEIGHT" (position on the screen, inner size)
 *   nv-xwindow minsize TITLE   prints "WIDTH HEIGHT", the smallest size the window accepts
 *   nv-xwindow close TITLE     sends WM_DELETE_WINDOW (the close button's request)
 *   nv-xwindow shot TITLE FILE writes the window's picture as a PNG file
 *   nv-xwindow screen          prints "WIDTH HEIGHT" of the screen
 *
 * Tests use it where WebDriver cannot reach: the window itself rather than its page.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* A window can go away while the tree is walked or read (a program opening and closing windows):
 * Xlib's default handler would end this process on the BadWindow that follows. The calls below
 * check their own results instead. */
static int ignore_x_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static int title_matches(Display* d, Window w, const char* title) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  int match = 0;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    match = strcmp((const char*)data, title) == 0;
    XFree(data);
    if (match) return 1;
  }
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    match = strcmp(name, title) == 0;
    XFree(name);
  }
  return match;
}

/* Depth-first: GTK's toplevels are children of the root when no window manager runs. */
static Window find(Display* d, Window w, const char* title) {
  if (title_matches(d, w, title)) return w;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static int write_chunk(FILE* f, const char* type, const unsigned char* data, uint32_t len) {
  unsigned char head[8];
  put32(head, len);
  memcpy(head + 4, type, 4);
  uLong crc = crc32(0, (const Bytef*)type, 4);
  if (len) crc = crc32(crc, data, len);
  unsigned char tail[4];
  put32(tail, (uint32_t)crc);
  return fwrite(head, 1, 8, f) == 8 && (len == 0 || fwrite(data, 1, len, f) == len) && fwrite(tail, 1, 4, f) == 4;
}

/* The window's pixels as an RGB PNG (zlib only). */
static int shot(Display* d, Window w, const char* path) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  size_t row = (size_t)a.width * 3 + 1;
  size_t raw_len = row * (size_t)a.height;
  unsigned char* raw = malloc(raw_len);
  for (int y = 0; y < a.height; ++y) {
    unsigned char* out = raw + row * (size_t)y;
    *out++ = 0;
    for (int x = 0; x < a.width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      *out++ = (unsigned char)((px & img->red_mask) >> 16);
      *out++ = (unsigned char)((px & img->green_mask) >> 8);
      *out++ = (unsigned char)(px & img->blue_mask);
    }
  }
  XDestroyImage(img);
  uLongf packed_len = compressBound(raw_len);
  unsigned char* packed = malloc(packed_len);
  int ok = compress2(packed, &packed_len, raw, raw_len, 6) == Z_OK;
  free(raw);
  FILE* f = ok ? fopen(path, "wb") : NULL;
  if (f) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char ihdr[13];
    put32(ihdr, (uint32_t)a.width);
    put32(ihdr + 4, (uint32_t)a.height);
    ihdr[8] = 8; /* bit depth */
    ihdr[9] = 2; /* RGB */
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    ok = fwrite(sig, 1, 8, f) == 8 && write_chunk(f, "IHDR", ihdr, 13) &&
         write_chunk(f, "IDAT", packed, (uint32_t)packed_len) && write_chunk(f, "IEND", NULL, 0);
    ok = fclose(f) == 0 && ok;
  } else {
    ok = 0;
  }
  free(packed);
  return ok ? 0 : 1;
}

static int run(Display* d, int argc, char** argv) {
  Window root = DefaultRootWindow(d);
  if (strcmp(argv[1], "screen") == 0) {
    printf("%d %d\n", DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    return 0;
  }
  if (argc < 3) return 2;
  Window w = find(d, root, argv[2]);
  if (strcmp(argv[1], "state") == 0) {
    if (!w) {
      printf("absent\n");
      return 0;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) {
      printf("absent\n");
      return 0;
    }
    printf("%s\n", a.map_state == IsViewable ? "mapped" : "unmapped");
    return 0;
  }
  if (!w) {
    fprintf(stderr, "nv-xwindow: no window titled %s\n", argv[2]);
    return 1;
  }
  if (strcmp(argv[1], "geometry") == 0) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) {
      fprintf(stderr, "nv-xwindow: window titled %s is gone\n", argv[2]);
      return 1;
    }
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    printf("%d %d %d %d\n", x, y, a.width, a.height);
    return 0;
  }
  if (strcmp(argv[1], "minsize") == 0) {
    XSizeHints hints;
    long supplied = 0;
    memset(&hints, 0, sizeof hints);
    if (!XGetWMNormalHints(d, w, &hints, &supplied) || !(hints.flags & PMinSize)) {
      printf("none\n");
      return 0;
    }
    printf("%d %d\n", hints.min_width, hints.min_height);
    return 0;
  }
  if (strcmp(argv[1], "shot") == 0) {
    if (argc < 4) return 2;
    return shot(d, w, argv[3]);
  }
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  }
  fprintf(stderr, "nv-xwindow: unknown command %s\n", argv[1]);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nv-xwindow state|geometry|minsize|close TITLE | shot TITLE FILE | screen\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "nv-xwindow: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  int status = run(d, argc, argv);
  /* closed, so that a sanitizer build does not report the connection as a leak */
  XCloseDisplay(d);
  return status;
}
