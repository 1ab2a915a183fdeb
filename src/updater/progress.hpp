#pragma once
// Progress events (`progreso`) and the shared download counter of one `aplicar`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"

namespace quorvin_lib::updater {

enum class Phase { comprobando, descargando, listo };

std::string_view phase_text(Phase phase);

struct Progress {
    Phase phase = Phase::comprobando;
    std::string current_file;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
};

// Compact JSON, keys in the order phase, current_file, bytes_done,
// bytes_total, files_done, files_total.
std::string to_json(const Progress& progress);

// Sends `progreso` to every web view. A failed emission is never the
// caller's concern and is dropped here.
void emit(const framework::AppHandle& app, const Progress& progress);

// The minimum gap between two "descargando" events of one `aplicar` call.
inline constexpr std::chrono::milliseconds EMIT_WINDOW{80};

class Contador {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` tells the time the window is measured on; tests hand in a clock
    // of their own so the window does not depend on how busy the machine is.
    Contador(std::uint64_t plan_bytes, std::uint64_t plan_files, Clock clock = std::chrono::steady_clock::now);

    // Records `n` bytes just written for `current_file` and sends a
    // "descargando" event when the last one is at least 80 ms old.
    void sumar(const framework::AppHandle& app, std::uint64_t n, std::string_view current_file);

    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> files_placed{0};
    const std::uint64_t plan_bytes;
    const std::uint64_t plan_files;

private:
    const Clock clock_;
    std::mutex last_emit_lock_;  // guards last_emit_ only; held while its event is emitted
    std::chrono::steady_clock::time_point last_emit_;
};

}  // namespace quorvin_lib::updater
