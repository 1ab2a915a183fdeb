#include "updater/digest_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "hash/hash.hpp"
#include "updater/beneath.hpp"

namespace quorvin_lib::updater {

DigestAhead::Digest sha256_beneath(int dir, std::string_view rel) {
    if (dir < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = open_beneath(dir, rel);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // What stands there now may not be what the metadata saw.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return hash::sha256_fd(fd);
}

struct DigestAhead::Shared {
    struct Item {
        std::string rel;
        bool started = false;
        std::optional<Digest> digest;
    };

    int dir = -1;
    std::mutex mutex;
    std::condition_variable work;  // a file was queued, or the end came
    std::condition_variable done;  // a digest is in, or a worker went
    // Queued files not yet taken, oldest first; references stay valid while
    // others are added behind them.
    std::deque<Item> items;
    std::size_t unstarted = 0;  // the first item no reader has started, counted from the front
    unsigned workers_wanted = 0;
    unsigned workers_started = 0;
    unsigned workers_live = 0;
    bool closing = false;

    // A worker: takes the oldest file nobody reads yet, until the end.
    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return closing || unstarted < items.size(); });
            if (closing) break;
            Item& item = items[unstarted++];
            item.started = true;
            lock.unlock();
            Digest digest = sha256_beneath(dir, item.rel);
            lock.lock();
            item.digest = std::move(digest);
            done.notify_all();
        }
        --workers_live;
        done.notify_all();
    }
};

DigestAhead::DigestAhead(runtime::Pool& pool, int dir, unsigned readers)
    : pool_(pool), shared_(std::make_shared<Shared>()) {
    shared_->dir = dir;
    shared_->workers_wanted = readers > 1 ? readers - 1 : 0;
}

DigestAhead::~DigestAhead() {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->work.notify_all();
    shared_->done.wait(lock, [&] { return shared_->workers_live == 0; });
}

void DigestAhead::add(std::string rel) {
    bool start_worker = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->items.push_back(Shared::Item{std::move(rel), false, std::nullopt});
        // Workers start as files come, not before: a check that needs no
        // digest, or one or two, parks no thread for nothing.
        if (shared_->workers_started < shared_->workers_wanted) {
            ++shared_->workers_started;
            ++shared_->workers_live;
            start_worker = true;
        }
        shared_->work.notify_one();
    }
    if (!start_worker) return;
    try {
        pool_.post([shared = shared_] { shared->serve(); });
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread reads what the others cannot.
        std::lock_guard lock(shared_->mutex);
        --shared_->workers_live;
        shared_->workers_wanted = --shared_->workers_started;
        shared_->done.notify_all();
    }
}

DigestAhead::Digest DigestAhead::take() {
    std::unique_lock lock(shared_->mutex);
    Shared::Item& item = shared_->items.front();
    Digest digest;
    if (!item.started) {
        // Nobody has it yet: waiting would leave this thread idle for nothing.
        item.started = true;
        ++shared_->unstarted;
        lock.unlock();
        digest = sha256_beneath(shared_->dir, item.rel);
        lock.lock();
    } else {
        shared_->done.wait(lock, [&] { return item.digest.has_value(); });
        digest = std::move(*item.digest);
    }
    shared_->items.pop_front();
    --shared_->unstarted;
    return digest;
}

}  // namespace quorvin_lib::updater
