#pragma once
// The permission authority: which window may call which of the framework's
// own commands ("plugin:<group>|<command>"). Built once from compiled-in
// permission data; read-only afterwards.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::acl {

enum class OriginKind { local, remote };

// The framework's internal command by which a page collects what the native
// side streams to it over a channel. Local pages may always call it.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel|fetch";

// Where the calling page came from: the application's own embedded assets
// (local) or anywhere else (remote, with its address).
struct Origin {
    OriginKind kind = OriginKind::local;
    std::string url;  // remote only
};

struct GrantEntry {
    OriginKind origin = OriginKind::local;
    std::string remote_pattern;                 // remote entries only
    std::vector<std::string> window_patterns;   // glob patterns over window labels
    std::vector<std::string> webview_patterns;  // glob patterns over web-view labels
    std::optional<std::string> scope;           // key into the command-scope table
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<Scope> scope;
};

struct Manifest {
    std::vector<std::string> default_set;          // references, in order
    std::map<std::string, Permission> permissions;  // identifier order
};

// The six pieces the authority is built from.
struct Data {
    std::map<std::string, Manifest> catalogue;                      // manifest name order
    std::map<std::string, std::vector<GrantEntry>> allowed;         // full command name -> entries
    std::map<std::string, std::vector<GrantEntry>> denied;
    std::map<std::string, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;                     // plugin group -> scope
    bool app_permissions = false;  // true: the application's own commands need grants too
};

// The outcome of one decision.
struct Decision {
    enum class Route { application, framework } route = Route::framework;
    std::vector<GrantEntry> grants;  // the matching entries (empty for an application call let through)
};

class Authority {
public:
    explicit Authority(Data data);

    // Refusal text: "Command {} not allowed by ACL" with the full command name.
    std::expected<Decision, std::string> decide(std::string_view command, std::string_view window_label,
                                                std::string_view webview_label, const Origin& origin) const;

    // The global scope of a plugin group (empty lists when it has none).
    Scope global_scope(std::string_view group) const;

    const Data& data() const { return data_; }

private:
    Data data_;
};

// Glob over a whole text: '*' any run of characters (slashes included), '?'
// one character; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace framework::acl
