// Prints the colour on screen at each x,y given, one "r g b" line per
// point: what the X server shows there, read from the root window (with a
// compositing manager, what it has composed).
//   e2e-pixel X,Y [X,Y ...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "e2e-pixel: no display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    for (int i = 1; i < argc; i++) {
        int x = 0, y = 0;
        if (sscanf(argv[i], "%d,%d", &x, &y) != 2) {
            fprintf(stderr, "e2e-pixel: not a point: %s\n", argv[i]);
            return 2;
        }
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            fprintf(stderr, "e2e-pixel: cannot read %d,%d\n", x, y);
            return 1;
        }
        unsigned long p = XGetPixel(image, 0, 0);
        printf("%lu %lu %lu\n", (p & image->red_mask) >> 16, (p & image->green_mask) >> 8, p & image->blue_mask);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return 0;
}
