#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
}  // namespace

TEST(Progress, AFailedEmissionIsDropped) {
    auto backend = std::make_shared<FailingBackend>();
    framework::AppHandle handle(backend);
    emit(handle, Progress{});
    Contador c(10, 1);
    std::this_thread::sleep_for(90ms);
    c.sumar(handle, 5, "x");
    EXPECT_EQ(backend->calls, 2);
    EXPECT_EQ(c.bytes_received.load(), 5u);
}

TEST(Contador, NoEventWithinTheFirst80ms) {
    auto rec = test_support::recording_handle();
    Contador c(100, 2);
    c.sumar(rec.handle, 10, "a");
    c.sumar(rec.handle, 0, "a");
    EXPECT_TRUE(rec.backend->payloads("progreso").empty());
    EXPECT_EQ(c.bytes_received.load(), 10u);
}

TEST(Contador, EventCarriesTheValueThisChunkProduced) {
    auto rec = test_support::recording_handle();
    Contador c(1000, 3);
    c.sumar(rec.handle, 100, "a");
    c.files_placed += 1;
    std::this_thread::sleep_for(90ms);
    c.sumar(rec.handle, 50, "data/b.pak");
    auto events = rec.backend->payloads("progreso");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              "{\"phase\":\"descargando\",\"current_file\":\"data/b.pak\",\"bytes_done\":150,\"bytes_total\":1000,"
              "\"files_done\":1,\"files_total\":3}");
    // A failed attempt takes its bytes back: the next event may show less.
    c.bytes_received -= 150;
    std::this_thread::sleep_for(90ms);
    c.sumar(rec.handle, 1, "a");
    events = rec.backend->payloads("progreso");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(events[1])["bytes_done"], 1);
}

TEST(Contador, EightWritersShareOneWindow) {
    auto rec = test_support::recording_handle();
    Contador c(0, 8);
    std::vector<std::thread> writers;
    auto until = std::chrono::steady_clock::now() + 600ms;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            std::string name = "f" + std::to_string(w);
            while (std::chrono::steady_clock::now() < until) {
                c.sumar(rec.handle, 7, name);
                std::this_thread::sleep_for(200us);
            }
        });
    }
    for (auto& t : writers) t.join();

    auto events = rec.backend->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_LE(events.size(), 8u);  // 600 ms / 80 ms
    for (std::size_t i = 1; i < events.size(); ++i) {
        // The recorder stamps an event after the counter took its time, and a
        // busy machine can delay one stamp by many milliseconds; a missing or
        // per-file throttle would show gaps of microseconds, so half the window
        // still tells the two apart.
        EXPECT_GE(events[i].at - events[i - 1].at, 40ms) << "events " << i - 1 << " and " << i;
    }
    // Every event names one of the files and reports a multiple of the chunk size.
    for (const auto& e : events) {
        auto j = nlohmann::json::parse(e.payload);
        EXPECT_EQ(j["bytes_done"].get<std::uint64_t>() % 7, 0u);
        EXPECT_EQ(j["current_file"].get<std::string>().front(), 'f');
    }
    EXPECT_EQ(c.bytes_received.load() % 7, 0u);
}
