#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "hash/hash.hpp"
#include "updater/beneath.hpp"
#include "updater/hashed.hpp"
#include "updater/native.hpp"
#include "updater/net.hpp"

namespace quorvin_lib::updater {

namespace fs = std::filesystem;
using error::IoError;

fs::path part_path(const fs::path& target) {
    static constexpr std::string_view SUFFIX = ".part";
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "archivo";
    if (name.size() + SUFFIX.size() > NAME_MAX) {
        // A name near the system's limit has no room for the suffix, and its
        // file could never be placed. Its start stays (cut between two
        // characters), and a digest of the whole name keeps two long names
        // with the same start apart.
        const std::string tag = "~" + hash::sha256_hex(name).substr(0, 16);
        std::size_t keep = NAME_MAX - SUFFIX.size() - tag.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
        name += tag;
    }
    name += SUFFIX;
    return target.parent_path() / name;
}

namespace {

IoError last_io_error() { return IoError(std::error_code(errno, std::system_category())); }

// The part file of one attempt, closed on every way out so it can be
// removed or renamed next.
class PartFile {
public:
    ~PartFile() { close(); }

    std::expected<void, IoError> create(const PartPlace& at) {
        // Whatever stands at the part file's name goes first, a link
        // included, which is never followed; the new file is then made
        // afresh and cannot be anything but ours.
        (void)::unlinkat(at.folder.fd(), at.name.c_str(), 0);
        fd_ = ::openat(at.folder.fd(), at.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       at.executable ? 0777 : 0666);
        if (fd_ < 0) return std::unexpected(last_io_error());
        return {};
    }

    std::expected<void, IoError> write_all(std::string_view bytes) {
        auto written = file_io::write_all(fd_, bytes);
        if (!written) return std::unexpected(IoError(written.error()));
        return {};
    }

