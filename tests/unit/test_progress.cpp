#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <thread>

#include "test_support/recording_handle.hpp"
#include "updater/progress.hpp"

using namespace quorvin_lib::updater;
using namespace std::chrono_literals;

TEST(Progress, JsonKeysInOrderAndPlainNumbers) {
    Progress p{Phase::descargando, "bin/a \"b\".dll", 18446744073709551615ull, 2, 3, 4};
    EXPECT_EQ(to_json(p),
              "{\"phase\":\"descargando\",\"current_file\":\"bin/a \\\"b\\\".dll\",\"bytes_done\":18446744073709551615,"
              "\"bytes_total\":2,\"files_done\":3,\"files_total\":4}");
    EXPECT_EQ(to_json(Progress{Phase::listo, "", 0, 0, 0, 0}),
              "{\"phase\":\"listo\",\"current_file\":\"\",\"bytes_done\":0,\"bytes_total\":0,\"files_done\":0,"
              "\"files_total\":0}");
}

TEST(Progress, EmitSendsProgresoToEveryView) {
    auto rec = test_support::recording_handle();
    emit(rec.handle, Progress{Phase::comprobando, "a", 0, 0, 0, 9});
    auto events = rec.backend->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "progreso");
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["files_total"], 9);
}

namespace {
struct FailingBackend : framework::HandleBackend {
    std::expected<void, framework::Error> emit_all(std::string_view, std::string_view) override {
        ++calls;
        return std::unexpected(framework::Error{"no window"});
    }
    std::expected<std::filesystem::path, framework::Error> local_data_dir() override {
        return std::unexpected(framework::Error{"unknown path"});
    }
    int calls = 0;
};

// The counter's time, moved only by the test.
struct FakeClock {
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    Contador::Clock clock() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
    }
    void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};
}  // namespace

TEST(Progress, AFailedEmissionIsDropped) {
    auto backend = std::make_shared<FailingBackend>();
    framework::AppHandle handle(backend);
    emit(handle, Progress{});
    FakeClock time;
    Contador c(10, 1, time.clock());
    time.advance(90ms);
    c.sumar(handle, 5, "x");
    EXPECT_EQ(backend->calls, 2);
    EXPECT_EQ(c.bytes_received.load(), 5u);
}

TEST(Contador, NoEventWithinTheFirst80ms) {
    auto rec = test_support::recording_handle();
    FakeClock time;
    Contador c(100, 2, time.clock());
    c.sumar(rec.handle, 10, "a");
    time.advance(79ms);
    c.sumar(rec.handle, 0, "a");
    EXPECT_TRUE(rec.backend->payloads("progreso").empty());
    EXPECT_EQ(c.bytes_received.load(), 10u);
}

TEST(Contador, EventCarriesTheValueThisChunkProduced) {
    auto rec = test_support::recording_handle();
    FakeClock time;
    Contador c(1000, 3, time.clock());
    c.sumar(rec.handle, 100, "a");
    c.files_placed += 1;
    time.advance(90ms);
    c.sumar(rec.handle, 50, "data/b.pak");
    auto events = rec.backend->payloads("progreso");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              "{\"phase\":\"descargando\",\"current_file\":\"data/b.pak\",\"bytes_done\":150,\"bytes_total\":1000,"
              "\"files_done\":1,\"files_total\":3}");
    // A failed attempt takes its bytes back: the next event may show less.
    c.bytes_received -= 150;
    time.advance(90ms);
    c.sumar(rec.handle, 1, "a");
    events = rec.backend->payloads("progreso");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(events[1])["bytes_done"], 1);
}

TEST(Contador, EightWritersShareOneWindow) {
    // Eight writers add a chunk at every 10 ms of the counter's time for
    // 600 ms. One window shared by all of them lets one event through per
    // 80 ms: 7 in all. A window per file would let eight through each time,
    // and no window at all an event per chunk.
    auto rec = test_support::recording_handle();
    FakeClock time;
    Contador c(0, 8, time.clock());
    constexpr int WRITERS = 8, STEPS = 60;
    std::barrier step(WRITERS + 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            std::string name = "f" + std::to_string(w);
            for (int i = 0; i < STEPS; ++i) {
                step.arrive_and_wait();  // the time has moved
                c.sumar(rec.handle, 7, name);
                step.arrive_and_wait();  // every writer has added its chunk
            }
        });
    }
    for (int i = 0; i < STEPS; ++i) {
        time.advance(10ms);
        step.arrive_and_wait();
        step.arrive_and_wait();
    }
    for (auto& t : writers) t.join();

    auto events = rec.backend->events();
    EXPECT_EQ(events.size(), 7u);
    // Every event names one of the files and reports a multiple of the chunk size.
    for (const auto& e : events) {
        auto j = nlohmann::json::parse(e.payload);
        EXPECT_EQ(j["bytes_done"].get<std::uint64_t>() % 7, 0u);
        EXPECT_EQ(j["current_file"].get<std::string>().front(), 'f');
    }
    EXPECT_EQ(c.bytes_received.load(), 7u * WRITERS * STEPS);
}
