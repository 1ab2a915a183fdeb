/*
 * Resolves the windows' permission files against the permission catalogue and writes the result as
 * statements. emit_grants loads the catalogue and passes each file to resolve_capability. That
 * function expands every permission reference, default sets included, through expand, and gathers
 * allowed and denied commands per window and scope values per group into one Resolved.
 * emit_permissions then writes the catalogue, both command tables and the global scopes. The
 * identifiers and scoped sets persist across all files, so duplicates are caught between files as
 * well as within one.
 */
#include "grants.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.hpp"
#include "strict.hpp"

namespace gen_context {

namespace {

struct Grant {
    std::vector<std::string> windows;  // in the order the permission files gave them
};

// Holds the grants of all files together. std::map keeps the emitted tables in sorted key order.
struct Resolved {
    std::map<std::string, Grant> allowed, denied;  // full command name -> windows
    std::map<std::string, std::pair<json, json>> global_scopes;  // group -> allow, deny
};

void add_window(Grant& grant, const std::string& window) {
    if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end()) grant.windows.push_back(window);
}

// Expands one reference ("core:default", "opener:default",
// "core:window:allow-close") into the permissions it stands for.
void expand(const Catalogue& catalogue, const std::string& manifest_name, const std::string& id, const Node& where,
            std::vector<std::string>& stack, std::vector<std::pair<const Manifest*, std::string>>& out) {
    // A reference other than "default" must name a permission of the manifest and yields just that
    // pair. "default" expands each entry of the manifest's default_set. An entry without ':'
    // refers to the same manifest; one with ':' is split at its last colon, so
    // "core:window:allow-close" means manifest "core:window" and permission "allow-close". stack
    // holds the manifests whose default sets are being expanded, so a set that reaches itself
    // fails instead of recursing. out may list a permission twice, and add_window and the scoped
    // set absorb that.
    auto manifest = catalogue.find(manifest_name);
    if (manifest == catalogue.end()) where.fail_here("no permission manifest is named \"" + manifest_name + "\"");
    if (id != "default") {
        if (!manifest->second.permissions.contains(id))
            where.fail_here("\"" + manifest_name + ":" + id + "\" is no permission of the catalogue");
        out.emplace_back(&manifest->second, id);
        return;
    }
    if (std::find(stack.begin(), stack.end(), manifest_name) != stack.end())
        where.fail_here("the default set of \"" + manifest_name + "\" includes itself");
    stack.push_back(manifest_name);
    for (const auto& ref : manifest->second.default_set) {
        auto colon = ref.rfind(':');
        if (colon == std::string::npos) expand(catalogue, manifest_name, ref, where, stack, out);
        else expand(catalogue, ref.substr(0, colon), ref.substr(colon + 1), where, stack, out);
    }
    stack.pop_back();
}

// Checks one permission file and merges it into resolved. Each expanded permission grants its
// allow and deny commands to every window the file names.
void resolve_capability(const Node& node, const Catalogue& catalogue, Resolved& resolved,
                        std::set<std::string>& identifiers, std::set<std::string>& scoped) {
    node.object({"identifier", "description", "windows", "permissions"}, {"identifier", "windows", "permissions"});
    std::string identifier = node.at("identifier").string();
    if (!identifiers.insert(identifier).second) node.at("identifier").fail_here("another permission file has this identifier");
    // The description is only checked to be a string and is never written.
    if (node.has("description")) node.at("description").string();

    auto windows = node.at("windows").strings();
    if (windows.empty()) node.at("windows").fail_here("names no window");
    for (const auto& window : windows) {
        // Grants are bound to exact labels; a pattern here would quietly
        // extend them to windows nobody meant.
        if (window.empty() || window.find_first_of("*?") != std::string::npos)
            node.at("windows").fail_here("\"" + window + "\" is not a plain window label");
    }

    Node permissions = node.at("permissions");
    auto refs = permissions.strings();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto& ref = refs[i];
        auto colon = ref.rfind(':');
        // colon == 0 would leave the manifest name empty.
        if (colon == std::string::npos || colon == 0)
            permissions.at(i).fail_here("expected \"<manifest>:<permission>\", such as \"core:window:allow-close\"");
        std::vector<std::string> stack;
        std::vector<std::pair<const Manifest*, std::string>> expanded;
        expand(catalogue, ref.substr(0, colon), ref.substr(colon + 1), permissions.at(i), stack, expanded);
        for (const auto& [manifest, id] : expanded) {
            const Permission& permission = manifest->permissions.at(id);
            for (const auto& window : windows) {
                for (const auto& command : permission.allow)
                    add_window(resolved.allowed["plugin:" + manifest->group + "|" + command], window);
                for (const auto& command : permission.deny)
                    add_window(resolved.denied["plugin:" + manifest->group + "|" + command], window);
            }
            // A scope applies to the plugin as a whole, once, whichever window brought it.
            if ((permission.scope_allow || permission.scope_deny) && scoped.insert(manifest->group + ":" + id).second) {
                // The group's first scoped permission turns both lists into arrays, so a group
                // with only allow values still gets an empty deny list.
                auto& [allow, deny] = resolved.global_scopes[manifest->group];
                if (allow.is_null()) allow = json::array();
                if (deny.is_null()) deny = json::array();
                if (permission.scope_allow) for (const auto& v : *permission.scope_allow) allow.push_back(v);
                if (permission.scope_deny) for (const auto& v : *permission.scope_deny) deny.push_back(v);
            }
        }
    }
}

