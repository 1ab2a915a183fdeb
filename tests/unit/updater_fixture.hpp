#pragma once
// What the updater's tests share: a download site on a loopback HTTPS server
// whose answers a test can script per file, a data folder with the client
// folder that a recording handle resolves to, a capture of the updater's log
// records, an inotify watch that sees every file a piece of code opens, and
// another user of the machine who swaps folders and links while it runs.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "hash/hash.hpp"
#include "manifest/manifest.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_ca.hpp"
#include "updater/settings.hpp"

namespace updater_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvin_lib::manifest::ClientManifest;
using quorvin_lib::manifest::ManifestFile;
using Clock = std::chrono::steady_clock;

// Waits short enough that a failing download costs a test milliseconds.
inline quorvin_lib::updater::Limits quick_limits() { return {2000ms, 2000ms, 10ms}; }

// QUORVIN_CLIENTE would send the updater elsewhere: unset (or set) it for the
// life of this object and put back what was there.
class ClienteVariable {
public:
    explicit ClienteVariable(const char* value = nullptr) {
        if (const char* old = std::getenv(NAME)) old_ = old;
        if (value) ::setenv(NAME, value, 1);
        else ::unsetenv(NAME);
    }
    ~ClienteVariable() {
        if (old_) ::setenv(NAME, old_->c_str(), 1);
        else ::unsetenv(NAME);
    }
    ClienteVariable(const ClienteVariable&) = delete;
    ClienteVariable& operator=(const ClienteVariable&) = delete;

private:
    static constexpr const char* NAME = "QUORVIN_CLIENTE";
    std::optional<std::string> old_;
};

// A data folder, the client folder below it and a handle that resolves there.
struct Folder {
    ClienteVariable no_override;
    test_support::TempDir tmp{"quorvin-updater"};
    fs::path data = tmp / "datos";
    fs::path client = data / "Quorvin" / "cliente";
    test_support::Recording rec = test_support::recording_handle(data);

    fs::path write(const std::string& relative, std::string_view bytes) const {
        return tmp.write(fs::relative(client / relative, tmp.path()).string(), bytes);
    }
    std::string read(const std::string& relative) const { return test_support::read_file(client / relative); }

    // Every `progreso` payload so far, parsed.
    std::vector<nlohmann::json> progress() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : rec.backend->payloads("progreso")) out.push_back(nlohmann::json::parse(p));
        return out;
    }
    std::vector<nlohmann::json> progress(const std::string& phase) const {
        std::vector<nlohmann::json> out;
        for (auto& e : progress()) {
            if (e["phase"] == phase) out.push_back(e);
        }
        return out;
    }
};

inline ManifestFile file_of(std::string path, std::string_view bytes, std::string url = "") {
    return ManifestFile{std::move(path), quorvin_lib::hash::sha256_hex(bytes), bytes.size(), std::move(url)};
}

// How the site answers one request for a file; `hit` counts that file's
// requests from 1.
using Answer = std::function<void(const httplib::Request&, httplib::Response&, int hit)>;

// The download server: the manifest at /descargas/manifest.json and each
// published file at /descargas/archivos/<n>, whatever its manifest path (so
// that a hostile path never turns into a strange address).
class Site {
public:
    explicit Site(std::size_t workers = 2) : executor_(workers) {
        server.routes().Get("/descargas/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            manifest_queries_.push_back(req.get_param_value("t"));
            res.status = manifest_status_;
            res.set_content(manifest_text_, "application/json");
        });
        server.routes().Get(R"(/descargas/(archivos/\d+))",
                            [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        server.start();
    }

    test_support::TestCa ca;
    test_support::LoopbackServer server{ca};

    // Serves `bytes` for a new manifest entry named `path`.
    ManifestFile publish(std::string path, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        std::string key = "archivos/" + std::to_string(bodies_.size());
        bodies_[key] = std::string(bytes);
        return file_of(std::move(path), bytes, key);
    }
    // Replaces the default answer (the published bytes) for `file`.
    void answer_with(const ManifestFile& file, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[file.url] = std::move(answer);
    }
    std::string body_of(const ManifestFile& file) {
        std::lock_guard lock(mutex_);
        return bodies_.at(file.url);
    }

    void set_manifest(const ClientManifest& m) { set_manifest_text(quorvin_lib::manifest::to_compact(m)); }
    void set_manifest_text(std::string text, int status = 200) {
        std::lock_guard lock(mutex_);
        manifest_text_ = std::move(text);
        manifest_status_ = status;
    }

    // When each request for `file` arrived.
    std::vector<Clock::time_point> arrivals(const ManifestFile& file) {
        std::lock_guard lock(mutex_);
        return arrivals_[file.url];
    }
    int hits(const ManifestFile& file) { return static_cast<int>(arrivals(file).size()); }
    std::vector<std::string> manifest_queries() {
        std::lock_guard lock(mutex_);
        return manifest_queries_;
    }

    quorvin_lib::http::RootSet roots() const {
        const std::string& pem = ca.root_pem();
        return {std::span(reinterpret_cast<const unsigned char*>(pem.data()), pem.size())};
    }
    quorvin_lib::updater::Settings settings(quorvin_lib::updater::Limits limits = quick_limits()) {
        return {server.url("/descargas/manifest.json"), server.url("/descargas"), roots(), limits, &executor_};
    }
    quorvin_lib::runtime::Executor& executor() { return executor_; }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::string key = req.matches[1];
        Answer custom;
        std::string body;
        int hit = 0;
        {
            std::lock_guard lock(mutex_);
            auto& seen = arrivals_[key];
            seen.push_back(Clock::now());
            hit = static_cast<int>(seen.size());
            if (auto a = answers_.find(key); a != answers_.end()) custom = a->second;
            if (auto b = bodies_.find(key); b != bodies_.end()) body = b->second;
        }
        if (custom) return custom(req, res, hit);
        res.set_content(body, "application/octet-stream");
    }

