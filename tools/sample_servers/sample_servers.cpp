// Stand-ins for the download server, the game site and the player host, on 127.0.0.1 over
// HTTPS, so the launcher can be run before real servers exist:
//   /descargas/manifest.json   a manifest of the sample client (any query)
//   /descargas/<path>          the client's files
//   /novedades                 a news page with items, world status and players
//   /descargas/launcher/latest.json
//                              204 (no newer launcher), or with --release the
//                              release document in RELEASE_DIR, whose installer
//                              is served beside it; once that installer has been
//                              downloaded whole, 204 again (so the launcher it
//                              installs is not offered the same release again)
//   /tocadiscos/reproductor.html   a sample of the game's player page (any query),
//                              for a launcher built with this origin as its player host
//
//   sample_servers --port N --cert server.pem --key server-key.pem --content DIR
//                  [--rate BYTES_PER_SECOND] [--pak-mib N] [--release RELEASE_DIR]
//                  [--release-rate BYTES_PER_SECOND]
//
// The client is every file under DIR/client plus two data packs generated
// here (deterministic bytes, so their digests stay the same from run to run
// and an installed client stays up to date). Digests and sizes are computed
// at start-up. File bodies are sent at --rate per connection (0: as fast as
// possible) so an installation takes long enough to be watched; the
// release's installer at --release-rate (128 KiB/s unless given: its
// 1.2 MB then take about ten seconds, time to read the launcher's notice).
// One line per request goes to standard output.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Options {
    int port = 0;
    std::string cert, key;
    fs::path content;
    std::uint64_t rate = 3 * 1024 * 1024;
    std::uint64_t pak_mib = 12;
    fs::path release;  // empty: no newer launcher is offered
    std::uint64_t release_rate = 128 * 1024;
};

struct File {
    std::string path;  // '/'-separated, relative to the client folder
    std::shared_ptr<const std::string> bytes;
    std::string sha256;
};

std::mutex out_mutex;

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(out_mutex);
    fmt::print(stdout, format, std::forward<Args>(args)...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "sample_servers: {}\n", what);
    std::exit(2);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The same bytes for the same name and size on every run.
std::string generated_pack(const std::string& name, std::uint64_t size) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char c : name) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = static_cast<char>(state >> 56);
    }
    return out;
}

std::vector<File> client_files(const Options& options) {
    std::vector<File> files;
    fs::path root = options.content / "client";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) die("no client folder at " + root.string());
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), root).generic_string();
        files.push_back({rel, std::make_shared<const std::string>(read_file(it->path())), {}});
    }
    if (ec) die("cannot list " + root.string() + ": " + ec.message());
    std::uint64_t mib = 1024 * 1024;
    files.push_back({"datos/mundo.pak", std::make_shared<const std::string>(generated_pack("mundo", options.pak_mib * mib)), {}});
    files.push_back(
        {"datos/musica.pak", std::make_shared<const std::string>(generated_pack("musica", options.pak_mib * mib / 2)), {}});
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (auto& f : files) f.sha256 = sha256_hex(*f.bytes);
    return files;
}

std::string manifest_json(const std::vector<File>& files, const std::string& origin) {
    nlohmann::ordered_json manifest;
    manifest["client_version"] = "0.9.0-muestra";
    manifest["released_at"] = "2025-06-05T10:30:00Z";
    manifest["exe"] = "Quorvin.exe";
    manifest["files"] = nlohmann::ordered_json::array();
    for (const auto& f : files) {
        nlohmann::ordered_json entry;
        entry["path"] = f.path;
        entry["sha256"] = f.sha256;
        entry["size"] = f.bytes->size();
        // Relative urls are joined under the download folder by the launcher;
        // the map is listed with a full address so both forms are in use.
        entry["url"] = f.path == "datos/mapas/costa.map" ? origin + "/descargas/" + f.path : f.path;
        manifest["files"].push_back(entry);
    }
    manifest["managed_prefixes"] = nlohmann::ordered_json::array({"datos"});
    return manifest.dump(2) + "\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&]() -> std::uint64_t {
            std::string v = value();
            if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                v.size() > 12) {
                die(arg + " needs a whole number, not \"" + v + "\"");
            }
            return std::stoull(v);
        };
        if (arg == "--port") o.port = static_cast<int>(number());
        else if (arg == "--cert") o.cert = value();
        else if (arg == "--key") o.key = value();
        else if (arg == "--content") o.content = value();
        else if (arg == "--rate") o.rate = number();
        else if (arg == "--pak-mib") o.pak_mib = number();
        else if (arg == "--release") o.release = value();
        else if (arg == "--release-rate") o.release_rate = number();
        else die("unknown argument " + arg);
    }
    if (o.port <= 0 || o.port > 65535) die("--port 1..65535 is required");
    if (o.cert.empty() || o.key.empty()) die("--cert and --key are required");
    if (o.content.empty()) die("--content is required");
    return o;
}

