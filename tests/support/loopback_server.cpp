#include "test_support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

// Returning Unhandled lets routing go on to the registered handlers; the post-routing hook undoes
// the rise in active.
void count_requests(LoopbackServer& s, httplib::Server& server) {
    server.set_pre_routing_handler([&s](const httplib::Request&, httplib::Response&) {
        s.requests++;
        int now = ++s.active;
        int seen = s.most_active.load();
        // On failure compare_exchange_weak reloads seen. With most_active 2 and now 3 the loop
        // stores 3; if another thread stored 4 first, seen becomes 4 and the loop ends.
        while (now > seen && !s.most_active.compare_exchange_weak(seen, now)) {
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([&s](const httplib::Request&, httplib::Response&) { s.active--; });
}

void tune(httplib::Server& server) {
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(1);
    // Enough threads that the server never limits how many requests run at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(48); };
}

// Reads back the port the kernel chose for a bind to port 0.
int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int listen_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    return fd;
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    tune(*server_);
    count_requests(*this, *server_);
}

LoopbackServer::LoopbackServer(const TestCa& ca)
    : issued_(std::make_unique<Issued>(ca.issue_server())),
      server_(std::make_unique<httplib::SSLServer>(issued_->cert.get(), issued_->key.get())),
      tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("TLS server not valid");
    tune(*server_);
    count_requests(*this, *server_);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    int listening = -1;
    // Captures the socket httplib creates while binding, so its backlog can be widened below.
    server_->set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind loopback port");
    // The library listens with a backlog of 5: a burst of connections (eight
    // parallel downloads) would overflow it and the kernel would make the
    // late ones retry a second later. Listening again only widens the queue.
    if (::listen(listening, 128) != 0) throw std::runtime_error("cannot widen the listen backlog");
    // The wait after this keeps a test's first request from racing the thread's start of serving.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    {
        // Setting the flag under the mutex means a pause() between checking it and waiting cannot
        // miss the notify.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Only a started, not yet joined server has a thread, so stop() before start() or a second
    // stop() from the destructor only sets the flag.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

bool LoopbackServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for returns true once stopping_ is set, so pause() gives false early and true after the
    // full wait.
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

SilentServer::SilentServer() : listen_fd_(listen_loopback()), port_(bound_port(listen_fd_)) {}

SilentServer::~SilentServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string SilentServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Nothing listens on the returned port once it is closed, unless another socket takes it
// meanwhile.
int closed_port() {
    int fd = listen_loopback();
    int port = bound_port(fd);
    ::close(fd);
    return port;
}

}  // namespace test_support
