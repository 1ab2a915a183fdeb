#include "framework/linux/opener.hpp"

#include <cstdlib>

#include <gio/gio.h>

#include "framework/linux/process.hpp"

namespace framework::sys {

std::expected<void, Error> open_with_system(const std::string& target) {
    if (target.empty()) return std::unexpected(Error{"nothing to open"});
#if defined(QUORVIN_TEST_OPENER)
    // The program is started with the target as its one argument; no shell
    // ever sees it.
    if (const char* program = std::getenv("QUORVIN_OPENER"); program && *program) {
        auto pid = spawn_detached(program, {target}, "/");
        if (!pid) return std::unexpected(pid.error());
        return {};
    }
#endif

    std::string uri = target;
    if (target.front() == '/') {
        GFile* file = g_file_new_for_path(target.c_str());
        char* u = g_file_get_uri(file);
        uri = u;
        g_free(u);
        g_object_unref(file);
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string gio_text = error ? error->message : "no default handler";
    if (error) g_error_free(error);
    // Desktops without GIO's handlers usually still have xdg-open.
    auto pid = spawn_detached("xdg-open", {uri}, "/");
    if (!pid) return std::unexpected(Error{"cannot open " + target + ": " + gio_text, gio_text});
    return {};
}

}  // namespace framework::sys
