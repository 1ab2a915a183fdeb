#pragma once
// What draws OpenGL on this display: a software rasteriser (no GPU, or a
// driver the system refuses) makes the engine's compositing a cost instead of
// a saving.
#include <future>
#include <optional>

struct _XDisplay;

namespace framework::gtk {

// Asks the display's OpenGL renderer on a thread of its own while GTK starts
// (its own GL context costs tens of milliseconds under a software
// rasteriser).
//
// The probe's connection to the X server is opened by `start`, on the main
// thread before GTK opens its own, and closed on the main thread too: Xlib
// holds one lock of the whole process while it connects, and GTK takes that
// lock (to set its error handler) while it may hold the server grabbed, so a
// connection made on another thread meanwhile waits for the server and GTK
// waits for the lock, for ever.
class RendererProbe {
public:
    RendererProbe() = default;
    RendererProbe(const RendererProbe&) = delete;
    RendererProbe& operator=(const RendererProbe&) = delete;
    ~RendererProbe();

    // Opens the connection and starts the question. Without a display or a
    // thread the answer is false (GTK will say that there is no display).
    void start();

    // True when the renderer is a software one, or when there is no OpenGL
    // at all; waits for the question to be answered.
    bool software();

private:
    void close_display();

    _XDisplay* display_ = nullptr;
    std::future<bool> answer_;
    std::optional<bool> known_;
};

}  // namespace framework::gtk
