#include "updater/digest_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "updater/beneath.hpp"

namespace quorvin_lib::updater {

DigestAhead::Digest sha256_beneath(int dir, std::string_view rel, std::uint64_t max, const OpenFile& open) {
    if (dir < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = open ? open(dir, rel) : open_beneath(dir, rel);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
    // What stands there now may not be what the metadata saw: the caller
    // compares the open file's own metadata with it.
    return sha256_steady(fd, max);
}

namespace {

// A read that failed only because this process had no descriptor (or the
// system no memory) left for one more open file: the same file read alone
// can still succeed.
bool lacks_descriptors(const DigestAhead::Digest& digest) {
    if (digest) return false;
    const std::error_code& e = digest.error();
    return e == std::errc::too_many_files_open || e == std::errc::too_many_files_open_in_system ||
           e == std::errc::not_enough_memory;
}

}  // namespace

struct DigestAhead::Shared {
    struct Item {
        std::string rel;
        std::uint64_t max = 0;
        bool started = false;
        bool left = false;  // its worker had no descriptor for it: the calling thread reads it
        std::optional<Digest> digest;
    };

    int dir = -1;
    OpenFile open;
    std::mutex mutex;
    std::condition_variable work;  // a file was queued, or the end came
    std::condition_variable done;  // a digest is in, a file was left, or a worker went
    // Queued files not yet taken, oldest first; references stay valid while
    // others are added behind them.
    std::deque<Item> items;
    std::size_t unstarted = 0;  // the first item no reader has started, counted from the front
    unsigned workers_wanted = 0;
    unsigned workers_started = 0;
    unsigned workers_live = 0;
    unsigned reading = 0;  // workers holding a file open
    // A reader ran out of descriptors: from then on the workers take no file
    // and the calling thread reads alone, once none of them holds one.
    bool starved = false;
    bool closing = false;

    void starve() {
        starved = true;
        work.notify_all();
    }

    // A worker: takes the oldest file nobody reads yet, until the end.
    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return closing || starved || unstarted < items.size(); });
            if (closing || starved) break;
            Item& item = items[unstarted++];
            item.started = true;
            ++reading;
            lock.unlock();
            Digest digest = sha256_beneath(dir, item.rel, item.max, open);
            lock.lock();
            --reading;
            if (lacks_descriptors(digest)) {
                item.left = true;
                starve();
            } else {
                item.digest = std::move(digest);
            }
            done.notify_all();
        }
        --workers_live;
        done.notify_all();
    }

    // The calling thread's own read, `lock` held on entry and on return.
    // Should it find no descriptor while workers hold files, it waits until
    // they hold none and tries once more: what it then gets is what a single
    // reader would have got.
    Digest read_here(std::unique_lock<std::mutex>& lock, std::string_view rel, std::uint64_t max) {
        for (;;) {
            const bool alone = starved;
            if (alone) done.wait(lock, [&] { return reading == 0; });
            lock.unlock();
            Digest digest = sha256_beneath(dir, rel, max, open);
            lock.lock();
            if (alone || !lacks_descriptors(digest)) return digest;
            starve();
        }
    }
};

DigestAhead::DigestAhead(runtime::Pool& pool, int dir, unsigned readers, OpenFile open)
    : pool_(pool), shared_(std::make_shared<Shared>()) {
    shared_->dir = dir;
    shared_->open = std::move(open);
    shared_->workers_wanted = readers > 1 ? readers - 1 : 0;
}

DigestAhead::~DigestAhead() {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->work.notify_all();
    shared_->done.wait(lock, [&] { return shared_->workers_live == 0; });
}

void DigestAhead::add(std::string rel, std::uint64_t max) {
    bool start_worker = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->items.push_back(Shared::Item{std::move(rel), max, false, false, std::nullopt});
        // Workers start as files come, not before: a check that needs no
        // digest, or one or two, parks no thread for nothing.
        if (!shared_->starved && shared_->workers_started < shared_->workers_wanted) {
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
        digest = shared_->read_here(lock, item.rel, item.max);
    } else {
        shared_->done.wait(lock, [&] { return item.digest.has_value() || item.left; });
        digest = item.left ? shared_->read_here(lock, item.rel, item.max) : std::move(*item.digest);
    }
    shared_->items.pop_front();
    --shared_->unstarted;
    return digest;
}

DigestAhead::Digest DigestAhead::read(std::string_view rel, std::uint64_t max) {
    std::unique_lock lock(shared_->mutex);
    return shared_->read_here(lock, rel, max);
}

}  // namespace quorvin_lib::updater
