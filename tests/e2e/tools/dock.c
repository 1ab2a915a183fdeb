/* A dock for the end-to-end runs: a window along the bottom edge of the
 * screen that reserves a strip of it (_NET_WM_STRUT_PARTIAL), as a taskbar
 * does, so the window manager's work area is smaller than the monitor.
 *
 *   dock HEIGHT     stays until it is killed; prints "dock HEIGHT" once mapped
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    int height = argc > 1 ? atoi(argv[1]) : 0;
    if (height <= 0) {
        fprintf(stderr, "usage: dock HEIGHT\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "dock: cannot open the display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    int width = DisplayWidth(display, screen);
    int top = DisplayHeight(display, screen) - height;
    XSetWindowAttributes attributes = {0};
    attributes.background_pixel = 0x303840;
    Window dock = XCreateWindow(display, RootWindow(display, screen), 0, top, (unsigned)width, (unsigned)height, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XStoreName(display, dock, "e2e dock");
    /* Its place is its own: without this the window manager places it. */
    XSizeHints hints = {0};
    hints.flags = USPosition | PPosition | USSize | PSize | PMinSize | PMaxSize;
    hints.x = 0;
    hints.y = top;
    hints.width = hints.min_width = hints.max_width = width;
    hints.height = hints.min_height = hints.max_height = height;
    XSetWMNormalHints(display, dock, &hints);

    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom type_dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, dock, type, XA_ATOM, 32, PropModeReplace, (unsigned char*)&type_dock, 1);
    /* left, right, top, bottom, then the start and end of each edge's strip */
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char*)strut, 12);
    XChangeProperty(display, dock, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)strut, 4);
    XSelectInput(display, dock, StructureNotifyMask);
    XMapWindow(display, dock);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            printf("dock %d\n", height);
            fflush(stdout);
        }
    }
}