// Writes the whole catalogue, used or not, in its own braced block per manifest so the generated
// local manifest can be declared again. A permission without scope gets std::nullopt; one with
// only one side gets an empty list for the other.
void emit_permissions(Emitter& e, const Catalogue& catalogue, const Resolved& resolved) {
    e.line("");
    e.line("// Permission catalogue.");
    e.line("framework::acl::Data acl;");
    for (const auto& [name, manifest] : catalogue) {
        e.line("{");
        e.line("    auto& manifest = acl.catalogue[" + cpp_string(name) + "];");
        e.line("    manifest.default_set = " + cpp_strings(manifest.default_set) + ";");
        for (const auto& [id, p] : manifest.permissions) {
            std::string scope = "std::nullopt";
            if (p.scope_allow || p.scope_deny) {
                scope = "framework::acl::Scope{" + cpp_json_list(p.scope_allow.value_or(json::array())) + ", " +
                        cpp_json_list(p.scope_deny.value_or(json::array())) + "}";
            }
            e.line("    add_permission(manifest, " + cpp_string(id) + ", " + cpp_strings(p.allow) + ", " +
                   cpp_strings(p.deny) + ", " + scope + ");");
        }
        e.line("}");
    }
    auto emit_table = [&](const char* table, const std::map<std::string, Grant>& grants) {
        for (const auto& [command, grant] : grants) {
            std::string entries = "{";
            for (std::size_t i = 0; i < grant.windows.size(); ++i)
                entries += (i ? ", " : "") + std::string("local_entry(") + cpp_string(grant.windows[i]) + ")";
            e.line(std::string("acl.") + table + "[" + cpp_string(command) + "] = " + entries + "};");
        }
    };
    e.line("");
    e.line("// Allowed commands (" + std::to_string(resolved.allowed.size()) + "), one entry per window.");
    emit_table("allowed", resolved.allowed);
    e.line("// Denied commands (" + std::to_string(resolved.denied.size()) + ").");
    emit_table("denied", resolved.denied);
    e.line("// Global scopes.");
    for (const auto& [group, scope] : resolved.global_scopes) {
        e.line("acl.global_scopes[" + cpp_string(group) + "] = framework::acl::Scope{" + cpp_json_list(scope.first) +
               ", " + cpp_json_list(scope.second) + "};");
    }
    e.line("acl.app_permissions = false;");
}

}  // namespace

// The permission catalogue and the grants of the windows' permission files,
// as statements of the generated function.
void emit_grants(Emitter& body, const Args& args) {
    // Files are resolved in the given order, so a duplicate identifier is reported on the later
    // file.
    json catalogue_json = load_json(args.catalogue);
    Catalogue catalogue = read_catalogue(Node{catalogue_json, args.catalogue, ""});
    Resolved resolved;
    std::set<std::string> identifiers, scoped;
    for (const auto& path : args.capabilities) {
        json capability = load_json(path);
        resolve_capability(Node{capability, path, ""}, catalogue, resolved, identifiers, scoped);
    }
    emit_permissions(body, catalogue, resolved);
}

}  // namespace gen_context