    int fd() const { return fd_; }
    // Closes the file, reporting what closing says.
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

// The part file once the whole answer is in: its digest, read back through
// the same open file, and the length and time the index will vouch for,
// those of the very bytes read, so nobody can slip another file in between.
// Closed here: our writes go straight to the system, so flushing is closing,
// and that is where a delayed write error would show.
std::expected<Verified, LauncherError> verify(PartFile& file, const PartPlace& part,
                                              const manifest::ManifestFile& entry) {
    if (file.fd() < 0) {
        // An accepted answer always passes through the head callback; this
        // only guards against a client that skipped it.
        if (auto made = file.create(part); !made) return std::unexpected(LauncherError(std::move(made.error())));
    }
    auto hashed = sha256_steady(file.fd(), read_bound(entry.size));
    if (!hashed) return std::unexpected(LauncherError(hashed.error()));
    if (hashed->sha256 != entry.sha256) return std::unexpected(LauncherError::hash_mismatch(entry.path));
    Verified verified{hashed->st};
    struct ::stat st {};
    if (::fstat(file.fd(), &st) != 0) verified.st.reset();
    verified.dev = st.st_dev;
    verified.ino = st.st_ino;
    if (auto closed = file.finish(); !closed) return std::unexpected(LauncherError(std::move(closed.error())));
    return verified;
}

// What the player reads when a folder on the way cannot be written through.
LauncherError walk_error(const WalkStop& stop) {
    switch (stop.why) {
        case WalkStop::Why::foreign_link:
            return LauncherError::text(fmt::format(
                "La carpeta \"{}\" de la carpeta del cliente es un enlace a otro sitio, y otros usuarios pueden "
                "cambiarla; QUORVIN no escribe a través de ella. Devuélvela a su sitio (o haz que solo tú puedas "
                "escribir en la carpeta que la contiene) y pulsa Reintentar.",
                stop.folder));
        case WalkStop::Why::unreachable:
            return LauncherError::text(fmt::format(
                "La carpeta \"{}\" de la carpeta del cliente es un enlace a otro sitio, y ese sitio no se puede "
                "alcanzar ({}). Si está en otro disco, conéctalo; si no, devuelve la carpeta a su sitio. Luego pulsa "
                "Reintentar.",
                stop.folder, stop.error.message()));
        case WalkStop::Why::failed:
            break;
    }
    return LauncherError(stop.error);
}

// What the index may record of the file the rename just placed at `name`:
// the verified length and time, when it is still the verified file; nothing
// when another has taken the part file's name or the target's since.
std::optional<FileStat> placed_as_verified(int folder, const char* name, const Verified& verified) {
    struct ::stat st {};
    if (!verified.st || ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const bool same_file = st.st_dev == verified.dev && st.st_ino == verified.ino;
    if (!same_file || static_cast<std::uint64_t>(st.st_size) != verified.st->size ||
        st.st_mtim.tv_sec != static_cast<std::int64_t>(verified.st->mtime)) {
        return std::nullopt;
    }
    return verified.st;
}

std::string seconds_of(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::expected<Verified, LauncherError> download_one(
    const http::Client& client, const manifest::ManifestFile& entry, const PartPlace& part, Contador& counter,
    const framework::AppHandle& app, std::uint64_t& attempt_bytes, const Limits& limits, std::string_view base_url) {
    attempt_bytes = 0;
    std::string url = manifest::absolute_url(entry.url, base_url);

    PartFile file;
    std::optional<LauncherError> local;  // a failure of ours that stopped the transfer
    Verified verified;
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
            // More than the manifest announces is already the wrong file:
            // stop here rather than fill the disk with it.
            if (chunk.size() > entry.size - attempt_bytes) {
                local.emplace(LauncherError::hash_mismatch(entry.path));
                return false;
            }
            if (auto written = file.write_all(chunk); !written) {
                local.emplace(std::move(written.error()));
                return false;
            }
            attempt_bytes += chunk.size();
            counter.sumar(app, chunk.size(), entry.path);
            return true;
        },
        // Verified before the transfer ends, so that the connection of a
        // wrong answer (a server that sent something else, or more than it
        // announced) is closed rather than kept for the next file.
        [&] {
            auto checked = verify(file, part, entry);
            if (!checked) {
                local.emplace(std::move(checked.error()));
                return false;
            }
            verified = *checked;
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
    return verified;
}

Placed bajar_y_colocar(
    const manifest::ManifestFile& entry, const fs::path& client_dir, const http::Client& client, Contador& counter,
    const framework::AppHandle& app, const Settings& settings, bool executable) {
    const auto pieces = native_pieces(entry.path);
    if (pieces.empty()) {
        // Nothing of the path is usable: never write beside the client folder.
        return std::unexpected(
            LauncherError::text(fmt::format("La ruta «{}» del manifest no nombra ningún archivo.", entry.path)));
    }

    // The client folder itself may be reached through links (the player
    // chose where it lives); below it, a folder on the way is reached as the
    // check reads it: through a link only the player could have placed,
    // never through one that someone else could have.
    std::error_code ec;
    fs::create_directories(client_dir, ec);
    if (ec) return std::unexpected(LauncherError(ec));
    auto root = file_io::open_dir(client_dir, {}, false);
    if (!root) return std::unexpected(LauncherError(root.error()));
    auto folder = open_folder_beneath(std::move(*root), std::span(pieces).first(pieces.size() - 1), true);
    if (!folder) return std::unexpected(walk_error(folder.error()));

    const std::string name(pieces.back());
    const PartPlace part{*folder, part_path(fs::path(name)).filename().string(), executable};
    std::optional<LauncherError> last;
    Verified verified;
    for (int k = 1; k <= ATTEMPTS; ++k) {
        std::uint64_t attempt_bytes = 0;
        auto attempt = download_one(client, entry, part, counter, app, attempt_bytes, settings.limits, settings.base_url);
        if (attempt) {
            verified = *attempt;
            last.reset();
            break;
        }
        logging::logger(logging::UPDATER)
            ->warn("intento {}/{} de {}: {}", k, ATTEMPTS, entry.path, attempt.error().display());
        counter.bytes_received -= attempt_bytes;
        last.emplace(std::move(attempt.error()));
        // The part file may never have been made.
        (void)::unlinkat(folder->fd(), part.name.c_str(), 0);
        std::this_thread::sleep_for(k * settings.limits.pause_step);
    }
    if (last) return std::unexpected(std::move(*last));

    // The rename replaces whatever file or link stands at the target in one
    // step (a link is replaced, never followed); a folder there, or a file
    // the system will not let go, makes it fail, and the text says so.
    if (::renameat(folder->fd(), part.name.c_str(), folder->fd(), name.c_str()) != 0) {
        auto why = std::error_code(errno, std::system_category()).message();
        // The downloaded bytes are of no use without their place, and a later
        // update writes them afresh: gone, as after any failed attempt.
        (void)::unlinkat(folder->fd(), part.name.c_str(), 0);
        return std::unexpected(LauncherError::text(fmt::format(
            "No se pudo reemplazar {} ({}). Si QUORVIN está abierto, ciérralo y vuelve a intentarlo.", entry.path, why)));
    }
    counter.files_placed += 1;
    return placed_as_verified(folder->fd(), name.c_str(), verified);
}

}  // namespace quorvin_lib::updater
