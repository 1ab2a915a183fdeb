#pragma once
// HTTP and HTTPS servers on 127.0.0.1, port 0, run on their own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "test_support/patience.hpp"  // how long a time-out these servers provoke may take
#include "test_support/test_ca.hpp"

namespace test_support {

class LoopbackServer {
public:
    // Plain HTTP.
    LoopbackServer();
    // HTTPS with a certificate for 127.0.0.1 signed by `ca`.
    explicit LoopbackServer(const TestCa& ca);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Register handlers here before start().
    httplib::Server& routes() { return *server_; }

    // Binds a free port and serves until destruction.
    void start();
    void stop();

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or http), with `path` appended.
    std::string url(const std::string& path = "") const;

    // Sleeps in a handler; returns early (false) once the server is stopping,
    // so a stalled answer never holds a test up.
    bool pause(std::chrono::milliseconds d);

    // Requests being answered right now, and the most seen at once.
    std::atomic<int> active{0};
    std::atomic<int> most_active{0};
    std::atomic<int> requests{0};

private:
    std::unique_ptr<Issued> issued_;
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

// Accepts TCP connections on 127.0.0.1 and never says a word: a TLS
// handshake with it never completes.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }
    std::string url(const std::string& path = "") const;

private:
    int listen_fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace test_support
