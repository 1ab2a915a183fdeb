#pragma once
// The launcher's own road through an install and an update, as a process of
// its own whose peak memory is what the launcher's would be: `comprobar`
// against a loopback HTTPS server with its reply written, the page's call
// to `aplicar` with that plan taken apart as the framework takes it apart,
// and `aplicar` downloading every planned file from the same server. The
// commands run through the dispatcher's own bodies; nothing here keeps a
// copy the launcher would not keep (events are counted, not recorded).
//
// The child: `<bench> --road <manifest url> <updated manifest url> <base url>
// <root pem file> <manifest file>` with QUORVIN_CLIENTE naming the client
// folder. It prints one line per step, "step <name> <peak KiB>", then
// "floor <baseline KiB> <one parsed manifest KiB> <manifest bytes>
// <reply bytes>".
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "framework/args_text.hpp"
#include "framework/call.hpp"
#include "lib/lib.hpp"
#include "manifest/manifest.hpp"
#include "updater/settings.hpp"

namespace bench_road {

inline long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// The peak since the last reset, which then starts again from what is
// resident now.
inline long take_peak_kib() {
    const long peak = status_kib("VmHWM:");
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak;
}

// Takes every event as the page would and keeps none.
class CountingBackend : public framework::HandleBackend {
public:
    std::expected<void, framework::Error> emit_all(std::string_view, std::string_view) override {
        events.fetch_add(1);
        return {};
    }
    std::expected<std::filesystem::path, framework::Error> local_data_dir() override {
        return std::unexpected(framework::Error{"unknown path"});  // QUORVIN_CLIENTE names the folder
    }
    std::atomic<std::uint64_t> events{0};
};

// Really lets go of a text's memory (assigning an empty text keeps it).
inline void release(std::string& s) { std::string().swap(s); }

// One page call as the framework makes it of the body the page sent; its
// answer's text lands in `reply`.
inline framework::Call page_call(const framework::AppHandle& app, std::string command, std::string body,
                                 std::optional<std::string>& reply, bool& ok) {
    auto read = framework::read_args(std::move(body));
    if (!read) {
        fmt::print(stderr, "the call body does not read: {}\n", read.error());
        std::_Exit(4);
    }
    framework::Responder responder(
        command,
        [&reply, &ok](framework::Answer a) {
            ok = a.ok;
            reply = a.text ? std::move(*a.text) : a.value.dump();
        },
        [](std::function<void()> task) {
            task();  // the main thread here is this one
            return true;
        });
    return framework::Call{std::move(command),
                           std::move(read->small),
                           "main",
                           "main",
                           framework::acl::Origin{framework::acl::OriginKind::local, {}},
                           {},
                           app,
                           std::move(responder),
                           std::make_shared<const framework::ArgsText>(std::move(read->text))};
}

inline int road_child(char** argv) {
    namespace updater = quorvin_lib::updater;
    const std::string pem = [&] {
        std::ifstream in(argv[5], std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto settings_for = [&](std::string manifest_url) {
        return updater::Settings{std::move(manifest_url), argv[4],
                                 quorvin_lib::http::RootSet{{reinterpret_cast<const unsigned char*>(pem.data()), pem.size()}},
                                 updater::Limits{}, &quorvin_lib::runtime::shared()};
    };
    const updater::Settings first = settings_for(argv[2]), update = settings_for(argv[3]);
    auto backend = std::make_shared<CountingBackend>();
    const framework::AppHandle app(backend);
    const long baseline = status_kib("VmRSS:");
    std::size_t reply_bytes = 0;

    auto run = [&](const char* name, const updater::Settings& settings) {
        std::optional<std::string> reply;
        bool ok = false;
        {
            auto call = page_call(app, "comprobar", R"({"reparar":false})", reply, ok);
            quorvin_lib::comprobar(call, settings);
        }
        if (!ok || !reply) {
            fmt::print(stderr, "comprobar failed: {}\n", reply.value_or("no answer"));
            std::_Exit(5);
        }
        reply_bytes = std::max(reply_bytes, reply->size());
        fmt::print("step comprobar_{} {}\n", name, take_peak_kib());
        // What the page sends back: the plan exactly as received. The reply
        // itself lives in the page from here on.
        std::string body;
        body.reserve(reply->size() + 9);
        body.append(R"({"plan":)").append(*reply).append("}");
        release(*reply);
        take_peak_kib();  // the body's making is the page's
        std::optional<std::string> answer;
        {
            auto call = page_call(app, "aplicar", std::move(body), answer, ok);
            quorvin_lib::aplicar(call, settings);
        }
        if (!ok) {
            fmt::print(stderr, "aplicar failed: {}\n", answer.value_or("no answer"));
            std::_Exit(6);
        }
        fmt::print("step aplicar_{} {}\n", name, take_peak_kib());
    };
    run("install", first);
    run("update", update);

    fmt::print("start {} reply {}\n", baseline, reply_bytes);
    std::fflush(stdout);
    std::_Exit(0);  // the runtime's threads stay up; nothing is left to do
}

// The floor, in a process of its own so that no freed memory hides it:
// `<bench> --floor <manifest file>` prints "floor <resident at start KiB>
// <one parsed manifest KiB> <manifest bytes>".
inline int floor_child(char** argv) {
    std::string text = [&] {
        std::ifstream in(argv[2], std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const long before = status_kib("VmRSS:");
    auto parsed = quorvin_lib::manifest::read_manifest(text);
    const long after = status_kib("VmRSS:");
    if (!parsed) return 7;
    fmt::print("floor {} {} {}\n", before - static_cast<long>(text.size() / 1024), after - before, text.size());
    return 0;
}

}  // namespace bench_road
