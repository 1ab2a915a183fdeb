#include "http/http.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorvin_lib::http {

namespace {

// The roots parsed once per client. Handing every request's TLS context this
// one store, instead of the PEM bundle to parse again, matters: a full bundle
// takes milliseconds to parse, and eight parallel downloads parsing it at
// once spend most of their time on OpenSSL's internal locks.
std::shared_ptr<X509_STORE> parse_roots(RootSet roots) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
    BIO* bio = BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) X509_STORE_add_cert(store.get(), info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    return store;
}

// Replaces whatever libcurl put in the context's store (nothing, since no CA
// file or folder is set) with ours: only these roots are trusted.
CURLcode use_roots(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

void global_init_once();

// The easy handles of one client, kept between requests so that each keeps
// its connections open: the next request to the same server on that handle
// goes out on a live connection, without a new TCP or TLS handshake. A
// request takes a handle of its own for its whole length, so handles (and
// the connections in them) are never used by two threads at once; libcurl's
// shared connection cache is not safe between concurrent threads in the
// versions we build against. What is shared, under real locks, is the TLS
// session cache (a new connection resumes a session another handle set up)
// and the name cache.
class HandlePool {
public:
    HandlePool() {
        global_init_once();
        share_ = curl_share_init();
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~HandlePool() {
        for (CURL* easy : idle_) curl_easy_cleanup(easy);
        if (share_) curl_share_cleanup(share_);
    }
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // An idle handle with every option back at libcurl's default (its
    // connections kept), or a new one; nullptr when libcurl cannot make one.
    CURL* take() {
        CURL* easy = nullptr;
        {
            std::lock_guard guard(idle_mutex_);
            if (!idle_.empty()) {
                easy = idle_.back();
                idle_.pop_back();
            }
        }
        if (easy) curl_easy_reset(easy);  // keeps its live connections
        else easy = curl_easy_init();
        if (easy && share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        return easy;
    }

    // Back into the pool, unless it already holds as many as a busy client
    // ever needs at once.
    void give_back(CURL* easy) {
        {
            std::lock_guard guard(idle_mutex_);
            if (idle_.size() < MAX_IDLE) {
                idle_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

private:
    static constexpr std::size_t MAX_IDLE = 16;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HandlePool*>(self)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<HandlePool*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex idle_mutex_;
    std::vector<CURL*> idle_;
};

// One handle taken from the pool for the length of a request.
class PooledHandle {
public:
    explicit PooledHandle(HandlePool& pool) : pool_(pool), easy_(pool.take()) {}
    ~PooledHandle() {
        if (easy_) pool_.give_back(easy_);
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return easy_; }
    // The handle and its connections are closed instead of going back.
    void discard() {
        if (easy_) curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }

private:
    HandlePool& pool_;
    CURL* easy_;
};

}  // namespace

struct Client::Settings {
    Profile profile;
    RootSet roots;
    std::shared_ptr<X509_STORE> store = parse_roots(roots);
    // Copies of a client share its handles; another client has its own.
    std::unique_ptr<HandlePool> handles = std::make_unique<HandlePool>();
};

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, shared with libcurl's callbacks.
struct Transfer {
    const StreamCallbacks* callbacks = nullptr;
    std::optional<StreamLimits> limits;
    CURL* easy = nullptr;
    Clock::time_point start;
    Clock::time_point last_data;  // end of the head, then every chunk
    bool connected = false;       // TCP and TLS are up (set before the request is sent)
    bool head_seen = false;       // the final response head has ended
    bool body_started = false;    // the final status has been checked
    bool location = false;        // the head being read has a Location header
    long status = 0;
    std::string reason;
    // Why we stopped the transfer ourselves, if we did.
    std::optional<Failure> stopped;
};

long response_code(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// The status check runs once, as soon as the final head has ended: before any
// byte of the body, so that a refused status wins over a body that breaks off
// and the caller hears of the head while the body may still be on its way.
bool accept_head(Transfer& t) {
    t.body_started = true;
    t.status = response_code(t.easy);
    if (t.status >= 400 && t.status <= 599) {
        t.stopped = Failure::status;
        return false;
    }
    Head head{t.status, std::nullopt};
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    if (t.callbacks->on_head && !t.callbacks->on_head(head)) {
        t.stopped = Failure::aborted;
        return false;
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found\r\n": keep the reason phrase for the error text.
        t.reason.clear();
        t.location = false;
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) {
            auto r = line.substr(sp2 + 1);
            while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
            t.reason = r;
        }
    } else if (line == "\r\n" || line == "\n") {
        long code = response_code(t.easy);
        // Interim heads (1xx) and redirects that libcurl is about to follow are
        // not the answer; a proxy's CONNECT head has no response code yet.
        bool followed = code >= 300 && code <= 399 && t.location;
        // The next hop sets up a connection of its own, which may fail or
        // time out like the first one: it reads as a connection failure.
        if (followed) t.connected = false;
        if (code >= 200 && !followed) {
            t.head_seen = true;
            t.last_data = Clock::now();
            if (!t.body_started && !accept_head(t)) return 0;
        }
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        t.location = true;
    }
    return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t.body_started && !accept_head(t)) return 0;
    t.last_data = Clock::now();
    if (n == 0) return 0;
    if (t.callbacks->on_chunk && !t.callbacks->on_chunk(std::string_view(data, n))) {
        t.stopped = Failure::aborted;
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.limits) return 0;
    auto now = Clock::now();
    if (!t.head_seen) {
        if (now - t.start >= t.limits->head) {
            t.stopped = Failure::head_timeout;
            return 1;
        }
    } else if (now - t.last_data >= t.limits->chunk) {
        t.stopped = Failure::stalled;
        return 1;
    }
    return 0;
}

// Called once the connection (TLS included) is up, before the request goes out.
int on_prereq(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

bool is_connect_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return true;
        default:
            return false;
    }
}

// Failures that have nothing to do with the network.
bool is_local_code(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_NOT_BUILT_IN:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_FAILED_INIT:
        case CURLE_TOO_MANY_REDIRECTS:
            return true;
        default:
            return false;
    }
}

Error classify(CURLcode rc, const Transfer& t, const char* detail, const std::string& url) {
    std::string what = detail && *detail ? detail : curl_easy_strerror(rc);
    auto text = [&](std::string_view s) { return "request to " + url + " failed: " + std::string(s); };
    if (t.stopped) {
        switch (*t.stopped) {
            case Failure::status: {
                std::string s = "HTTP status " + std::to_string(t.status);
                if (!t.reason.empty()) s += " " + t.reason;
                return {Failure::status, s + " for " + url};
            }
            case Failure::head_timeout: return {Failure::head_timeout, text("no response head in time")};
            case Failure::stalled: return {Failure::stalled, text("the body stopped arriving")};
            default: return {Failure::aborted, text("stopped by the receiver")};
        }
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return {t.connected ? Failure::timeout : Failure::connect, text(what)};
    if (is_connect_code(rc)) return {Failure::connect, text(what)};
    if (is_local_code(rc)) return {Failure::other, text(what)};
    if (!t.connected) return {Failure::connect, text(what)};
    if (t.head_seen) return {Failure::body, text(what)};
    return {Failure::other, text(what)};
}

bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The PEM bundle chosen at build time (generated source).
std::span<const unsigned char> embedded_root_pem();

RootSet compiled_roots() { return RootSet{embedded_root_pem()}; }

Client::Client(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

std::expected<Client, std::string> Client::build(Profile profile, RootSet roots) {
    if (has_line_break(profile.user_agent)) return std::unexpected(std::string("user agent holds a line break"));
    // libcurl reads a time-out of 0 as "no limit"; a profile that asks for one
    // must not silently lose it.
    auto unusable = [](const std::optional<std::chrono::milliseconds>& d) { return d && d->count() <= 0; };
    if (unusable(profile.connect_timeout) || unusable(profile.total_timeout)) {
        return std::unexpected(std::string("time-out of zero or less"));
    }
    if (roots.pem.empty()) return std::unexpected(std::string("no root certificates"));
    return Client(std::make_shared<const Settings>(Settings{std::move(profile), roots}));
}

Client Client::defaults(RootSet roots) {
    return Client(std::make_shared<const Settings>(Settings{Profile{}, roots}));
}

const Profile& Client::profile() const { return settings_->profile; }

std::expected<void, Error> Client::stream(const std::string& url, const StreamCallbacks& callbacks,
                                          std::optional<StreamLimits> limits) const {
    global_init_once();
    PooledHandle handle(*settings_->handles);
    CURL* easy = handle.get();
    if (!easy) return std::unexpected(Error{Failure::other, "request to " + url + " failed: cannot start libcurl"});

    Transfer t;
    t.callbacks = &callbacks;
    t.limits = limits;
    t.easy = easy;
    char detail[CURL_ERROR_SIZE] = {};

    const Profile& p = settings_->profile;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // A redirect never leaves HTTPS once a request began on it: the manifest
    // decides what gets installed, and plain HTTP would hand that to anyone
    // on the path.
    bool began_secure = url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, began_secure ? "https" : "http,https");
    // Only the given roots are trusted: no system bundle, no system folder.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_roots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, settings_->store.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (p.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(p.connect_timeout->count()));
    if (p.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(p.total_timeout->count()));
    if (!p.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, p.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    if (limits) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }

    t.start = Clock::now();
    CURLcode rc = curl_easy_perform(easy);
    if (rc == CURLE_OK && !t.body_started && !accept_head(t)) rc = CURLE_WRITE_ERROR;
    if (rc == CURLE_OK && callbacks.on_end && !callbacks.on_end()) {
        t.stopped = Failure::aborted;
        rc = CURLE_WRITE_ERROR;
    }
    if (rc != CURLE_OK) {
        handle.discard();
        return std::unexpected(classify(rc, t, detail, url));
    }
    return {};
}

std::expected<std::string, Error> Client::get_text(const std::string& url, std::size_t max_body) const {
    std::string body;
    bool too_long = false;
    StreamCallbacks cb{nullptr, [&](std::string_view chunk) {
                           if (chunk.size() > max_body - body.size()) {
                               too_long = true;
                               return false;
                           }
                           body.append(chunk);
                           return true;
                       }};
    auto done = stream(url, cb);
    if (too_long) {
        return std::unexpected(
            Error{Failure::body, "request to " + url + " failed: the body is longer than " + std::to_string(max_body) + " bytes"});
    }
    if (!done) return std::unexpected(std::move(done.error()));
    return body;
}

}  // namespace quorvin_lib::http
