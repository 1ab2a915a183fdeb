#include "renderer.hpp"

#include <array>
#include <string_view>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

namespace framework::gtk {

namespace {

bool software_renderer_name(std::string_view name) {
    // Mesa's rasterisers and the generic name some drivers report for theirs.
    constexpr std::array<std::string_view, 4> software = {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"};
    for (auto s : software) {
        if (name.find(s) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool opengl_in_software() {
    GdkWindowAttr attr{};
    attr.window_type = GDK_WINDOW_TOPLEVEL;
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.width = 1;
    attr.height = 1;
    GdkWindow* window = gdk_window_new(nullptr, &attr, 0);  // never shown
    if (!window) return true;
    bool software = true;
    if (GdkGLContext* context = gdk_window_create_gl_context(window, nullptr)) {
        if (gdk_gl_context_realize(context, nullptr)) {
            gdk_gl_context_make_current(context);
            const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            software = !name || software_renderer_name(name);
            gdk_gl_context_clear_current();
        }
        g_object_unref(context);
    }
    gdk_window_destroy(window);
    return software;
}

}  // namespace framework::gtk
