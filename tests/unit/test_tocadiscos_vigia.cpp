// The watcher against a real exchange folder, driven cycle by cycle on
// clocks of the test's own, on the display-less backend that queues the
// main-thread tasks it is posted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "framework_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "tocadiscos/comandos.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/vigia.hpp"

using namespace quorvin_lib::tocadiscos;
using namespace std::chrono_literals;
using test_support::read_file;

namespace {

// Sets a file's modification time to `at`.
void touch(const std::filesystem::path& file, std::chrono::system_clock::time_point at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class Watcher : public ::testing::Test {
protected:
    Watcher() : env_("QUORVIN_TOCADISCOS", (dir_ / "juego" / "tocadiscos").string()) {
        std::filesystem::create_directories(dir_ / "juego");
        framework::Builder builder;
        builder.manage<Estado>();
        app_ = framework_test::fake_app(std::move(builder));
        vigia_.emplace(app_.handle(), mono_);
    }

    std::filesystem::path folder() const { return dir_ / "juego" / "tocadiscos"; }
    std::filesystem::path state_file() const { return folder() / "estado.txt"; }

    // Writes the state file with a modification time `age` ago on the wall clock.
    void write_state(const std::string& text, std::chrono::system_clock::duration age = 0s) {
        std::filesystem::create_directories(folder());
        dir_.write("juego/tocadiscos/estado.txt", text);
        touch(state_file(), wall_ - age);
    }

    // One cycle, the clocks moved on by `step` first.
    std::optional<bool> cycle(std::chrono::milliseconds step = 250ms) {
        mono_ += step;
        wall_ += step;
        return vigia_->ciclo(mono_, wall_);
    }

    std::size_t queued() {
        std::lock_guard lock(app_.platform->mutex);
        return app_.platform->tasks.size();
    }
    Estado& estado() { return *app_.handle().state<Estado>(); }
    std::optional<Ultimo> ultimo() {
        return estado().ultimo.con([](std::optional<Ultimo>& u) { return u; });
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    framework_test::FakeApp app_;
    Instante mono_ = Reloj::now();
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
    std::optional<Vigia> vigia_;
};

}  // namespace

TEST_F(Watcher, FirstCycleMakesTheFolderAndTheHeartbeatCountsOnEveryTwoSeconds) {
    EXPECT_EQ(cycle(), std::nullopt);
    ASSERT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_EQ(read_file(folder() / "latido.txt"), "1");
    EXPECT_EQ(cycle(1500ms), std::nullopt);
    EXPECT_EQ(read_file(folder() / "latido.txt"), "1");
    cycle(499ms);  // 1.999 s since the first beat
    EXPECT_EQ(read_file(folder() / "latido.txt"), "1");
    cycle(1ms);
    EXPECT_EQ(read_file(folder() / "latido.txt"), "2");
    EXPECT_EQ(queued(), 0u);  // no state file: nothing but the heartbeat
}

TEST_F(Watcher, WithoutTheParentFolderNothingHappens) {
    std::filesystem::remove_all(dir_ / "juego");
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "juego"));
    // A parent that is a file is no parent either.
    dir_.write("juego", "x");
    EXPECT_EQ(cycle(3s), std::nullopt);
    EXPECT_EQ(vigia_->latidos(), 0u);
}

TEST_F(Watcher, AppearsChangesAndIsRemoved) {
    write_state("estado=suena\nclave=7\nms=1000\n");
    EXPECT_EQ(cycle(), true);
    EXPECT_EQ(queued(), 1u);
    ASSERT_TRUE(ultimo());
    EXPECT_EQ(ultimo()->mapa.at("clave"), "7");

    // Unchanged: not processed.
    EXPECT_EQ(cycle(), std::nullopt);
    // New content with the very same modification time: not processed either.
    auto same = std::filesystem::last_write_time(state_file());
    dir_.write("juego/tocadiscos/estado.txt", "estado=nada\n");
    std::filesystem::last_write_time(state_file(), same);
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_EQ(queued(), 1u);

    // A new time: processed; "nada" closes and empties the last state.
    write_state("estado=nada\n");
    touch(state_file(), wall_ + 1s);
    EXPECT_EQ(cycle(), false);
    EXPECT_EQ(queued(), 2u);
    EXPECT_FALSE(ultimo());

    write_state("estado=silenciado\nclave=7\n");
    touch(state_file(), wall_ + 2s);
    EXPECT_EQ(cycle(), true);

    // Removed: processed once as "nada", then left alone.
    std::filesystem::remove(state_file());
    EXPECT_EQ(cycle(), false);
    EXPECT_FALSE(ultimo());
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_EQ(cycle(), std::nullopt);
    EXPECT_EQ(queued(), 4u);  // one task per processing, none otherwise
}

