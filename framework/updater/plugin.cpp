// The service's settings from the context, and its registration.
#include "framework/updater.hpp"

namespace framework::updater {

using nlohmann::json;

// Fills the endpoint and key from the JSON into a copy of base. Any member besides the three named
// ones, or any other shape of those members, refuses the whole configuration.
std::expected<Settings, std::string> settings_from_config(const json& config, Settings base) {
    auto refuse = [](const std::string& why) { return std::unexpected("updater: " + why); };
    if (!config.is_object()) return refuse("no configuration");
    // Only these members exist: nothing can switch a check off.
    for (const auto& [key, _] : config.items()) {
        if (key != "endpoints" && key != "pubkey" && key != "windows") return refuse("unknown setting \"" + key + "\"");
    }
    auto endpoints = config.find("endpoints");
    if (endpoints == config.end() || !endpoints->is_array() || endpoints->size() != 1 ||
        !(*endpoints)[0].is_string())
        return refuse("\"endpoints\" must hold exactly one address");
    base.endpoint = (*endpoints)[0].get<std::string>();
    if (!base.endpoint.starts_with("https://")) return refuse("the endpoint must be an HTTPS address");

    auto pubkey = config.find("pubkey");
    if (pubkey == config.end() || !pubkey->is_string()) return refuse("\"pubkey\" must be a text");
    // The key is read during setup, so a bad key stops setup rather than failing at the first
    // update.
    auto key = read_public_key(pubkey->get<std::string>());
    if (!key) return refuse(key.error());
    base.pubkey = *key;

    auto windows = config.find("windows");
    // The windows member is required here too, and must be exactly that one-member object.
    if (windows == config.end() || !windows->is_object() || windows->size() != 1 || !windows->contains("installMode") ||
        (*windows)["installMode"] != "passive")
        return refuse("\"windows\" must be {\"installMode\": \"passive\"}");
    // transport and run_async come from base, not from the JSON, and the service cannot fetch or
    // run work without them.
    if (!base.transport || !base.run_async) return refuse("no transport or no runtime given");
    return base;
}

Builder& register_plugin(Builder& builder, Settings base) {
    // Made while the application is built (the configuration arrives then),
    // used by every call after.
    auto service = std::make_shared<std::shared_ptr<Service>>();
    return builder.plugin(
        "updater",
        [service](Call call) { return *service && handle(*service, std::move(call)); },
        [service, base = std::move(base)](const AppHandle&, const json& config,
                                          const PackageInfo& package) -> std::expected<void, Error> {
            auto settings = settings_from_config(config, base);
            if (!settings) return std::unexpected(Error{settings.error()});
            // product and current_version come from the package, not from the configuration. For
            // example, version 1.4.2 becomes "1.4.2", with no pre-release part.
            settings->product = package.name;
            settings->current_version = std::to_string(package.version.major) + "." +
                                        std::to_string(package.version.minor) + "." +
                                        std::to_string(package.version.patch);
            *service = std::make_shared<Service>(std::move(*settings));
            return {};
        });
}

}  // namespace framework::updater
