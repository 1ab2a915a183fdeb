#pragma once
// What draws OpenGL on this display: a software rasteriser (no GPU, or a
// driver the system refuses) makes the engine's compositing a cost instead of
// a saving.

namespace framework::gtk {

// True when the display's OpenGL renderer is a software one, or when there
// is no OpenGL at all; false when there is no display. It opens its own
// connection to the X server and its own GL context (tens of milliseconds
// under a software rasteriser), so it may run on a thread of its own while
// GTK starts.
bool opengl_in_software();

}  // namespace framework::gtk
