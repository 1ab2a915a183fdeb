#pragma once
// The application handle: the one way the launcher's modules reach windows,
// events and paths. It is cheap to copy (a shared pointer to the backend) and
// may be used from any thread; the backend decides what must hop to the main
// thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace framework {

// What a concrete application (the GTK one, or a test recorder) supplies.
class HandleBackend {
public:
    virtual ~HandleBackend() = default;

    // Delivers `payload_json` (already serialised JSON) as event `event` to
    // every web view of the application.
    virtual std::expected<void, Error> emit_all(std::string_view event, std::string_view payload_json) = 0;

    // The user's local application-data folder.
    virtual std::expected<std::filesystem::path, Error> local_data_dir() = 0;
};

// Event names are kept to a plain alphabet so they can travel into page
// script without quoting surprises.
bool valid_event_name(std::string_view name);

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<HandleBackend> backend);

    std::expected<void, Error> emit(std::string_view event, std::string_view payload_json) const;
    std::expected<std::filesystem::path, Error> local_data_dir() const;

private:
    std::shared_ptr<HandleBackend> backend_;
};

}  // namespace framework
