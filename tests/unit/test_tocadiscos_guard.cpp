// The player's four commands run inside the dispatcher's guard: whatever is
// thrown on the way to their answer (only a bug, or memory running out, can)
// stays there instead of reaching the main loop, which it would end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "framework/call.hpp"
#include "framework_fixture.hpp"
#include "lib/lib.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "tocadiscos/estado.hpp"

TEST(TocadiscosGuard, NothingThrownInACommandLeavesTheDispatcher) {
    test_support::TempDir tmp;
    test_support::ScopedEnv folder("QUORVIN_TOCADISCOS", (tmp.path() / "tocadiscos").string());
    framework::Builder builder;
    builder.manage<quorvin_lib::tocadiscos::Estado>();
    auto app = framework_test::fake_app(std::move(builder));

    const std::pair<const char*, nlohmann::json> calls[] = {
        {"tocadiscos_orden", {{"texto", "info|hola"}}},
        {"tocadiscos_ultimo", nlohmann::json::object()},
        {"tocadiscos_tamano", {{"w", 300}, {"h", 200}}},
        {"tocadiscos_cerrar", {{"clave", "7"}}},
    };
    for (const auto& [command, args] : calls) {
        // Answering throws: it stands for a fault anywhere in the body.
        framework::Responder responder(
            command, [](framework::Answer) {},
            [](std::function<void()>) -> bool { throw std::runtime_error("a fault inside the command"); });
        framework::Call call{.command = command,
                             .args = args,
                             .window_label = "tocadiscos",
                             .webview_label = "tocadiscos",
                             .origin = {},
                             .grants = {},
                             .app = app.handle(),
                             .responder = std::move(responder)};
        bool handled = false;
        EXPECT_NO_THROW(handled = quorvin_lib::dispatch_command(std::move(call))) << command;
        EXPECT_TRUE(handled) << command;
    }
}
