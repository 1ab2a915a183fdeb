#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "hash.hpp"
#include "logging.hpp"
#include "updater/check.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"
#include "utf8.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;
using error::IoError;

fs::path part_path(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "archivo";
    return target.parent_path() / (name + ".part");
}

namespace {

IoError last_io_error() { return IoError(std::error_code(errno, std::system_category())); }

// The part file of one attempt, closed on every way out so it can be
// removed or renamed next.
class PartFile {
public:
    ~PartFile() { close(); }

    std::expected<void, IoError> create(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return std::unexpected(last_io_error());
        return {};
    }

    std::expected<void, IoError> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_io_error());
            }
            if (n == 0) return std::unexpected(IoError(std::make_error_code(std::errc::io_error), "write zero"));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Our writes go straight to the system, so flushing is closing: that is
    // where a delayed write error would show.
    std::expected<void, IoError> finish() {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_io_error());
        return {};
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string seconds_of(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::expected<void, LauncherError> download_one(const http::Client& client, const manifest::ManifestFile& entry,
                                                const fs::path& part, Contador& counter,
                                                const framework::AppHandle& app, std::uint64_t& attempt_bytes,
                                                const Limits& limits, std::string_view base_url) {
    attempt_bytes = 0;
    std::string url = manifest::absolute_url(entry.url, base_url);

    PartFile file;
    std::optional<LauncherError> local;  // a failure of ours that stopped the transfer
    http::StreamCallbacks callbacks{
        [&](const http::Head&) {
            // Only an accepted status gets a part file.
            if (auto made = file.create(part); !made) {
                local.emplace(std::move(made.error()));
                return false;
            }
            return true;
        },
        [&](std::string_view chunk) {
            if (auto written = file.write_all(chunk); !written) {
                local.emplace(std::move(written.error()));
                return false;
            }
            attempt_bytes += chunk.size();
            counter.sumar(app, chunk.size(), entry.path);
            return true;
        }};

    auto streamed = client.stream(url, callbacks, http::StreamLimits{limits.head, limits.chunk});
    if (!streamed) {
        if (local) return std::unexpected(std::move(*local));
        http::Error& e = streamed.error();
        switch (e.kind) {
            case http::Failure::head_timeout:
                return std::unexpected(
                    LauncherError::text(fmt::format("{} no empezó a bajar en {} s", entry.path, seconds_of(limits.head))));
            case http::Failure::stalled:
                return std::unexpected(LauncherError::text(fmt::format("la descarga de {} se detuvo", entry.path)));
            case http::Failure::status:
            case http::Failure::body:  // the body stream broke after the head
                return std::unexpected(LauncherError(std::move(e)));
            default:
                return std::unexpected(net_err(entry.path, std::move(e)));
        }
    }
    if (auto closed = file.finish(); !closed) return std::unexpected(LauncherError(std::move(closed.error())));

    auto digest = hash::sha256_file(part);
    if (!digest) return std::unexpected(LauncherError(digest.error()));
    if (*digest != entry.sha256) return std::unexpected(LauncherError::hash_mismatch(entry.path));
    return {};
}

std::expected<void, LauncherError> bajar_y_colocar(const manifest::ManifestFile& entry, const fs::path& client_dir,
                                                   const http::Client& client, Contador& counter,
                                                   const framework::AppHandle& app, const Settings& settings,
                                                   bool executable) {
    fs::path target = native(client_dir, entry.path);
    if (target == client_dir) {
        // Nothing of the path is usable: never write beside the client folder.
        return std::unexpected(
            LauncherError::text(fmt::format("La ruta «{}» del manifest no nombra ningún archivo.", entry.path)));
    }

    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(LauncherError(ec));

    fs::path part = part_path(target);
    std::optional<LauncherError> last;
    for (int k = 1; k <= ATTEMPTS; ++k) {
        std::uint64_t attempt_bytes = 0;
        auto attempt = download_one(client, entry, part, counter, app, attempt_bytes, settings.limits, settings.base_url);
        if (attempt) {
            last.reset();
            break;
        }
        logging::logger(logging::UPDATER)
            ->warn("intento {}/{} de {}: {}", k, ATTEMPTS, entry.path, attempt.error().display());
        counter.bytes_received -= attempt_bytes;
        last.emplace(std::move(attempt.error()));
        std::error_code ignored;  // the part file may never have been made
        fs::remove(part, ignored);
        std::this_thread::sleep_for(k * settings.limits.pause_step);
    }
    if (last) return std::unexpected(std::move(*last));

    // Whatever stands at the target goes first; if it cannot (a folder, a
    // file in use), the rename below says so.
    if (stat(target)) (void)::unlink(target.c_str());
    if (::rename(part.c_str(), target.c_str()) != 0) {
        auto why = std::error_code(errno, std::system_category()).message();
        return std::unexpected(LauncherError::text(fmt::format(
            "No se pudo reemplazar {} ({}). Si QUORVIN está abierto, ciérralo y vuelve a intentarlo.", entry.path, why)));
    }
    // Downloads are written as plain files; the game's program must also be
    // startable. Should that fail, starting it reports why.
    if (executable) (void)::chmod(target.c_str(), 0755);
    counter.files_placed += 1;
    return {};
}

}  // namespace quorvin_lib::updater
