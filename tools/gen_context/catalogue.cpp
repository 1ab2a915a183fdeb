/*
 * Turns a parsed manifest tree into a Catalogue keyed by manifest name, failing at the offending
 * node on the first rule it breaks. A first pass builds each manifest: an allow- and a deny-
 * permission for every command, then any hand-written permissions, then its default set as raw
 * strings. A second pass checks every default-set reference, because the core manifest may name
 * manifests that come later in the tree.
 */
#include "catalogue.hpp"

#include <algorithm>
#include <string_view>

namespace gen_context {

namespace {

// True only for a non-empty name of lowercase letters, digits and the given extra character; with
// '-', "fs-read" passes but "Fs" and "" fail.
bool plain_name(std::string_view name, char extra) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == extra;
    });
}

// Turns underscores into dashes, so "read_file" becomes "read-file" inside permission identifiers.
std::string kebab(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

}  // namespace

Catalogue read_catalogue(const Node& root) {
    if (!root.value.is_object()) root.fail_here("expected an object: manifest name -> manifest");
    Catalogue catalogue;
    for (const auto& [name, _] : root.value.items()) {
        Node node = root.at(name);
        node.object({"commands", "default", "permissions"}, {"commands", "default"});
        // "core:window" yields group "window"; "core" and "<plugin>" keep the whole name as the
        // group.
        bool core_child = name.starts_with("core:");
        std::string group = core_child ? name.substr(5) : name;
        if (!plain_name(group, '-')) node.fail_here("a manifest is named \"core\", \"core:<group>\" or \"<plugin>\"");

        Manifest manifest;
        manifest.group = group;
        // Every command comes with exactly two permissions, allow- and deny-.
        for (const auto& command : node.at("commands").strings()) {
            if (!plain_name(command, '_')) node.at("commands").fail_here("\"" + command + "\" is not a command name");
            // Both allow- and deny- entries are added; for "read_file" they are "allow-read-file"
            // and "deny-read-file".
            bool fresh = manifest.permissions.emplace("allow-" + kebab(command), Permission{{command}, {}, {}, {}}).second;
            // The emplace sits left of the &&, so the deny- entry is always attempted even when
            // the allow- one already existed.
            fresh = manifest.permissions.emplace("deny-" + kebab(command), Permission{{}, {command}, {}, {}}).second && fresh;
            if (!fresh) node.at("commands").fail_here("\"" + command + "\" is listed twice");
        }
        if (node.has("permissions")) {
            Node extra = node.at("permissions");
            if (!extra.value.is_object()) extra.fail_here("expected an object: identifier -> permission");
            for (const auto& [id, __] : extra.value.items()) {
                Node p = extra.at(id);
                p.object({"commands", "scope"});
                // The identifier "default" is rejected here, as are names that fail plain_name.
                if (!plain_name(id, '-') || id == "default") p.fail_here("not a permission identifier");
                Permission permission;
                if (p.has("commands")) {
                    Node commands = p.at("commands");
                    commands.object({"allow", "deny"});
                    if (commands.has("allow")) permission.allow = commands.at("allow").strings();
                    if (commands.has("deny")) permission.deny = commands.at("deny").strings();
                }
                if (p.has("scope")) {
                    Node scope = p.at("scope");
                    scope.object({"allow", "deny"});
                    for (const char* side : {"allow", "deny"}) {
                        if (!scope.has(side)) continue;
                        if (!scope.at(side).value.is_array()) scope.at(side).fail_here("expected a list of scope objects");
                        (std::string_view(side) == "allow" ? permission.scope_allow : permission.scope_deny) = scope.at(side).value;
                    }
                }
                // The authority has no per-command scopes to hand out here:
                // a scope is the plugin's global one, so it can't ride along
                // with a command grant.
                if ((permission.scope_allow || permission.scope_deny) && (!permission.allow.empty() || !permission.deny.empty()))
                    p.fail_here("a permission with a scope allows or denies no command");
                // A hand-written identifier that matches a generated allow-/deny- identifier fails
                // instead of replacing it.
                if (!manifest.permissions.emplace(id, std::move(permission)).second)
                    p.fail_here("this identifier is already one of the allow-/deny- permissions of a command");
            }
        }
        manifest.default_set = node.at("default").strings();
        catalogue.emplace(name, std::move(manifest));
    }
    // References of the default sets, checked once everything is known.
    for (const auto& [name, manifest] : catalogue) {
        for (const auto& ref : manifest.default_set) {
            Node where = root.at(name).at("default");
            // rfind splits at the last colon, so "core:window:default" gives other "core:window"
            // and suffix "default".
            auto colon = ref.rfind(':');
            if (colon == std::string::npos) {
                if (!manifest.permissions.contains(ref)) where.fail_here("\"" + ref + "\" is no permission of " + name);
            } else {
                std::string other = ref.substr(0, colon);
                if (name != "core" || ref.substr(colon + 1) != "default")
                    where.fail_here("\"" + ref + "\": only the core manifest names other manifests, and only their default set");
                // A manifest naming itself, such as core listing "core:default", fails here.
                if (!catalogue.contains(other) || other == name) where.fail_here("\"" + ref + "\" names no other manifest");
            }
        }
    }
    return catalogue;
}

}  // namespace gen_context