TEST_F(Watcher, InvalidOrEmptyStates) {
    write_state("estado=suena\nvid=abcdefghijkl\n");  // 12 characters
    EXPECT_EQ(cycle(), false);
    EXPECT_FALSE(ultimo());
    write_state("");
    touch(state_file(), wall_ + 1s);
    EXPECT_EQ(cycle(), false);  // a valid state without music
}

TEST_F(Watcher, StaleAfterFortySecondsOnlyWhileItPlays) {
    // Found 41 s old at start: stale, whatever it says.
    write_state("estado=silenciado\n", 41s);
    EXPECT_EQ(cycle(), false);
    EXPECT_EQ(cycle(), std::nullopt);

    // A playing state that ages past 40 s is processed once as "nada".
    write_state("estado=suena\nclave=1\n");
    EXPECT_EQ(cycle(), true);
    EXPECT_EQ(cycle(39750ms), std::nullopt);  // exactly 40 s old: not yet
    EXPECT_EQ(cycle(1ms), false);
    EXPECT_FALSE(ultimo());
    EXPECT_EQ(cycle(60s), std::nullopt);

    // A muted state never goes stale while it is the last one seen.
    write_state("estado=silenciado\n");
    EXPECT_EQ(cycle(), true);
    EXPECT_EQ(cycle(120s), std::nullopt);
    ASSERT_TRUE(ultimo());
}

TEST_F(Watcher, AFutureTimeHasNoAgeAndMsCountsFromTheProcessing) {
    write_state("estado=suena\nms=1000\n");
    touch(state_file(), wall_ + 3600s);
    EXPECT_EQ(cycle(), true);
    ASSERT_TRUE(ultimo());
    EXPECT_EQ(ultimo()->instante, mono_);
    EXPECT_EQ(cycle(3599s), std::nullopt);  // never stale
}

TEST_F(Watcher, TheStateInstantIsTheFileTime) {
    write_state("estado=suena\nms=1000\n", 2500ms);
    EXPECT_EQ(cycle(), true);
    ASSERT_TRUE(ultimo());
    // The file is 2.5 s older than the cycle that found it (250 ms later on both clocks).
    EXPECT_EQ(ultimo()->instante, mono_ - 2750ms);
    // Asked now (the test's clock ran 250 ms ahead of the real one): the
    // file's 1000 plus its real age, 2.5 s and the real time since the
    // fixture's clocks were read, however long the machine took.
    auto answer = nlohmann::json::parse(tocadiscos_ultimo(estado()).value_or("null"));
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - (mono_ - 250ms));
    auto ms = std::stoull(answer.at("ms").get<std::string>());
    EXPECT_GE(ms, 3500u);
    EXPECT_LE(ms, 3500u + static_cast<std::uint64_t>(since_start.count()));
}

TEST_F(Watcher, AUserCloseHoldsTheSameJukeboxButTheStateIsKept) {
    write_state("estado=suena\nclave=7\n");
    EXPECT_EQ(cycle(), true);
    tocadiscos_cerrar(app_.handle(), estado(), "7");
    EXPECT_EQ(queued(), 2u);  // the watcher's show and the close

    write_state("estado=suena\nclave=7\nms=5\n");
    touch(state_file(), wall_ + 1s);
    EXPECT_EQ(cycle(), false);  // held, within 8 s
    ASSERT_TRUE(ultimo());
    EXPECT_TRUE(tocadiscos_ultimo(estado()));

    write_state("estado=suena\nclave=8\n");
    touch(state_file(), wall_ + 2s);
    EXPECT_EQ(cycle(), true);  // another jukebox
}

