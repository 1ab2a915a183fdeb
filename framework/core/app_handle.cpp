#include "framework/app_handle.hpp"

#include <cassert>
#include <utility>

namespace framework {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '/' || c == ':';
        if (!ok) return false;
    }
    return true;
}

AppHandle::AppHandle(std::shared_ptr<HandleBackend> backend) : backend_(std::move(backend)) {
    assert(backend_ && "an application handle needs a backend");
}

std::expected<void, Error> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
    if (!valid_event_name(event)) {
        return std::unexpected(Error{"invalid event name: " + std::string(event)});
    }
    return backend_->emit_all(event, payload_json);
}

std::expected<std::filesystem::path, Error> AppHandle::local_data_dir() const {
    return backend_->local_data_dir();
}

}  // namespace framework
