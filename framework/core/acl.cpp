#include "framework/acl.hpp"

#include <algorithm>
#include <utility>

namespace framework::acl {

namespace {

constexpr std::string_view framework_prefix = "plugin:";

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, text); });
}

bool entry_matches(const GrantEntry& entry, std::string_view window_label, std::string_view webview_label,
                   const Origin& origin) {
    if (entry.origin != origin.kind) return false;
    if (entry.origin == OriginKind::remote && !glob_match(entry.remote_pattern, origin.url)) return false;
    return any_glob(entry.webview_patterns, webview_label) || any_glob(entry.window_patterns, window_label);
}

std::string refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

Authority::Authority(Data data) : data_(std::move(data)) {}

std::expected<Decision, std::string> Authority::decide(std::string_view command, std::string_view window_label,
                                                       std::string_view webview_label, const Origin& origin) const {
    const bool framework_command = command.starts_with(framework_prefix);
    const auto route = framework_command ? Decision::Route::framework : Decision::Route::application;

    // The application's own commands from its own pages need no grant: the
    // dispatcher is the only thing behind them.
    if (!framework_command && origin.kind == OriginKind::local && !data_.app_permissions) {
        return Decision{route, {}};
    }

    // std::map's heterogeneous lookup needs a transparent comparator; the
    // tables are small and built once, so one string per call is fine.
    const std::string name(command);
    if (data_.denied.contains(name)) return std::unexpected(refusal(command));

    // Channel data is only ever fetched by the framework's own page script;
    // a remote page gets nothing, not even this.
    if (command == channel_fetch_command && origin.kind == OriginKind::local) {
        return Decision{route, {}};
    }

    auto found = data_.allowed.find(name);
    if (found == data_.allowed.end()) return std::unexpected(refusal(command));

    Decision decision{route, {}};
    for (const auto& entry : found->second) {
        if (entry_matches(entry, window_label, webview_label, origin)) decision.grants.push_back(entry);
    }
    if (decision.grants.empty()) return std::unexpected(refusal(command));
    return decision;
}

Scope Authority::global_scope(std::string_view group) const {
    auto found = data_.global_scopes.find(std::string(group));
    return found == data_.global_scopes.end() ? Scope{} : found->second;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with one back-track point: the last '*' seen. Linear in
    // practice and never recursive, whatever the pattern.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace framework::acl
