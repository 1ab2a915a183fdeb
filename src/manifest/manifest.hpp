#pragma once
// The client manifest: the release's description that the download server
// publishes, that the plan carries, and that becomes the installed-client
// record. Also the short HTTP client profile and the manifest request.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "json/own_form.hpp"
#include "json/read.hpp"
#include "manifest/road_bounds.hpp"

namespace quorvin_lib::manifest {

struct ManifestFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    std::string url;

    bool operator==(const ManifestFile&) const = default;
};

struct ClientManifest {
    std::string client_version;
    std::string released_at;
    std::string exe;
    std::vector<ManifestFile> files;
    std::vector<std::string> managed_prefixes;

    bool operator==(const ClientManifest&) const = default;
};

std::string exe_por_defecto();

// Readers: object or array form; from text (which also refuses a field named
// twice in one object) or from an already parsed value.
std::expected<ClientManifest, json::Error> read_manifest(std::string_view text);
std::expected<ClientManifest, json::Error> read_manifest_value(const nlohmann::json& value);
std::expected<ClientManifest, json::Error> read_manifest(const json::Node& node);
std::expected<ManifestFile, json::Error> read_file(std::string_view text);
std::expected<ManifestFile, json::Error> read_file_value(const nlohmann::json& value);
std::expected<ManifestFile, json::Error> read_file(const json::Node& node);
// A JSON array of ManifestFile.
std::expected<std::vector<ManifestFile>, json::Error> read_files(const json::Node& node);

// The two readers read_manifest(text) is made of, named so the tests can hold
// one to the other: the short reader of the plain form (objects only, fields
// in declaration order, no other member, no escape; nothing for anything
// else, which then goes to the strict reader), and the strict reader.
std::optional<ClientManifest> read_manifest_own_form(std::string_view text);
std::expected<ClientManifest, json::Error> read_manifest_strict(std::string_view text);
// The short reader's pieces, for records that hold a manifest or a file list
// (false: not the plain form; `in` then stands anywhere).
bool read_own_form(json::OwnForm& in, ClientManifest& out);
bool read_own_form(json::OwnForm& in, std::vector<ManifestFile>& out);
bool read_own_form(json::OwnForm& in, ManifestFile& out);  // one entry

// Writers: every field in declaration order; compact has no whitespace,
// pretty indents by two spaces and has no final line break.
void write_compact(std::string& out, const ManifestFile& file);
void write_compact(std::string& out, const std::vector<ManifestFile>& files);  // a JSON array
void write_compact(std::string& out, const ClientManifest& manifest);
// The length of the compact form, exact when no text needs an escape or a
// repair (a few bytes short otherwise): what to reserve to write a long
// record at once (write_compact appends, leaving the reserving to its caller).
std::size_t compact_size(const ManifestFile& file);
std::size_t compact_size(const std::vector<ManifestFile>& files);
std::size_t compact_size(const ClientManifest& manifest);
// The exact length of the compact form (of texts read from JSON, which are
// valid UTF-8): what the manifest weighs on the rest of the road.
std::size_t compact_length(const ClientManifest& manifest);
std::string to_compact(const ManifestFile& file);
std::string to_compact(const ClientManifest& manifest);
std::string to_pretty(const ManifestFile& file);
std::string to_pretty(const ClientManifest& manifest);
// The bytes of to_pretty(manifest), handed to `write` a piece at a time (a
// piece ends after a file entry once it holds a mebibyte or so), so the
// whole text is never held; stops once `write` returns false.
void write_pretty(const ClientManifest& manifest, const std::function<bool(std::string_view)>& write);

// The address to fetch for a file's `url`: kept when it begins with "http",
// else joined under `base` (the build's BASE_URL by default).
std::string absolute_url(std::string_view url, std::string_view base);
std::string absolute_url(std::string_view url);

// The short profile: manifest and news requests.
http::Profile short_profile();
// A client with `profile`, or the client's defaults when it cannot be built.
http::Client client_or_default(http::Profile profile, http::RootSet roots);
http::Client short_client();
http::Client short_client(http::RootSet roots);

}  // namespace quorvin_lib::manifest

namespace quorvin_lib::manifest {

// "{manifest_url}?t={seconds since 1970}" (0 for a clock before 1970).
std::string manifest_request_url(std::string_view manifest_url, std::int64_t unix_seconds);

// GET the manifest with `client`; a status from 400 to 599 is refused, and a
// body that cannot be read whole or is not a manifest is a body failure.
// The longest manifest that is taken, as its body and written compactly
// (the road's bound: the plan that carries it back must fit the page's call).
// A release of half a million files is about 68 MB, so this leaves it room
// to grow; an endless or absurd body stops here, as an unexpected answer,
// instead of eating the memory.
inline constexpr std::size_t MANIFEST_MAX_BYTES = quorvin_lib::road::manifest_bytes;
std::expected<ClientManifest, http::Error> fetch_manifest(const http::Client& client, std::string_view manifest_url);
// The same with a new short client and the build's MANIFEST_URL.
std::expected<ClientManifest, http::Error> fetch_manifest();

}  // namespace quorvin_lib::manifest
