/*
 * Records every event emitted through an application handle, with its payload and a steady-clock
 * time, in a list guarded by a mutex so tests can read it while other threads emit.
 * recording_handle returns the shared backend together with a handle built on it, so a test keeps
 * direct access to what was recorded.
 */
#include "test_support/recording_handle.hpp"

namespace test_support {

std::expected<void, framework::Error> RecordingBackend::emit_all(std::string_view event, std::string_view payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload), std::chrono::steady_clock::now()});
    return {};
}

std::expected<std::filesystem::path, framework::Error> RecordingBackend::local_data_dir() {
    // When no directory was given at construction, asking for one fails instead of returning an
    // empty path.
    if (!data_dir_) return std::unexpected(framework::Error{"unknown path"});
    return *data_dir_;
}

std::vector<RecordedEvent> RecordingBackend::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can iterate while emitting goes on.
    return events_;
}

std::vector<std::string> RecordingBackend::payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e.payload);
    }
    return out;
}

Recording recording_handle(std::optional<std::filesystem::path> data_dir) {
    auto backend = std::make_shared<RecordingBackend>(std::move(data_dir));
    return Recording{backend, framework::AppHandle(backend)};
}

}  // namespace test_support
