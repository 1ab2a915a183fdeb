#pragma once
// An application handle for tests: records every event instead of showing it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"

namespace test_support {

struct RecordedEvent {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

class RecordingBackend : public framework::HandleBackend {
public:
    explicit RecordingBackend(std::optional<std::filesystem::path> data_dir = std::nullopt)
        : data_dir_(std::move(data_dir)) {}

    std::expected<void, framework::Error> emit_all(std::string_view event, std::string_view payload) override;
    std::expected<std::filesystem::path, framework::Error> local_data_dir() override;

    std::vector<RecordedEvent> events() const;
    // Only the payloads of events named `name`.
    std::vector<std::string> payloads(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::optional<std::filesystem::path> data_dir_;
};

// A handle and the recorder behind it.
struct Recording {
    std::shared_ptr<RecordingBackend> backend;
    framework::AppHandle handle;
};
Recording recording_handle(std::optional<std::filesystem::path> data_dir = std::nullopt);

}  // namespace test_support
