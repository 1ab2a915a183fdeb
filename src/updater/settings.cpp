/*
 * Production settings: build-time addresses and compiled roots, default Limits, the shared
 * runtime.
 */
#include "updater/settings.hpp"

#include "base/build_settings.hpp"

namespace quorvin_lib::updater {

Settings from_build() {
    return Settings{std::string(MANIFEST_URL), std::string(BASE_URL), http::compiled_roots(), Limits{},
                    &runtime::shared()};
}

}  // namespace quorvin_lib::updater