TEST_F(Watcher, TheTaskOpensTheWindowAndSendsTheStateToItOnly) {
    write_state("estado=suena\nclave=7\n");
    ASSERT_EQ(cycle(), true);
    app_.platform->drain();
    auto player = app_.window("tocadiscos");
    ASSERT_NE(player, nullptr);

    // Its page listens; main listens too, and must hear nothing.
    for (const char* label : {"tocadiscos", "main"}) {
        if (!app_.runtime->window(label)) {
            ASSERT_TRUE(app_.runtime->create_window(framework::WindowConfig{}));
        }
        app_.runtime->handle_ipc(
            framework::IpcRequest{"POST", "quorvin://localhost", "ipc://localhost/plugin%3Aevent%7Clisten",
                                  R"({"event":"tocadiscos-estado"})", label, label},
            [](framework::IpcResponse r) { EXPECT_EQ(r.status, 200) << r.body; });
    }
    app_.platform->drain();

    write_state("estado=otros\nclave=7\n");
    touch(state_file(), wall_ + 1s);
    ASSERT_EQ(cycle(), true);
    app_.platform->drain();
    EXPECT_EQ(app_.platform->created.size(), 2u);  // the player window was not built again
    ASSERT_EQ(player->scripts.size(), 1u);
    EXPECT_NE(player->scripts[0].find("tocadiscos-estado"), std::string::npos);
    EXPECT_NE(player->scripts[0].find(R"("estado":"otros")"), std::string::npos);
    EXPECT_TRUE(app_.window("main")->scripts.empty());

    write_state("estado=nada\n");
    touch(state_file(), wall_ + 2s);
    ASSERT_EQ(cycle(), false);
    app_.platform->drain();
    EXPECT_EQ(app_.runtime->window("tocadiscos"), nullptr);
    EXPECT_EQ(player->calls.back(), "destroy");
}

// A game that ends its lines with CR LF (as written on its own system) shows
// the player just as one that writes LF: no value keeps the CR, so the
// checked keys (`vid` is exactly 11 characters) still pass.
TEST_F(Watcher, AStateFileWithCrLfLinesShowsThePlayer) {
    write_state("estado=suena\r\nvid=abcdefghijk\r\nclave=7\r\nvol=80\r\n");
    ASSERT_EQ(cycle(), true);
    app_.platform->drain();
    ASSERT_NE(app_.window("tocadiscos"), nullptr);
    auto u = ultimo();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->mapa, (Mapa{{"clave", "7"}, {"estado", "suena"}, {"vid", "abcdefghijk"}, {"vol", "80"}}));
}

TEST_F(Watcher, NothingButMusicForgetsTheCloseEvenForTheSameJukebox) {
    write_state("estado=suena\nclave=7\n");
    EXPECT_EQ(cycle(), true);
    tocadiscos_cerrar(app_.handle(), estado(), "7");

    // The music stops; the close is forgotten then, not only when music comes.
    write_state("estado=nada\n");
    touch(state_file(), wall_ + 1s);
    EXPECT_EQ(cycle(), false);
    EXPECT_FALSE(estado().cierre.con([](std::optional<Cierre>& c) { return c.has_value(); }));

    // The same jukebox again, well within 8 s of the close: it opens.
    write_state("estado=suena\nclave=7\n");
    touch(state_file(), wall_ + 2s);
    EXPECT_EQ(cycle(), true);
}

TEST_F(Watcher, AStateFileBeyondItsBoundIsNothingAndTheHeartbeatGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"claims 100 GB, holds none",
         [](const std::filesystem::path& f) { ASSERT_EQ(::truncate(f.c_str(), 100LL << 30), 0); }},
        {"holds 100 MB",
         [](const std::filesystem::path& f) {
             std::FILE* out = std::fopen(f.c_str(), "ae");
             ASSERT_NE(out, nullptr);
             const std::string filler(1u << 20, '\n');
             for (int i = 0; i < 100; ++i) std::fwrite(filler.data(), 1, filler.size(), out);
             std::fclose(out);
         }},
    };
    std::chrono::seconds later{0};
    for (const auto& c : cases) {
        // What it starts with would open the window, if it were read.
        write_state("estado=suena\nclave=7\n");
        c.make(state_file());
        touch(state_file(), wall_ + (later += 1s));
        std::uint64_t beats = vigia_->latidos();
        EXPECT_EQ(cycle(2s), false) << c.name;
        EXPECT_FALSE(ultimo()) << c.name;
        EXPECT_EQ(vigia_->latidos(), beats + 1) << c.name;
        EXPECT_EQ(read_file(folder() / "latido.txt"), std::to_string(beats + 1)) << c.name;
    }
}

TEST_F(Watcher, AFifoAtTheStateFileIsNothingAndNeverHoldsTheWatcher) {
    std::filesystem::create_directories(folder());
    ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
    // The game never opens it for writing: a watcher waiting for it would
    // wait for good, and the heartbeat with it.
    auto looking = std::async(std::launch::async, [&] { return cycle(); });
    if (looking.wait_for(20s) != std::future_status::ready) {
        int w = ::open(state_file().c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck open go
        if (w >= 0) ::close(w);
        FAIL() << "the watcher waits on the FIFO";
    }
    EXPECT_EQ(looking.get(), false);
    EXPECT_EQ(read_file(folder() / "latido.txt"), "1");
}
