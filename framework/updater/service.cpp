// The self-update service: check, then download, verify and install.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/linux/process.hpp"
#include "framework/updater.hpp"

namespace framework::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file name the downloaded installer is written under inside its private folder.
constexpr std::string_view INSTALLER_NAME = "quorvin-installer";

// Only 2xx statuses count as success; callers deal with 204 separately.
bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status) { return "el servidor respondió con el estado " + std::to_string(status); }

// A private folder (0700) of its own below `root`, removed with everything
// in it unless release() is called.
class PrivateFolder {
public:
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700. It fails rather
    // than reuse a name that already exists.
    static std::expected<PrivateFolder, std::string> make(const fs::path& root) {
        std::string pattern = (root / "quorvin-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected("no se pudo crear la carpeta temporal: " + std::string(std::strerror(errno)));
        return PrivateFolder(fs::path(pattern));
    }
    // The moved-from path is cleared so that only one destructor removes the folder. Assignment is
    // deleted so a held folder is never overwritten without its cleanup.
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        std::error_code ignored;  // nothing more can be done about a folder that will not go
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // After release, the destructor leaves the folder and its contents on disk.
    void release() { path_.clear(); }

private:
    explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

std::expected<void, std::string> write_executable(const fs::path& path, std::string_view bytes) {
    auto fail = [&](const char* what) {
        return std::unexpected(std::string("no se pudo ") + what + " el instalador: " + std::strerror(errno));
    };
    // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symbolic link included, already
    // has that name. The 0700 mode here is subject to the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail("crear");
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from done and retries calls
    // interrupted by a signal. A zero return is treated as a failure so the loop cannot spin
    // forever.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("escribir");
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync puts the bytes on disk before the program is run. fchmod sets 0700 regardless of what
    // the umask removed at creation.
    if (::fsync(fd) != 0 || ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        return fail("guardar");
    }
    if (::close(fd) != 0) return fail("guardar");
    return {};
}

}  // namespace

Service::Service(Settings settings) : settings_(std::move(settings)) {}

// Fetches the release document from the endpoint. A 204 reply gives an empty string, which check
// reads as no update.
std::expected<std::string, std::string> Service::fetch_document() {
    std::string body;
    std::optional<long> status;
    std::optional<std::string> stopped;  // why we ended the transfer ourselves
    Receiver receiver{
        [&](const Head& head) {
            status = head.status;
            // A 204 is let through so the transfer ends normally. Any other non-2xx status stops
            // the transfer, with the status as the message.
            if (head.status == 204) return true;
            if (!is_success(head.status)) {
                stopped = status_text(head.status);
                return false;
            }
            return true;
        },
        [&](std::string_view chunk) {
            // Stops as soon as the total would pass the limit, so at most max_document bytes are
            // ever held.
            if (body.size() + chunk.size() > settings_.limits.max_document) {
                stopped = "el documento de versión es demasiado grande";
                return false;
            }
            body.append(chunk);
            return true;
        }};
    auto got = settings_.transport->get(settings_.endpoint, receiver);
    // The receiver's own reason takes precedence over whatever the transport returned.
    if (stopped) return std::unexpected(*stopped);
    if (!got) return std::unexpected(got.error());
    // No head arrived at all.
    if (!status) return std::unexpected(std::string("el servidor no respondió"));
    // Any body sent with a 204 is ignored.
    if (*status == 204) return std::string();
    return body;
}

// Returns null when nothing newer is offered. Otherwise it returns a handle whose rid the page
// passes back to download_and_install.
std::expected<json, std::string> Service::check() {
    auto current = parse_version(settings_.current_version);
    if (!current) return std::unexpected(current.error());
    auto body = fetch_document();
    if (!body) return std::unexpected(body.error());
    if (body->empty()) return json(nullptr);  // 204: nothing offered
    auto release = read_release(*body);
    if (!release) return std::unexpected(release.error());
    // Only a strictly greater version is offered. For example, current 1.2.0 against offered
    // 1.2.0-rc.1 gives null, since a pre-release ranks below its release.
    if (release->parsed <= *current) return json(nullptr);

    json handle = json::object();
    {
        std::lock_guard lock(mutex_);
        // rids start at 1 and are incremented under the mutex, so each offered release gets a
        // distinct one.
        std::int64_t rid = ++next_rid_;
        handle["rid"] = rid;
        handle["currentVersion"] = settings_.current_version;
        handle["version"] = release->version;
        handle["date"] = release->pub_date ? json(*release->pub_date) : json(nullptr);
        handle["body"] = release->notes ? json(*release->notes) : json(nullptr);
        offered_.emplace(rid, std::move(*release));
    }
    return handle;
}

std::expected<std::string, std::string> Service::fetch_installer(const PlatformEntry& entry,
                                                                 const ProgressSink& progress) {
    const std::size_t limit = settings_.limits.max_installer;
    std::string bytes;
    std::optional<std::uint64_t> announced;
    std::optional<std::string> stopped;
    Receiver receiver{
        [&](const Head& head) {
            // Unlike in fetch_document, a 204 is a failure here, because an installer must have a
            // body.
            if (!is_success(head.status) || head.status == 204) {
                stopped = status_text(head.status);
                return false;
            }
            announced = head.content_length;
            // An announced length over the limit is refused before any byte arrives. Without an
            // announced length, only the running total in the chunk handler enforces the limit.
            if (announced && *announced > limit) {
                stopped = "el instalador es demasiado grande";
                return false;
            }
            json data = json::object();
            if (announced) data["contentLength"] = *announced;
            // The page sees one Started, then one Progress per chunk, then one Finished.
            // contentLength is left out when the server gave none.
            progress({{"event", "Started"}, {"data", data}});
            return true;
        },
        [&](std::string_view chunk) {
            if (bytes.size() + chunk.size() > limit) {
                stopped = "el instalador es demasiado grande";
                return false;
            }
            bytes.append(chunk);
            progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
            return true;
        }};
    auto got = settings_.transport->get(entry.url, receiver);
    if (stopped) return std::unexpected(*stopped);
    // Other than announced is a download that broke off, whatever the
    // transport made of it; its own text, if any, says how.
    if (announced && bytes.size() != *announced)
        return std::unexpected("la descarga se cortó" + (got ? std::string() : ": " + got.error()));
    // A transfer that delivered every announced byte but still reported failure fails here.
    if (!got) return std::unexpected(got.error());
    // Without this, an empty body with no announced length would pass the checks above.
    if (bytes.empty()) return std::unexpected(std::string("el instalador está vacío"));
    progress({{"event", "Finished"}});
    return bytes;
}

// Writes the installer into a fresh private folder under temp_root and starts it detached. If
// anything fails before the start, the PrivateFolder destructor removes the folder and the file.
std::expected<void, std::string> Service::start_installer(const std::string& installer, const fs::path& prefix) {
    auto folder = PrivateFolder::make(settings_.temp_root);
    if (!folder) return std::unexpected(folder.error());
    fs::path program = folder->path() / INSTALLER_NAME;
    if (auto written = write_executable(program, installer); !written) return written;
    // The installer gets this process's id to wait for and a working folder that exists.
    auto started = sys::spawn_detached(program, installer_arguments(prefix, static_cast<long>(::getpid())),
                                       installer_working_folder());
    if (!started) return std::unexpected("no se pudo iniciar el instalador: " + started.error().message);
    // The installer removes itself and its folder when done.
    folder->release();
    return {};
}

// Runs in this order: look up the offered release, check its platform entry, check the prefix,
// claim the single install slot, download, verify, start the installer, and exit the application.
std::expected<void, std::string> Service::download_and_install(std::int64_t rid, const ProgressSink& progress,
                                                               const AppHandle& app) {
    Release release;
    {
        std::lock_guard lock(mutex_);
        auto it = offered_.find(rid);
        if (it == offered_.end()) return std::unexpected("actualización desconocida: " + std::to_string(rid));
        // The release is copied out under the lock, so the mutex is not held during the download.
        release = it->second;
    }
    auto entry = release.platforms.find(settings_.platform);
    if (entry == release.platforms.end())
        return std::unexpected("la versión " + release.version + " no trae instalador para " + settings_.platform);
    // The scheme and the signature encoding are checked before downloading, so a bad entry costs
    // no transfer.
    if (!entry->second.url.starts_with("https://"))
        return std::unexpected(std::string("el instalador no se sirve por HTTPS"));
    // The signature field is the whole minisign signature file, base64-encoded once more. It
    // decodes to the four-line text that verify reads.
    auto signature = base64_decode(entry->second.signature);
    if (!signature) return std::unexpected(std::string("firma no válida: no está en base64"));

    // Checked before anything is downloaded: a launcher the user cannot
    // replace keeps running instead of ending for an installer that fails.
    auto prefix = install_prefix(settings_.executable);
    if (!prefix) return std::unexpected(prefix.error());
    if (auto writable = check_writable_prefix(*prefix, settings_.executable); !writable) return writable;

    // One installer per prefix: a second call (a page reloaded during the
    // download) is refused while the first runs, and for good once the
    // first has started its installer, since the process is ending then.
    if (installing_.exchange(true)) return std::unexpected(std::string("ya se está instalando una actualización"));
    // Reset clears the flag on every early return. Once started is set, the flag stays true, so
    // later calls keep being refused.
    struct Reset {
        std::atomic<bool>& flag;
        bool started = false;
        ~Reset() {
            if (!started) flag = false;
        }
    } reset{installing_};

    auto installer = fetch_installer(entry->second, progress);
    if (!installer) return std::unexpected(installer.error());
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(installer->data()), installer->size());
    // The trusted comment must name this product, version and platform exactly. A correctly signed
    // installer meant for another version or platform is therefore refused.
    auto comment = release_comment(settings_.product, release.version, settings_.platform);
    if (auto valid = verify(settings_.pubkey, data, *signature, comment); !valid) return valid;
    if (auto started = start_installer(*installer, *prefix); !started) return started;
    // Set before exit so the slot is never released again.
    reset.started = true;
    // Whatever else runs (a client update included) ends with the process.
    app.exit(0);
    return {};
}