    std::mutex mutex_;
    std::string manifest_text_ = "null";
    int manifest_status_ = 200;
    std::vector<std::string> manifest_queries_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, std::vector<Clock::time_point>> arrivals_;
    // Declared last so that it goes first: no task of it outlives the server.
    quorvin_lib::runtime::Executor executor_;
};

// The updater's log records while this object lives, at info level and up.
class LogCapture {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() : logger_(quorvin_lib::logging::logger(quorvin_lib::logging::UPDATER)) {
        sink_ = std::make_shared<Sink>();
        old_level_ = logger_->level();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::info);
    }
    ~LogCapture() {
        logger_->set_level(old_level_);
        auto& sinks = logger_->sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const { return sink_->records(); }
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (auto& r : records()) {
            if (r.level == level) out.push_back(r.text);
        }
        return out;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Record> records() {
            std::lock_guard lock(this->mutex_);
            return records_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Record> records_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum old_level_;
};

// Watches every folder below `root` (taken when the watch starts) for files
// being opened or read. Running as root, permissions prove nothing; this
// does: the kernel reports each open as it happens.
class OpenWatch {
public:
    struct Seen {
        std::string path;  // relative to the root; a folder's own events end in '/'
        std::uint32_t mask;
    };

    explicit OpenWatch(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        add(root, "");
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && !it->is_symlink()) add(it->path(), fs::relative(it->path(), root).string() + "/");
        }
        (void)drain();  // our own walk over the folders
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Everything reported since the last call. The kernel queues an event
    // while the open runs, so nothing that has returned can still be missing.
    std::vector<Seen> drain() {
        std::vector<Seen> out;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                std::string name = e->len ? std::string(e->name) : std::string();
                out.push_back({folders_[e->wd] + name + ((e->mask & IN_ISDIR) && !name.empty() ? "/" : ""), e->mask});
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }
    // How often each file (not folder) was opened, from one drain().
    static std::map<std::string, int> opens(const std::vector<Seen>& seen) {
        std::map<std::string, int> out;
        for (auto& s : seen) {
            if ((s.mask & IN_OPEN) && !(s.mask & IN_ISDIR)) ++out[s.path];
        }
        return out;
    }
    // The same without the launcher's own records (the digest index, the
    // installed-client record and the fresh files that replace them).
    static std::map<std::string, int> client_file_opens(const std::vector<Seen>& seen) {
        auto out = opens(seen);
        std::erase_if(out, [](const auto& kv) { return kv.first.find(".quorvin/") != std::string::npos; });
        return out;
    }

private:
    void add(const fs::path& dir, std::string relative) {
        int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
        if (wd < 0) throw std::runtime_error("inotify_add_watch failed for " + dir.string());
        folders_[wd] = std::move(relative);
    }

    int fd_;
    std::map<int, std::string> folders_;
};

// Another user of the machine (uid 65534) trading two names of a folder it
// can write, in one step each (RENAME_EXCHANGE: the names never stand empty),
// over and over until this object goes: a child process that opens the
// folder and then drops to that user. Run by another user, the test must be
// root; otherwise the child stays this user and `other_user()` says so.
class OtherUserSwapper {
public:
    static constexpr uid_t UID = 65534;

    OtherUserSwapper(const fs::path& folder, const std::string& a, const std::string& b) {
        void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
        shared_ = new (shared) Shared{};
        const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) throw std::runtime_error("cannot open " + folder.string());
        const bool drop = ::geteuid() == 0;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test process has threads.
            ::alarm(300);
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(UID) != 0 || ::setuid(UID) != 0)) ::_exit(90);
            shared_->uid.store(static_cast<int>(::getuid()));
            for (;;) {
                if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) shared_->swaps.fetch_add(1);
            }
        }
        ::close(dir);
        if (pid_ < 0) throw std::runtime_error("fork failed");
        while (shared_->uid.load() < 0 && !ended()) std::this_thread::yield();
    }
    ~OtherUserSwapper() {
        stop();
        ::munmap(shared_, sizeof(Shared));
    }
    OtherUserSwapper(const OtherUserSwapper&) = delete;
    OtherUserSwapper& operator=(const OtherUserSwapper&) = delete;

    // Ends the swapping; the names stay as the last swap left them.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int swaps() const { return shared_->swaps.load(); }
    bool other_user() const { return shared_->uid.load() == static_cast<int>(UID); }

private:
    struct Shared {
        std::atomic<int> swaps{0};
        std::atomic<int> uid{-1};
    };
    bool ended() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    Shared* shared_ = nullptr;
};

// Gives `paths` to the other user (links as themselves), so that it can
// write in those folders and move them.
inline void give_to_other_user(std::initializer_list<fs::path> paths) {
    if (::geteuid() != 0) return;
    for (const auto& p : paths) {
        if (::lchown(p.c_str(), OtherUserSwapper::UID, OtherUserSwapper::UID) != 0) {
            throw std::runtime_error("cannot give " + p.string() + " away");
        }
    }
}

// Everything below `root` as text: folders end in '/', links in '@' (and are
// not entered), files with '=' and their bytes.
inline std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out.insert(rel + "@");
        else if (it->is_directory()) out.insert(rel + "/");
        else out.insert(rel + "=" + test_support::read_file(it->path()));
    }
    return out;
}

// Whole-second modification time, as the updater reads it.
inline std::int64_t mtime_seconds(const fs::path& p) {
    auto t = fs::last_write_time(p);
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace updater_fixture
