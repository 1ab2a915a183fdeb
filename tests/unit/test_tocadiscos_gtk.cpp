// The player window built at run time by the GTK backend (skipped without
// DISPLAY, unless the run requires one): its settings as GTK holds them, the
// default corner, fits to a new size down to the smallest, and the
// launcher's own moves not taken for the user's.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <functional>

#include "framework/gtk_platform.hpp"
#include "framework_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "tocadiscos/comandos.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/geometria.hpp"
#include "tocadiscos/ventana.hpp"

using namespace quorvin_lib::tocadiscos;

namespace {

// Walks every GTK toplevel and returns the last one whose title matches exactly, or nullptr if
// none does; only the list is freed, not the windows in it.
GtkWindow* toplevel_titled(const char* title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (const char* t = gtk_window_get_title(w); t && std::string(t) == title) found = w;
    }
    g_list_free(all);
    return found;
}

// Runs `step` on the main loop after `ms` milliseconds.
void after(guint ms, std::function<void()> step) {
    // The std::function is moved to the heap and passed as the source's data. The destroy notify
    // deletes it when the source is removed. Both lambdas capture nothing, so the leading + turns
    // them into the plain C function pointers GLib expects.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        +[](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            // Removing the source after one call makes the step run once, and the removal is what
            // triggers the delete above.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(step)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

TEST(TocadiscosGtk, ARunTimeWindowWithThePlayerSettings) {
    if (!std::getenv("DISPLAY")) {
        // scripts/test runs the unit tests under an X server of its own and
        // says so: there a missing display is a broken stage, not a skip.
        const char* required = std::getenv("QUORVIN_DISPLAY_REQUIRED");
        if (required && std::string_view(required) == "1") FAIL() << "no display, and the run requires one";
        GTEST_SKIP() << "no display";
    }
    test_support::TempDir dir;
    // Both variables point into the temporary directory, so the position file checked at the end
    // and the command folder cannot touch the user's real ones.
    test_support::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    test_support::ScopedEnv folder("QUORVIN_TOCADISCOS", (dir / "tocadiscos").string());

    auto context = framework_test::small_context();
    context.config.identifier = "test.quorvin.tocadiscos";
    context.config.windows[0].additional_browser_args = "--autoplay-policy=no-user-gesture-required";
    framework::Builder builder;
    builder.manage<Estado>();

    // Results are only recorded inside the main-loop callbacks and asserted after the loop
    // returns.
    struct Seen {
        bool built = false, undecorated = false, no_taskbar = false, no_pager = false, no_focus_on_map = false,
             accepts_focus = false, fixed_size = false, rgba = false;
        framework::PhysicalSize first_size, fitted_size, smallest_size;
        framework::PhysicalPosition first_position, fitted_position, smallest_position;
        std::optional<Posicion> corner, fitted_target, smallest_target;
        bool closed = false;
    } seen;

    builder.setup([&](const framework::AppHandle& app) {
        abrir_ventana(app);
        // Each stage waits 1.5 s so the window can be mapped and its geometry settled. `seen` is
        // captured by reference, which holds because run_loop blocks until exit, and `app` by
        // value.
        after(1500, [&, app] {
            auto w = app.get_window(ETIQUETA);
            seen.built = w != nullptr;
            // A nonzero exit code ends the loop and fails the status check after it.
            if (!w) return app.exit(1);
            if (GtkWindow* g = toplevel_titled("QUORVIN · Tocadiscos")) {
                seen.undecorated = !gtk_window_get_decorated(g);
                seen.no_taskbar = gtk_window_get_skip_taskbar_hint(g);
                seen.no_pager = gtk_window_get_skip_pager_hint(g);
                // Not focused when it appears, yet a click may give it the focus.
                seen.no_focus_on_map = !gtk_window_get_focus_on_map(g);
                seen.accepts_focus = gtk_window_get_accept_focus(g);
                // The user may not resize it: the window manager is told one
                // size as both the least and the most.
                XSizeHints hints{};
                long supplied = 0;
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
                // The window counts as fixed-size only if X holds both PMinSize and PMaxSize with
                // equal bounds of exactly 388 by 408, the same size the first inner size must
                // show.
                seen.fixed_size = gdk && XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied) &&
                                  (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                                  hints.min_width == hints.max_width && hints.min_height == hints.max_height &&
                                  hints.min_width == 388 && hints.min_height == 408;
                GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(g));
                // With no RGBA visual on the screen there is nothing to require, so that case
                // passes.
                seen.rgba = gdk_screen_get_rgba_visual(screen) == nullptr ||
                            gtk_widget_get_visual(GTK_WIDGET(g)) == gdk_screen_get_rgba_visual(screen);
            }
            seen.first_size = w->inner_size().value_or(framework::PhysicalSize{});
            seen.first_position = w->outer_position().value_or(framework::PhysicalPosition{});
            // The expected default corner comes from the same esquina the launcher uses, applied
            // to the current monitor's work area and scale. It is compared with the first position
            // later.
            if (auto m = w->current_monitor(); m && *m) seen.corner = esquina((*m)->work_area, (*m)->scale_factor);
            // Asking for 300 by 200 should give an inner size of 300 by 224. The target is
            // computed by ajustar from the geometry before the resize and compared with where the
            // window ends up.
            tocadiscos_tamano(app, 300, 200);
            if (auto m = w->current_monitor(); m && *m) {
                auto fit = ajustar(300, 200, Ventana{{seen.first_position.x, seen.first_position.y}, seen.first_size,
                                                     w->scale_factor().value_or(1)},
                                   false, (*m)->work_area);
                if (fit) seen.fitted_target = fit->destino;
            }
            // The stages are nested, so each one starts only 1.5 s after the previous one has run.
            after(1500, [&, app] {
                auto w = app.get_window(ETIQUETA);
                if (!w) return app.exit(1);
                seen.fitted_size = w->inner_size().value_or(framework::PhysicalSize{});
                seen.fitted_position = w->outer_position().value_or(framework::PhysicalPosition{});
                // The smallest size the player may ask for is honoured too,
                // below what the web view would ask for on its own.
                tocadiscos_tamano(app, 40, 20);
                if (auto m = w->current_monitor(); m && *m) {
                    auto fit = ajustar(40, 20, Ventana{{seen.fitted_position.x, seen.fitted_position.y},
                                                       seen.fitted_size, w->scale_factor().value_or(1)},
                                       false, (*m)->work_area);
                    if (fit) seen.smallest_target = fit->destino;
                }
                after(1500, [&, app] {
                    auto w = app.get_window(ETIQUETA);
                    if (!w) return app.exit(1);
                    seen.smallest_size = w->inner_size().value_or(framework::PhysicalSize{});
                    seen.smallest_position = w->outer_position().value_or(framework::PhysicalPosition{});
                    // Checked straight after the call: closing must remove the window at once, not
                    // on a later turn of the loop.
                    cerrar_ventana(app);
                    seen.closed = app.get_window(ETIQUETA) == nullptr;
                    app.exit(0);
                });
            });
        });
        return std::expected<void, framework::Error>{};
    });
    // The run uses the real GTK platform rather than the fake one the other player tests use.
    auto app = std::move(builder).build(std::move(context), framework::make_gtk_platform());
    ASSERT_TRUE(app) << app.error().message;
    auto runtime = app->runtime();
    // This is a watchdog. If a stage hangs, the loop exits with 2 after 30 s, and the status check
    // reports a timeout instead of the test hanging.
    after(30000, [runtime] { runtime->exit(2); });
    // run_loop blocks until some app.exit and returns its code. Only 0, set after the last stage,
    // passes.
    int status = runtime->platform().run_loop([&] { ASSERT_TRUE(runtime->ready()); });
    ASSERT_EQ(status, 0) << "the window was not there, or the test timed out";

    EXPECT_TRUE(seen.built);
    EXPECT_TRUE(seen.undecorated);
    EXPECT_TRUE(seen.no_taskbar);
    EXPECT_TRUE(seen.no_pager);
    EXPECT_TRUE(seen.no_focus_on_map);
    EXPECT_TRUE(seen.accepts_focus);
    EXPECT_TRUE(seen.fixed_size);
    EXPECT_TRUE(seen.rgba);
    EXPECT_EQ(seen.first_size, (framework::PhysicalSize{388, 408}));
    ASSERT_TRUE(seen.corner);
    EXPECT_EQ(seen.first_position, (framework::PhysicalPosition{seen.corner->x, seen.corner->y}));
    EXPECT_EQ(seen.fitted_size, (framework::PhysicalSize{300, 224}));
    ASSERT_TRUE(seen.fitted_target);
    EXPECT_EQ(seen.fitted_position, (framework::PhysicalPosition{seen.fitted_target->x, seen.fitted_target->y}));
    EXPECT_EQ(seen.smallest_size, (framework::PhysicalSize{40, 44}));
    ASSERT_TRUE(seen.smallest_target);
    EXPECT_EQ(seen.smallest_position,
              (framework::PhysicalPosition{seen.smallest_target->x, seen.smallest_target->y}));
    // Its bottom-right corner stayed where the fitted window had it.
    EXPECT_EQ(seen.smallest_position.x + 40, seen.fitted_position.x + static_cast<std::int32_t>(seen.fitted_size.width));
    EXPECT_EQ(seen.smallest_position.y + 44, seen.fitted_position.y + static_cast<std::int32_t>(seen.fitted_size.height));
    EXPECT_TRUE(seen.closed);

    auto estado = app->handle().state<Estado>();
    // Every move here came from placement or resizing. Each user move would raise generacion, set
    // colocada and schedule a save, so all three must still be untouched.
    EXPECT_EQ(estado->generacion, 0u) << "the launcher's own moves were taken for the user's";
    EXPECT_FALSE(estado->colocada);
    EXPECT_FALSE(std::filesystem::exists(dir / "tocadiscos.posicion"));
}
