/*
 * Turns a Progress into the compact JSON of the `progreso` event and sends it, dropping any
 * failure. Contador adds downloaded bytes from many threads atomically and, under one lock, sends
 * at most one "descargando" event per EMIT_WINDOW, measured on the clock it was given.
 */
#include "updater/progress.hpp"

#include <utility>

#include "json/write.hpp"

namespace quorvin_lib::updater {

std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::comprobando: return "comprobando";
        case Phase::descargando: return "descargando";
        case Phase::listo: return "listo";
    }
    // A value outside the three named phases is reported as "comprobando".
    return "comprobando";
}

std::string to_json(const Progress& p) {
    std::string out = "{\"phase\":";
    json::write_string(out, phase_text(p.phase));
    out += ",\"current_file\":";
    json::write_string(out, p.current_file);
    out += ",\"bytes_done\":";
    json::write_number(out, p.bytes_done);
    out += ",\"bytes_total\":";
    json::write_number(out, p.bytes_total);
    out += ",\"files_done\":";
    json::write_number(out, p.files_done);
    out += ",\"files_total\":";
    json::write_number(out, p.files_total);
    out += '}';
    return out;
}

void emit(const framework::AppHandle& app, const Progress& progress) {
    // Progress is a courtesy to the page: a refused or undelivered event must
    // never change the outcome of the check or the update.
    (void)app.emit("progreso", to_json(progress));
}

Contador::Contador(std::uint64_t bytes, std::uint64_t files, Clock clock)
    : plan_bytes(bytes), plan_files(files), clock_(std::move(clock)), last_emit_(clock_()) {}

void Contador::sumar(const framework::AppHandle& app, std::uint64_t n, std::string_view current_file) {
    // old + n is the total just after this call's own bytes, so the event counts this write even
    // when other threads add theirs meanwhile.
    std::uint64_t old = bytes_received.fetch_add(n);
    std::lock_guard lock(last_emit_lock_);
    auto now = clock_();
    // Calls inside the window only count bytes: with the last event at 0 ms, a call at 50 ms sends
    // nothing and one at 80 ms sends.
    if (now - last_emit_ < EMIT_WINDOW) return;
    last_emit_ = now;
    emit(app, Progress{Phase::descargando, std::string(current_file), old + n, plan_bytes, files_placed.load(),
                       plan_files});
}

}  // namespace quorvin_lib::updater
