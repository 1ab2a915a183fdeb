#pragma once
// What draws OpenGL on this display: a software rasteriser (no GPU, or a
// driver the system refuses) makes the engine's compositing a cost instead of
// a saving.

namespace framework::gtk {

// True when the display's OpenGL renderer is a software one, or when there
// is no OpenGL at all. Main thread, after gtk_init.
bool opengl_in_software();

}  // namespace framework::gtk