// Keeps the page's call unanswered while the process ends.
void Service::keep_open(Call call) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(call));
}

// ---- the plugin ----

bool handle(const std::shared_ptr<Service>& service, Call call) {
    auto name = std::string_view(call.command);
    // Drops everything up to the first '|', e.g. "x|check" gives "check". With no '|', find
    // returns npos and npos + 1 wraps to 0, so nothing is removed.
    name.remove_prefix(std::min(name.size(), name.find('|') + 1));
    const auto& run_async = service->settings().run_async;
    if (name == "check") {
        // The check runs through run_async. The call is moved into the task and answered from
        // there.
        run_async([service, call = std::move(call)] {
            auto offered = service->check();
            if (offered) call.resolve(std::move(*offered));
            else call.reject(offered.error());
        });
        return true;
    }
    if (name == "download_and_install") {
        auto rid = call.arg<std::int64_t>("rid");
        // Argument errors are answered at once, and true still tells the caller the command was
        // handled.
        if (!rid) return call.reject(rid.error().message), true;
        auto channel = call.channel("onEvent");
        if (!channel) return call.reject(channel.error().message), true;
        run_async([service, call = std::move(call), rid = *rid, channel = std::move(*channel)] {
            // A message that cannot reach the page changes nothing here.
            ProgressSink progress = [&channel](const json& message) { (void)channel.send(message); };
            auto done = service->download_and_install(rid, progress, call.app);
            if (!done) return (void)call.reject(done.error());
            // Success ends the process. The page's call stays open until
            // then: dropped unanswered it would be answered with an error.
            service->keep_open(std::move(call));
        });
        return true;
    }
    // false means the command does not belong to this plugin.
    return false;
}

}  // namespace framework::updater
