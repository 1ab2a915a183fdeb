/*
 * Drives dispatch_command with hand-built calls and checks which names it takes, whether the
 * answer comes before it returns or later from another thread, and the exact answer texts.
 * make_call ties each call's responder to a shared Recorder: one callback stores the answer and
 * wakes waiters, and the other records the answering thread before running the task. ClientEnv and
 * ScopedEnv point the client and player folders at temporary directories for one test. The player
 * commands run on a fake app that manages a tocadiscos::Estado.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/call.hpp"
#include "framework_fixture.hpp"
#include "lib/lib.hpp"
#include "test_support/scoped_env.hpp"
#include "tocadiscos/estado.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// Sets QUORVIN_CLIENTE for one test and puts the old value back.
class ClientEnv {
public:
    // Copies the old value first, because the pointer getenv returns need not stay valid once
    // setenv changes the variable.
    explicit ClientEnv(const std::string& value) {
        if (const char* old = std::getenv("QUORVIN_CLIENTE")) old_ = old;
        ::setenv("QUORVIN_CLIENTE", value.c_str(), 1);
    }
    // Unsets the variable when it was absent before, so the environment ends as the test found it.
    ~ClientEnv() {
        if (old_) ::setenv("QUORVIN_CLIENTE", old_->c_str(), 1);
        else ::unsetenv("QUORVIN_CLIENTE");
    }

private:
    // Empty when the variable was not set before the test.
    std::optional<std::string> old_;
};

// What the responder of one call was given: the answers delivered and the
// threads that answered (the post function runs on the answering thread).
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<framework::Answer> answers;
    std::vector<std::thread::id> answered_on;

    // Takes the lock because the count may be read while a task thread is still appending.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }

    // The first answer, waiting at most `limit` for it.
    std::optional<framework::Answer> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        // Returns nullopt on timeout. The predicate also covers an answer that arrived before the
        // wait began, as well as spurious wakeups.
        if (!changed.wait_for(lock, limit, [&] { return !answers.empty(); })) return std::nullopt;
        return answers.front();
    }
};

// Both callbacks capture the shared_ptr, so the Recorder lives as long as any copy of the
// responder, even after the test drops its own pointer.
framework::Call make_call(const std::shared_ptr<Recorder>& rec, const framework::AppHandle& app, std::string command,
                          nlohmann::json args) {
    framework::Responder responder(
        command,
        [rec](framework::Answer a) {
            {
                std::lock_guard lock(rec->mutex);
                // Stores the answer under the lock and notifies after releasing it, so a woken
                // waiter can take the lock at once.
                rec->answers.push_back(std::move(a));
            }
            rec->changed.notify_all();
        },
        [rec](std::function<void()> task) {
            {
                std::lock_guard lock(rec->mutex);
                // Records the thread id before running the task. This lets a test tell the
                // caller's thread from a worker's.
                rec->answered_on.push_back(std::this_thread::get_id());
            }
            task();
            return true;
        });
    // Both labels are "main", and origin and grants are left empty.
    return framework::Call{.command = std::move(command),
                           .args = std::move(args),
                           .window_label = "main",
                           .webview_label = "main",
                           .origin = {},
                           .grants = {},
                           .app = app,
                           .responder = std::move(responder)};
}

}  // namespace

// For every name that is not an exact match, dispatch_command returns false, and the responder is
// neither answered nor called. The final check shows that none of these calls created the client
// folder.
TEST(Dispatch, LeavesNamesItDoesNotKnowUntouched) {
    test_support::TempDir tmp;
    ClientEnv env((tmp.path() / "cliente").string());
    auto app = test_support::recording_handle(tmp.path());
    // Matched exactly: no case folding, no trimming, no prefixes.
    for (const char* name : {"JUGAR", "jugar ", "tocadiscos", "tocadiscos_ultimo ", "Tocadiscos_orden", ""}) {
        SCOPED_TRACE(std::string("command \"") + name + "\"");
        auto rec = std::make_shared<Recorder>();
        auto call = make_call(rec, app.handle, name, nlohmann::json::object());
        // The test keeps its own copy of the responder, so a call that was
        // not taken stays unanswered instead of being closed by the last copy.
        EXPECT_FALSE(quorvin_lib::dispatch_command(call));
        EXPECT_FALSE(call.responder.answered());
        EXPECT_EQ(rec->count(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cliente"));
}

// "estado" is answered inside dispatch_command on the calling thread. The checks run right after
// the call, without waiting. The body holds the folder from QUORVIN_CLIENTE, null for the
// installed version of a client folder that does not exist yet, and the launcher version.
TEST(Dispatch, AnswersEstadoBeforeItReturns) {
    test_support::TempDir tmp;
    const std::string client = (tmp.path() / "cliente").string();
    ClientEnv env(client);
    auto app = test_support::recording_handle(tmp.path());
    auto rec = std::make_shared<Recorder>();

    EXPECT_TRUE(quorvin_lib::dispatch_command(make_call(rec, app.handle, "estado", nlohmann::json::object())));

    std::lock_guard lock(rec->mutex);
    ASSERT_EQ(rec->answers.size(), 1u) << "answered synchronously";
    EXPECT_EQ(rec->answered_on, std::vector{std::this_thread::get_id()});
    const auto& a = rec->answers.front();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body(), "{\"carpeta\":" + nlohmann::json(client).dump() +
                            ",\"version_instalada\":null,\"launcher\":\"0.3.1\"}");
}

// Each argument set fails to read as a bool "reparar": a number, a missing key, then a string.
// dispatch_command still returns true because the command was taken. The refusal arrives later
// from another thread, which is why the test waits up to 10 s instead of checking at once.
TEST(Dispatch, ComprobarReadsItsArgumentsInTheTask) {
    test_support::TempDir tmp;
    ClientEnv env((tmp.path() / "cliente").string());
    auto app = test_support::recording_handle(tmp.path());

    const nlohmann::json cases[] = {{{"reparar", 1}}, nlohmann::json::object(), {{"reparar", "true"}}};
    for (const auto& args : cases) {
        SCOPED_TRACE("comprobar with " + args.dump());
        auto rec = std::make_shared<Recorder>();
        auto call = make_call(rec, app.handle, "comprobar", args);
        // The framework's own words for this argument, from a call like it.
        auto expected = call.arg<bool>("reparar");
        ASSERT_FALSE(expected.has_value());
        const std::string text = expected.error().message;
        ASSERT_TRUE(text.starts_with("invalid args `reparar` for command `comprobar`: ")) << text;

        EXPECT_TRUE(quorvin_lib::dispatch_command(std::move(call)));
        auto a = rec->wait(std::chrono::seconds(10));
        ASSERT_TRUE(a.has_value()) << "no answer within 10 s";
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->body(), nlohmann::json(text).dump());

        std::lock_guard lock(rec->mutex);
        EXPECT_EQ(rec->answers.size(), 1u);
        ASSERT_EQ(rec->answered_on.size(), 1u);
        EXPECT_NE(rec->answered_on.front(), std::this_thread::get_id()) << "answered from the task, not the caller";
    }
    // The arguments are refused before anything creates the client folder.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cliente"));
}

TEST(Dispatch, JugarAndAbrirCarpetaFailuresAreSpanishAroundTheSystemsText) {
    // A program without its execute marks: the system refuses to start it,
    // and the player reads its description inside the launcher's own text.
    test_support::TempDir tmp;
    const auto client = tmp.path() / "cliente";
    ClientEnv env(client.string());
    auto app = test_support::recording_handle(tmp.path());
    tmp.write("cliente/Quorvin.exe", "#!/bin/sh\nexit 0\n");
    // Mode 0644 removes every execute bit, so starting the program fails with EACCES. The expected
    // text is built from strerror(EACCES), so it matches the system's wording on the machine
    // running the test.
    std::filesystem::permissions(client / "Quorvin.exe", std::filesystem::perms(0644));
    auto rec = std::make_shared<Recorder>();
    EXPECT_TRUE(quorvin_lib::dispatch_command(make_call(rec, app.handle, "jugar", nlohmann::json::object())));
    auto a = rec->wait(std::chrono::seconds(5));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->body(), nlohmann::json("No se pudo abrir QUORVIN: " + std::string(std::strerror(EACCES))).dump());

    // The folder's opener cannot start either: its error is the system's text alone.
    const auto opener = tmp.write("abridor", "#!/bin/sh\n");
    std::filesystem::permissions(opener, std::filesystem::perms(0644));
    // QUORVIN_OPENER points at a second non-executable script for this one dispatch. The variable
    // is restored right after the call, whether or not it was set before.
    const char* old = std::getenv("QUORVIN_OPENER");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("QUORVIN_OPENER", opener.c_str(), 1);
    auto rec2 = std::make_shared<Recorder>();
    EXPECT_TRUE(quorvin_lib::dispatch_command(make_call(rec2, app.handle, "abrir_carpeta", nlohmann::json::object())));
    if (saved) ::setenv("QUORVIN_OPENER", saved->c_str(), 1);
    else ::unsetenv("QUORVIN_OPENER");
    auto b = rec2->wait(std::chrono::seconds(5));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->ok);
    EXPECT_EQ(b->body(), nlohmann::json(std::string(std::strerror(EACCES))).dump());
}

// Each player command must be answered before dispatch_command returns, which `run` checks by
// asserting exactly one answer at that moment. `refusal` builds a probe call with the same
// arguments and asks the framework for its message on reading the key as a number or a string. It
// returns that message JSON-encoded, as an answer body would be.
TEST(Dispatch, MusicPlayerCommandsOnTheMainThreadWithTheirArguments) {
    test_support::TempDir tmp;
    test_support::ScopedEnv folder("QUORVIN_TOCADISCOS", (tmp.path() / "tocadiscos").string());
    framework::Builder builder;
    builder.manage<quorvin_lib::tocadiscos::Estado>();
    auto app = framework_test::fake_app(std::move(builder));

    auto run = [&](const std::string& command, nlohmann::json args) {
        auto rec = std::make_shared<Recorder>();
        auto call = make_call(rec, app.handle(), command, std::move(args));
        EXPECT_TRUE(quorvin_lib::dispatch_command(call)) << command;
        std::lock_guard lock(rec->mutex);
        EXPECT_EQ(rec->answers.size(), 1u) << command << " answers before it returns";
        // If nothing answered, a failed placeholder is returned, so later body checks fail instead
        // of reading an empty vector.
        return rec->answers.empty() ? framework::Answer{false, "no answer"} : rec->answers.front();
    };
    // The framework's own words for a bad argument.
    auto refusal = [&](const std::string& command, nlohmann::json args, const char* key, bool number) {
        auto probe = make_call(std::make_shared<Recorder>(), app.handle(), command, args);
        std::string text = number ? probe.arg<double>(key).error().message : probe.arg<std::string>(key).error().message;
        EXPECT_NE(text.find(std::string("`") + key + "`"), std::string::npos) << text;
        return nlohmann::json(text).dump();
    };

    // With nothing stored yet, the last-status query answers JSON null.
    EXPECT_EQ(run("tocadiscos_ultimo", nlohmann::json::object()).body(), "null");

    auto order = run("tocadiscos_orden", {{"texto", "info|hola"}});
    EXPECT_TRUE(order.ok);
    EXPECT_EQ(order.body(), "null");
    // Orders are matched case-sensitively: "info|hola" is accepted and "INFO|hola" is refused with
    // the player's own message.
    auto bad = run("tocadiscos_orden", {{"texto", "INFO|hola"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body(), "\"orden no válida\"");
    EXPECT_EQ(run("tocadiscos_orden", nlohmann::json::object()).body(),
              refusal("tocadiscos_orden", nlohmann::json::object(), "texto", false));
    // Only the accepted order leaves a file, so the player folder holds exactly one entry after
    // three order calls.
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path() / "tocadiscos")) ++files;
    EXPECT_EQ(files, 1u);

    // w and h are read as numbers, so 200.5 is accepted.
    EXPECT_EQ(run("tocadiscos_tamano", {{"w", 300}, {"h", 200.5}}).body(), "null");
    // When w is a string or both keys are missing, the refusal names w. This shows w is read
    // before h. With a valid w, a missing h is refused under h.
    for (const auto& args : {nlohmann::json{{"w", "300"}, {"h", 200}}, nlohmann::json::object()}) {
        auto a = run("tocadiscos_tamano", args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body(), refusal("tocadiscos_tamano", args, "w", true));
    }
    auto no_h = run("tocadiscos_tamano", {{"w", 300}});
    EXPECT_EQ(no_h.body(), refusal("tocadiscos_tamano", {{"w", 300}}, "h", true));

    // clave must be a string. "7" is stored in the closing record, which is read back through
    // cierre.con. The number 7 is refused and leaves the stored "7" in place.
    EXPECT_EQ(run("tocadiscos_cerrar", {{"clave", "7"}}).body(), "null");
    auto estado = app.handle().state<quorvin_lib::tocadiscos::Estado>();
    auto record = estado->cierre.con([](auto& c) { return c; });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->clave, "7");
    auto numeric = run("tocadiscos_cerrar", {{"clave", 7}});
    EXPECT_EQ(numeric.body(), refusal("tocadiscos_cerrar", {{"clave", 7}}, "clave", false));
    EXPECT_EQ(estado->cierre.con([](auto& c) { return c->clave; }), "7") << "a refused call does not run";

    estado->ultimo.con([](auto& u) { u = quorvin_lib::tocadiscos::Ultimo{{{"estado", "suena"}}, std::chrono::steady_clock::now()}; });
    // The reply adds "tipo":"estado" beside the stored fields. Keys come out sorted, as
    // nlohmann::json dumps its default objects.
    EXPECT_EQ(run("tocadiscos_ultimo", nlohmann::json::object()).body(), R"({"estado":"suena","tipo":"estado"})");
}
