#pragma once
// The self-update service: asks one fixed endpoint for a release document,
// offers a release newer than the running version, downloads this
// platform's installer, checks its minisign signature against the
// configured public key, and only then writes it to a private temporary
// folder, starts it in its passive mode and ends the application.
//
// Page commands (group "updater"): `check` and `download_and_install`.
// The HTTP transport and the place where the work runs are handed in, so the
// service carries no network stack or thread pool of its own.
#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/error.hpp"

namespace framework::updater {

// ---- versions ----

// A semantic version (major.minor.patch, optional pre-release, build
// metadata). Ordered by the semantic-version rules: a pre-release sorts
// below its release, build metadata does not count.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers, empty for a release

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Reads "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; no leading "v", no leading
// zeros in numbers, nothing missing.
std::expected<Version, std::string> parse_version(std::string_view text);

// ---- signatures ----

std::optional<std::string> base64_decode(std::string_view text);  // standard alphabet, padded

// A minisign public key: 8-byte key id and 32-byte Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// From the configured text: base64 of a minisign public-key file (a comment
// line, then the key line).
std::expected<PublicKey, std::string> read_public_key(std::string_view configured);
// From the text of a public-key file, or its key line alone.
std::expected<PublicKey, std::string> read_public_key_file(std::string_view file_text);

// Checks `data` against a minisign signature file's text (`.minisig`):
// the key id must be `key`'s; "ED" signs the BLAKE2b-512 hash of the data,
// "Ed" (legacy) the data itself; the global signature over the signature
// and the trusted comment must verify too, and be exactly `trusted_comment`:
// the comment is what binds a signature to one release, so an installer
// signed for another version or platform is refused like a forged one.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature_file, std::string_view trusted_comment);

// The trusted comment a release's installer is signed with:
// "<product> <version> <platform>", e.g. "QuorvinLauncher 0.3.2 linux-x86_64".
std::string release_comment(std::string_view product, std::string_view version, std::string_view platform);

// ---- the release document ----

struct PlatformEntry {
    std::string url;
    std::string signature;  // base64 of the minisign signature file
};

struct Release {
    std::string version;  // as written in the document
    Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformEntry> platforms;
};

inline constexpr std::size_t MAX_DOCUMENT = 64 * 1024;

// Strict: one JSON object without repeated keys; `version` (a semantic
// version text) and `platforms` (an object of entries, each with text `url`
// and `signature`) required; `notes` and `pub_date` text or null; other
// members ignored.
std::expected<Release, std::string> read_release(std::string_view body);

// ---- the transport, supplied by the application ----

struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

struct Receiver {
    std::function<bool(const Head&)> on_head;           // false stops the transfer
    std::function<bool(std::string_view chunk)> on_chunk;  // false stops the transfer
};

// One HTTPS GET. The implementation checks the server's certificate and
// host name against the application's trusted roots, never follows a
// redirect off HTTPS, and reports every head (any status) to `on_head`
// before the body. Its error is a text for the page.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::expected<void, std::string> get(const std::string& url, const Receiver& receiver) = 0;
};

// ---- where the installer goes ----

// The prefix the running launcher was installed under (the folder above
// the one holding the executable, e.g. ~/.local for ~/.local/bin/…) when the
// executable sits in a folder named "bin".
std::expected<std::filesystem::path, std::string> install_prefix(const std::filesystem::path& executable);

// The prefix is the user's own: its "bin" folder and the executable in it
// belong to this user and are writable by them.
std::expected<void, std::string> check_writable_prefix(const std::filesystem::path& prefix,
                                                       const std::filesystem::path& executable);

// ---- the service ----

struct Limits {
    std::size_t max_document = MAX_DOCUMENT;
    std::size_t max_installer = 256u * 1024 * 1024;
};

struct Settings {
    std::string endpoint;                 // the one release-document address
    PublicKey pubkey;                     // releases are signed by its secret half
    std::string current_version;          // the running launcher's
    std::string product;                  // the first word of a release's trusted comment
    std::string platform = "linux-x86_64";
    std::shared_ptr<Transport> transport;
    // Runs a job off the main thread (the application's async runtime).
    std::function<void(std::function<void()>)> run_async;
    // Where the private temporary folder is made.
    std::filesystem::path temp_root = "/tmp";
    // The running executable; its prefix is where the installer installs.
    std::filesystem::path executable;
    Limits limits;
};

// The passive-mode arguments the installer is started with.
std::vector<std::string> installer_arguments(const std::filesystem::path& prefix, long launcher_pid);

// The folder the installer is started in, and so the new launcher after
// it: the running launcher's own working folder when it still exists, else
// the home folder, else the root. Never the installer's temporary folder,
// which it deletes.
std::filesystem::path installer_working_folder();

// Reads the plugin configuration (the "updater" entry of the context):
// exactly one HTTPS endpoint, the base64 public key, "windows" with
// "installMode" "passive"; any other member is refused, so no switch can
// relax what the service checks. The rest of `base` is kept.
std::expected<Settings, std::string> settings_from_config(const nlohmann::json& config, Settings base);

// The progress messages of a download ("Started", "Progress", "Finished").
using ProgressSink = std::function<void(const nlohmann::json& message)>;

class Service {
public:
    explicit Service(Settings settings);

    // The two steps, synchronous (the plugin runs them through run_async).
    // check: null when nothing newer is offered, else the update handle.
    std::expected<nlohmann::json, std::string> check();
    // On success the installer has been started and `app` asked to exit
    // with status 0. On failure nothing was started and nothing is left in
    // the temporary folder. A call made while another runs, or after one
    // has started the installer, is refused and starts nothing.
    std::expected<void, std::string> download_and_install(std::int64_t rid, const ProgressSink& progress,
                                                          const AppHandle& app);

    const Settings& settings() const { return settings_; }
    // Holds a page call that is never to be answered (the process ends).
    void keep_open(Call call);

private:
    std::expected<std::string, std::string> fetch_document();
    std::expected<std::string, std::string> fetch_installer(const PlatformEntry& entry, const ProgressSink& progress);
    std::expected<void, std::string> start_installer(const std::string& installer, const std::filesystem::path& prefix);

    Settings settings_;
    std::mutex mutex_;  // guards the three members below
    std::int64_t next_rid_ = 0;
    std::map<std::int64_t, Release> offered_;
    std::vector<Call> kept_;
    std::atomic<bool> installing_{false};
};

// Takes "plugin:updater|check" and "plugin:updater|download_and_install";
// false for any other command of the group.
bool handle(const std::shared_ptr<Service>& service, Call call);

// Registers the service on `builder` under the group "updater"; its
// settings are read from the context's plugin configuration at build time.
Builder& register_plugin(Builder& builder, Settings base);

}  // namespace framework::updater
