/*
 * Decides, on a worker thread, whether OpenGL on the X display is drawn by a software rasteriser,
 * so the engine's compositing can be switched off. `start` opens the X connection on the calling
 * thread and hands it to an async task. That task makes a throwaway 1×1 pbuffer OpenGL ES 2
 * context through EGL and reads GL_RENDERER. `software` blocks on the task once, caches the answer
 * in `known_` and closes the connection. The destructor waits for a task still running before
 * closing, so the display is never closed while the worker uses it.
 */
#include "renderer.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include <X11/Xlib.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace framework::gtk {

namespace {

bool software_renderer_name(std::string_view name) {
    // Mesa's rasterisers and the generic name some drivers report for theirs.
    constexpr std::array<std::string_view, 4> software = {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"};
    for (auto s : software) {
        // A substring test, so a reported name with extra words around the rasteriser's name still
        // counts.
        if (name.find(s) != std::string_view::npos) return true;
    }
    return false;
}

// The renderer's name through EGL on the X display, the way the web engine
// gets its own; empty when there is none.
std::string renderer_name(Display* x) {
    EGLDisplay display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
    EGLint major = 0, minor = 0;
    // With no EGL display, or one that fails to initialise, the name stays empty.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return {};
    std::string name;
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config{};
    EGLint found = 0;
    // Only one config is asked for, and it is used only when exactly one was found.
    if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, wanted, &config, 1, &found) && found == 1) {
        const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLSurface surface = eglCreatePbufferSurface(display, config, size);
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, version);
        if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
            eglMakeCurrent(display, surface, surface, context)) {
            if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = text;
            // The context is released before both objects are destroyed, so neither is current
            // when it goes.
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
        if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    }
    // Every display that passed eglInitialize is terminated, including when no config or context
    // came of it.
    eglTerminate(display);
    return name;
}

}  // namespace

RendererProbe::~RendererProbe() {
    // Waits before closing, so the worker never uses a closed connection.
    if (answer_.valid()) answer_.wait();
    close_display();
}

void RendererProbe::start() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        known_ = false;
        return;
    }
    try {
        answer_ = std::async(std::launch::async, [x = display_] {
            const std::string name = renderer_name(x);
            // An empty name (no EGL, no config or no current context) counts as software, so
            // acceleration is also off when there is no OpenGL at all.
            return name.empty() || software_renderer_name(name);
        });
    } catch (const std::system_error&) {
        known_ = false;  // no thread for it: the engine keeps its defaults
        close_display();
    }
}

bool RendererProbe::software() {
    if (!known_) {
        // When `start` was never called, the future is invalid and the answer is false. After a
        // failed `start`, `known_` is already set and this branch is skipped.
        known_ = answer_.valid() ? answer_.get() : false;
        // The worker is done here, so the connection can be closed on this, the main, thread.
        close_display();
    }
    return *known_;
}

void RendererProbe::close_display() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
}

}  // namespace framework::gtk
