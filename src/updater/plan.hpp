#pragma once
// The update plan: what `comprobar` answers and `aplicar` takes back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/manifest.hpp"

namespace quorvin_lib::updater {

struct UpdatePlan {
    manifest::ClientManifest manifest;
    std::vector<manifest::ManifestFile> to_download;
    std::uint64_t up_to_date = 0;
    std::uint64_t total_bytes = 0;

    bool operator==(const UpdatePlan&) const = default;
};

std::expected<UpdatePlan, json::Error> read_plan(const json::Node& node);
std::expected<UpdatePlan, json::Error> read_plan_value(const nlohmann::json& value);
std::expected<UpdatePlan, json::Error> read_plan(std::string_view text);
// The two readers read_plan(text) is made of: the short reader of the form
// to_compact writes (whitespace allowed between tokens; nothing for any other
// text, which then goes to the strict reader), and the strict reader.
std::optional<UpdatePlan> read_plan_own_form(std::string_view text);
std::expected<UpdatePlan, json::Error> read_plan_strict(std::string_view text);

// One compact object, members in declaration order.
std::string to_compact(const UpdatePlan& plan);

}  // namespace quorvin_lib::updater
