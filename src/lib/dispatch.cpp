// The command dispatcher: the ten names, their arguments, where they run.
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "framework/linux/opener.hpp"
#include "framework/linux/process.hpp"
#include "lib/lib.hpp"
#include "lib/shell.hpp"
#include "news/news.hpp"
#include "news/portada.hpp"
#include "tocadiscos/comandos.hpp"
#include "tocadiscos/estado.hpp"
#include "updater/apply.hpp"
#include "updater/check.hpp"
#include "updater/plan.hpp"

namespace quorvin_lib {

namespace {

using framework::Call;

// The player reads the system's own description inside a Spanish text, so
// the framework's developer wording around it stays out.
std::string system_text(const framework::Error& e) { return e.system_text.empty() ? e.message : e.system_text; }

std::expected<void, std::string> start_detached(const std::filesystem::path& program, const std::filesystem::path& cwd) {
    auto started = framework::sys::spawn_detached(program, {}, cwd);
    if (!started) return std::unexpected(system_text(started.error()));
    return {};
}

std::expected<void, error::IoError> open_folder(const std::filesystem::path& folder) {
    auto opened = framework::sys::open_with_system(folder.string());
    if (!opened) return std::unexpected(error::IoError(std::make_error_code(std::errc::io_error), system_text(opened.error())));
    return {};
}

// Answers a command whose body gives a value (written by `to_text`) or a LauncherError.
template <typename T, typename Write>
void answer(const Call& call, std::expected<T, LauncherError> result, Write to_text) {
    if (result) call.resolve_text(to_text(*result));
    else call.reject_text(result.error().to_json());
}

void answer(const Call& call, std::expected<void, LauncherError> result) {
    if (result) call.resolve(nullptr);
    else call.reject_text(result.error().to_json());
}

// Runs a command's body so that whatever it throws (only a bug, or memory
// running out, can) still settles the page's call with a text, and never
// reaches the main loop, which it would end, or a task, which would leave
// the call unanswered.
template <typename C, typename Body>
void guarded(C& call, Body& body) {
    try {
        body(call);
    } catch (const std::exception& e) {
        call.reject_text(LauncherError::text(std::string("Error interno del launcher: ") + e.what()).to_json());
    } catch (...) {
        call.reject_text(LauncherError::text("Error interno del launcher.").to_json());
    }
}

// Runs `body` as a task on the runtime; nobody waits for it. The task owns
// the call, so a body may let go of what it no longer needs of it.
template <typename Body>
void in_task(Call call, Body body) {
    (void)runtime::shared().spawn([call = std::move(call), body = std::move(body)]() mutable { guarded(call, body); });
}

template <typename Body>
void now(const Call& call, Body body) {
    guarded(call, body);
}

// The plan as the page wrote it: read from its text, a first install's plan
// of half a million files never becomes a DOM.
std::expected<updater::UpdatePlan, std::string> plan_reader(std::string_view text) {
    auto plan = updater::read_plan(text);
    if (!plan) return std::unexpected(plan.error().message);
    return std::move(*plan);
}

// Hands what a large command freed back to the system at once: a first
// install's plan and its texts are a few hundred MB that a launcher open for
// hours has no more use for, and that freed memory left in the allocator's
// arenas (one per thread) would still count against the process and be
// taken again beside, not instead of, the next command's.
void give_back_freed() {
#ifdef __GLIBC__
    (void)::malloc_trim(0);
#endif
}

}  // namespace

void comprobar(const Call& c, const updater::Settings& settings) {
    auto reparar = c.arg<bool>("reparar");
    if (!reparar) return (void)c.reject(reparar.error().message);
    answer(c, updater::check(c.app, *reparar, settings), [](const updater::UpdatePlan& p) { return to_compact(p); });
    give_back_freed();
}

void aplicar(Call& c, const updater::Settings& settings) {
    {
        auto plan = c.arg_with_text("plan", plan_reader);
        // The page's text of the plan (a first install's is some hundred
        // MB) has been read: it goes now, not when the update ends.
        c.args_text.reset();
        give_back_freed();
        if (!plan) return (void)c.reject(plan.error().message);
        answer(c, updater::apply(c.app, *plan, settings));
    }
    give_back_freed();
}

bool dispatch_command(Call call) {
    const std::string& name = call.command;
    if (name == "jugar") {
        now(call, [](const Call& c) { answer(c, jugar(c.app, start_detached)); });
    } else if (name == "estado") {
        now(call, [](const Call& c) { answer(c, estado(c.app), [](const Estado& e) { return to_json(e); }); });
    } else if (name == "abrir_carpeta") {
        now(call, [](const Call& c) { answer(c, abrir_carpeta(c.app, open_folder)); });
    } else if (name == "comprobar") {
        in_task(std::move(call), [](const Call& c) { comprobar(c, updater::from_build()); });
    } else if (name == "aplicar") {
        in_task(std::move(call), [](Call& c) { aplicar(c, updater::from_build()); });
    } else if (name == "tocadiscos_orden") {
        now(call, [](const Call& c) {
            auto texto = c.arg<std::string>("texto");
            if (!texto) return (void)c.reject(texto.error().message);
            auto written = tocadiscos::tocadiscos_orden(c.app, *texto);
            if (written) c.resolve(nullptr);
            else c.reject(written.error());
        });
    } else if (name == "tocadiscos_ultimo") {
        now(call, [](const Call& c) {
            auto estado = c.state<tocadiscos::Estado>();
            if (!estado) return (void)c.reject(estado.error().message);
            auto ultimo = tocadiscos::tocadiscos_ultimo(**estado);
            if (ultimo) c.resolve_text(std::move(*ultimo));
            else c.resolve(nullptr);
        });
    } else if (name == "tocadiscos_tamano") {
        now(call, [](const Call& c) {
            auto w = c.arg<double>("w");
            if (!w) return (void)c.reject(w.error().message);
            auto h = c.arg<double>("h");
            if (!h) return (void)c.reject(h.error().message);
            tocadiscos::tocadiscos_tamano(c.app, *w, *h);
            c.resolve(nullptr);
        });
    } else if (name == "tocadiscos_cerrar") {
        now(call, [](const Call& c) {
            auto estado = c.state<tocadiscos::Estado>();
            if (!estado) return (void)c.reject(estado.error().message);
            auto clave = c.arg<std::string>("clave");
            if (!clave) return (void)c.reject(clave.error().message);
            tocadiscos::tocadiscos_cerrar(c.app, **estado, *clave);
            c.resolve(nullptr);
        });
    } else if (name == "portada") {
        in_task(std::move(call), [](const Call& c) {
            auto front = portada();
            if (front) c.resolve_text(news::to_compact(*front));
            else c.reject(front.error());
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace quorvin_lib
