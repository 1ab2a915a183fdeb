// The release document: read strictly, bounded in size.
#include <set>

#include "framework/updater.hpp"

namespace framework::updater {

namespace {

using nlohmann::json;

// Parses one JSON value, refusing an object that repeats a key (the plain
// parser keeps the last one silently).
std::expected<json, std::string> parse_unique_keys(std::string_view body) {
    // Holds one set of seen keys per object being parsed, innermost last. The same key may
    // therefore appear in two different objects.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open.emplace_back(); break;
            case json::parse_event_t::object_end: open.pop_back(); break;
            case json::parse_event_t::key:
                // A key event is only reported inside an object, so back() always has an open set
                // at this point.
                if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
                break;
            default: break;
        }
        // Returning true keeps every value: the callback only watches the parse.
        return true;
    };
    // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
    json value = json::parse(body.begin(), body.end(), watch, false);
    if (value.is_discarded()) return std::unexpected(std::string("no es JSON válido"));
    if (repeated) return std::unexpected(std::string("repite un miembro"));
    return value;
}

// A missing member and a member of another type give different messages, both naming the key.
std::expected<std::string, std::string> text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(std::string("falta \"") + key + "\"");
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" no es un texto");
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    // An absent member and an explicit null both mean no value. Any value that is neither null nor
    // text is an error.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" no es un texto");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::expected<Release, std::string> read_release(std::string_view body) {
    auto refuse = [](const std::string& why) { return std::unexpected("documento de versión no válido: " + why); };
    // The size bound is checked before parsing, so an oversized body is never parsed.
    if (body.size() > MAX_DOCUMENT) return refuse("demasiado grande");
    auto value = parse_unique_keys(body);
    if (!value) return refuse(value.error());
    if (!value->is_object()) return refuse("no es un objeto");

    Release release;
    auto version = text_member(*value, "version");
    if (!version) return refuse(version.error());
    auto parsed = parse_version(*version);
    if (!parsed) return refuse(parsed.error());
    // Both forms are kept. The text is what check hands back and what release_comment uses; the
    // parsed form is what gets compared.
    release.version = std::move(*version);
    release.parsed = std::move(*parsed);

    auto notes = optional_text(*value, "notes");
    if (!notes) return refuse(notes.error());
    release.notes = std::move(*notes);
    auto date = optional_text(*value, "pub_date");
    if (!date) return refuse(date.error());
    release.pub_date = std::move(*date);

    auto platforms = value->find("platforms");
    if (platforms == value->end() || !platforms->is_object()) return refuse("\"platforms\" no es un objeto");
    // Every entry must be an object with text url and signature, including entries for other
    // platforms. One bad entry refuses the whole document. The url scheme and the signature
    // encoding are checked later, in download_and_install, for the one entry used.
    for (const auto& [name, entry] : platforms->items()) {
        if (!entry.is_object()) return refuse("la entrada de " + name + " no es un objeto");
        auto url = text_member(entry, "url");
        if (!url) return refuse(name + ": " + url.error());
        auto signature = text_member(entry, "signature");
        if (!signature) return refuse(name + ": " + signature.error());
        // Platform names are already unique here, since repeated keys were refused during parsing.
        release.platforms.emplace(name, PlatformEntry{std::move(*url), std::move(*signature)});
    }
    return release;
}

}  // namespace framework::updater
