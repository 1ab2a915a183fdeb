// The music player's watcher thread alone: its own CPU time over a stretch
// of wall-clock time, in this process where it is the only other thread.
//   bench_tocadiscos <mode> [seconds]      (bench/run tocadiscos runs all three, and the launcher)
// Modes, each the launcher's own code on a folder of this run:
//   apagado       QUORVIN_TOCADISCOS names a folder whose parent is missing:
//                 the loop does nothing but sleep (and look for the parent)
//   sin-archivo   the parent exists, no state file: the heartbeat and one stat
//   archivo-fijo  a state file that never changes: the same, after one processing
// The thread's time comes from /proc/self/task/<tid>/schedstat (nanoseconds
// on the CPU), not from clock ticks.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/app_handle.hpp"
#include "test_support/temp_dir.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/vigia.hpp"

namespace {

// Takes the main-thread tasks and drops them: there is no window here.
class Backend : public framework::HandleBackend {
public:
    std::expected<void, framework::Error> emit_all(std::string_view, std::string_view) override { return {}; }
    std::expected<std::filesystem::path, framework::Error> local_data_dir() override {
        return std::unexpected(framework::Error{"unknown path"});
    }
    std::expected<void, framework::Error> post(std::function<void()>) override {
        ++posted;
        return {};
    }
    std::shared_ptr<void> state(std::type_index type) override {
        return type == typeid(quorvin_lib::tocadiscos::Estado) ? estado : nullptr;
    }
    std::shared_ptr<quorvin_lib::tocadiscos::Estado> estado = std::make_shared<quorvin_lib::tocadiscos::Estado>();
    std::atomic<int> posted{0};
};

std::vector<long> other_tasks() {
    std::vector<long> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        long tid = std::atol(e->d_name);
        if (tid > 0 && tid != ::getpid()) out.push_back(tid);
    }
    ::closedir(d);
    return out;
}

unsigned long long on_cpu_ns(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if ((mode != "apagado" && mode != "sin-archivo" && mode != "archivo-fijo") || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_tocadiscos apagado|sin-archivo|archivo-fijo [seconds]\n");
        return 2;
    }
    test_support::TempDir dir("quorvin-bench-tocadiscos");
    auto folder = mode == "apagado" ? dir / "falta" / "tocadiscos" : dir / "juego" / "tocadiscos";
    if (mode != "apagado") std::filesystem::create_directories(dir / "juego");
    if (mode == "archivo-fijo") dir.write("juego/tocadiscos/estado.txt", "estado=nada\nclave=7\n");
    ::setenv("QUORVIN_TOCADISCOS", folder.c_str(), 1);

    auto backend = std::make_shared<Backend>();
    quorvin_lib::tocadiscos::arrancar(framework::AppHandle(backend));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first cycles
    auto tasks = other_tasks();
    if (tasks.size() != 1) {
        std::fprintf(stderr, "expected the watcher as the one other thread, found %zu\n", tasks.size());
        return 1;
    }
    long tid = tasks.front();
    auto t0 = std::chrono::steady_clock::now();
    auto cpu0 = on_cpu_ns(tid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto cpu1 = on_cpu_ns(tid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu_ms = (cpu1 - cpu0) / 1e6;
    std::string beat = "-";
    if (std::ifstream in(folder / "latido.txt"); in) std::getline(in, beat);
    fmt::print("watcher {:<12} {:8.3f} ms CPU in {:5.1f} s = {:.5f} % of one core ({:.1f} us a cycle); heartbeat {}, tasks posted {}\n",
               mode, cpu_ms, wall, 100.0 * cpu_ms / 1000.0 / wall, cpu_ms * 1000.0 / (wall * 4), beat,
               backend->posted.load());
    std::fflush(stdout);
    std::_Exit(0);  // the watcher never ends; nothing to join
}
