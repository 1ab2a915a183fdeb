/*
 * Builds what the framework's self-update service needs: an HTTP client with a ten-second connect
 * limit, the build's user agent and compiled-in roots, wrapped in a transport that streams one
 * download into the framework's receiver. It also supplies the shared runtime for background jobs,
 * a temporary folder and the running executable's path. The transport passes on the status and
 * content length first, then each chunk as it arrives, and turns a failed stream into its error
 * text.
 */
#include "lib/self_update.hpp"

#include <system_error>

#include "base/build_settings.hpp"
#include "base/runtime.hpp"

namespace quorvin_lib::self_update {

namespace {

namespace fs = std::filesystem;

class HttpTransport : public framework::updater::Transport {
public:
    HttpTransport(http::Client client, http::StreamLimits limits) : client_(std::move(client)), limits_(limits) {}

    std::expected<void, std::string> get(const std::string& url,
                                         const framework::updater::Receiver& receiver) override {
        http::StreamCallbacks callbacks{
            [&](const http::Head& head) { return receiver.on_head({head.status, head.content_length}); },
            [&](std::string_view chunk) { return receiver.on_chunk(chunk); }};
        // The callbacks' return values go straight back to the stream, so the receiver decides
        // whether the download goes on.
        auto done = client_.stream(url, callbacks, limits_);
        if (!done) return std::unexpected(std::move(done.error().text));
        return {};
    }

private:
    http::Client client_;
    http::StreamLimits limits_;
};

// Connecting is short; the download itself has no overall limit (an
// installer over a slow line takes a while) but may never stall for long.
constexpr auto CONNECT = std::chrono::seconds(10);
constexpr http::StreamLimits WAITS{std::chrono::seconds(30), std::chrono::seconds(30)};

}  // namespace

std::shared_ptr<framework::updater::Transport> transport(http::Client client, http::StreamLimits limits) {
    return std::make_shared<HttpTransport>(std::move(client), limits);
}

framework::updater::Settings from_build() {
    framework::updater::Settings settings;
    auto client = http::Client::build({CONNECT, std::nullopt, std::string(USER_AGENT)}, http::compiled_roots());
    // The profile is a constant of the build that builds.
    if (client) settings.transport = transport(std::move(*client), WAITS);
    // Each job becomes a task on the shared runtime; its handle is dropped, so nothing waits for
    // it.
    settings.run_async = [](std::function<void()> job) { (void)runtime::shared().spawn(std::move(job)); };
    std::error_code ec;
    // When the system names no usable temporary folder, /tmp is used instead.
    if (auto tmp = fs::temp_directory_path(ec); !ec) settings.temp_root = tmp;
    else settings.temp_root = "/tmp";
    // If the link cannot be read, `executable` keeps its default value.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) settings.executable = exe;
    return settings;
}

}  // namespace quorvin_lib::self_update
