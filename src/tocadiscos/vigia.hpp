#pragma once
// The watcher: for the whole life of the process it looks at the game's
// state file four times a second, keeps the heartbeat fresh, and asks the
// main thread to open the player window with the state or to close it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "framework/app_handle.hpp"
#include "framework/error.hpp"
#include "tocadiscos/estado.hpp"

namespace quorvin_lib::tocadiscos {

using Pared = std::chrono::system_clock::time_point;

// The loop's own values and one cycle of it, without the sleep, so tests
// can drive it on clocks of their own.
class Vigia {
public:
    Vigia(framework::AppHandle app, Instante ahora);

    // One look at the folder. When it processed the file it has posted one
    // main-thread task and answers that task's flag (true: open and send).
    std::optional<bool> ciclo(Instante ahora, Pared pared);

    std::uint64_t latidos() const { return latido_; }

private:
    framework::AppHandle app_;
    std::shared_ptr<Estado> estado_;
    Instante reloj_latido_;
    std::uint64_t latido_ = 0;
    bool visto_ = false;
    std::optional<std::chrono::nanoseconds> ultima_modificacion_;  // since the Unix epoch
    bool sonando_ = false;
};

// The main-thread task: open the window and send it the last state, or close it.
void tarea(const framework::AppHandle& app, bool mostrar);

// One cycle on the real clocks, as the thread runs it: whatever it throws
// stays here (false), so the watcher and the launcher go on.
bool ciclo_guardado(Vigia& vigia);

// Starts the watcher thread; nobody joins it.
void arrancar(framework::AppHandle app);

// The application's setup hook: starts the watcher and reports success.
std::expected<void, framework::Error> setup_hook(const framework::AppHandle& app);

}  // namespace quorvin_lib::tocadiscos