// Sends `bytes` in 64 KiB pieces, each after the pause that holds the body
// to `rate` bytes per second (0: no pause). The pause comes first, so the
// answer ends with its last byte, not a pause later: the release counts as
// fetched as soon as its body is whole.
httplib::ContentProvider paced(std::shared_ptr<const std::string> bytes, std::uint64_t rate) {
    return [bytes = std::move(bytes), rate](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        constexpr std::size_t chunk = 64 * 1024;
        std::size_t n = std::min(length, chunk);
        if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
        return sink.write(bytes->data() + offset, n);
    };
}

// The launcher's release address: 204, or a signed sample release offered
// until its installer has been fetched. Registered before the client's files.
void serve_launcher_release(httplib::SSLServer& server, const fs::path& release, std::uint64_t rate) {
    auto offered = std::make_shared<std::atomic<bool>>(!release.empty());
    std::string document;
    if (!release.empty()) document = read_file(release / "latest.json");
    server.Get("/descargas/launcher/latest.json", [offered, document](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        if (!*offered) {
            res.status = 204;
            return;
        }
        res.set_content(document, "application/json");
    });
    server.Get(R"(/descargas/launcher/([A-Za-z0-9._-]+))", [offered, release, rate](const httplib::Request& req,
                                                                                     httplib::Response& res) {
        fs::path file = release / req.matches[1].str();
        if (release.empty() || !fs::is_regular_file(file)) {
            res.status = 404;
            return;
        }
        auto bytes = std::make_shared<const std::string>(read_file(file));
        res.set_content_provider(bytes->size(), "application/octet-stream", paced(bytes, rate),
                                 [offered](bool success) {
                                     if (success) *offered = false;
                                 });
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    std::string origin = fmt::format("https://127.0.0.1:{}", options.port);

    // SIGINT and SIGTERM are taken by a thread of their own, which stops the
    // server; blocked before any other thread exists so none receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<File> files = client_files(options);
    std::string manifest = manifest_json(files, origin);
    std::string news = replace_all(read_file(options.content / "novedades.html"), "{{ORIGIN}}", origin);
    std::string player = read_file(options.content / "reproductor.html");
    std::map<std::string, const File*> by_path;
    for (const auto& f : files) by_path["/descargas/" + f.path] = &f;

    httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
    if (!server.is_valid()) die("cannot use the certificate " + options.cert + " with the key " + options.key);
    server.set_tcp_nodelay(true);
    // The launcher downloads eight files at once; a few more threads keep a
    // ninth request (the news page, a second check) from queueing behind them.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };

    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
        say("{} {}{} -> {} ({})", req.method, req.path, query, res.status, req.get_header_value("User-Agent"));
    });

    serve_launcher_release(server, options.release, options.release_rate);
    server.Get("/descargas/manifest.json", [&manifest](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(manifest, "application/json");
    });
    server.Get("/novedades", [&news](const httplib::Request&, httplib::Response& res) {
        res.set_content(news, "text/html; charset=utf-8");
    });
    server.Get("/tocadiscos/reproductor.html", [&player](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(player, "text/html; charset=utf-8");
    });
    std::uint64_t rate = options.rate;
    server.Get(R"(/descargas/.+)", [&by_path, rate](const httplib::Request& req, httplib::Response& res) {
        auto found = by_path.find(req.path);
        if (found == by_path.end()) {
            res.status = 404;
            res.set_content("no such file\n", "text/plain");
            return;
        }
        auto bytes = found->second->bytes;
        res.set_content_provider(bytes->size(), "application/octet-stream", paced(bytes, rate));
    });

    // The library listens with a backlog of 5; eight downloads starting at
    // once would overflow it and wait a second for the kernel's retry.
    int listening = -1;
    server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    if (!server.bind_to_port("127.0.0.1", options.port)) die(fmt::format("cannot listen on 127.0.0.1:{}", options.port));
    if (::listen(listening, 64) != 0) die("cannot widen the listen backlog");

    std::atomic<bool> signalled{false};
    std::thread stopper([&server, &signalled, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        signalled = true;
        server.stop();
    });

    std::uint64_t total = 0;
    for (const auto& f : files) total += f.bytes->size();
    say("sample client 0.9.0-muestra: {} files, {} bytes", files.size(), total);
    say("download server {}/descargas/manifest.json", origin);
    say("game site {}/novedades", origin);
    say("launcher release {}/descargas/launcher/latest.json: {}", origin,
        options.release.empty() ? std::string("none (204)") : "offered from " + options.release.string());
    say("player host {}/tocadiscos/reproductor.html", origin);
    say("listening on {}", origin);

    bool served = server.listen_after_bind();
    // Ended by an error rather than a signal: wake the signal thread so it
    // can be joined (its stop() then does nothing).
    if (!signalled) ::kill(::getpid(), SIGTERM);
    stopper.join();
    if (!served) die("the server stopped on an error");
    say("stopped");
    return 0;
}
