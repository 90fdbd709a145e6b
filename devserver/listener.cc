/*
 * Accepts TCP connections on one listening socket and runs each on a thread of its own, within
 * limits on time, size and number. bind() opens the socket; serve() accepts until stop() is called
 * and then waits for the connection threads, so the routes and the listener must outlive serve().
 * A thread reads a request head into its Connection, then either refuses it or hands the same
 * Connection to the routes, which read the buffered bytes from the start. The mutex in Impl guards
 * the state the threads share.
 */
#include "devserver/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"

namespace kiv::devserver {

namespace {

// Per thread, and so per connection: a handler sets it through closeAfterAnswer() and
// serveConnection() reads it on the same thread, without a lock.
thread_local bool closeRequested = false;

constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events or the time is up; false on time-out
// or error (a shut-down socket is ready, and its read or write then fails).
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a wait restarted after EINTR gets only the time that is left.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Leaves ip and port as they were when the address can't be turned into text.
void addressOf(const sockaddr_storage& sa, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// One accepted connection as the HTTP library's stream. Bytes that the
// listener read ahead (the request head, perhaps more) are served first.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, len, remoteIP_, remotePort_);
    // getpeername() has overwritten len with the size of the peer's address, so it is set back to
    // the full buffer.
    len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, len, localIP_, localPort_);
  }

  bool is_readable() const override {
    // Buffered bytes count as readable without a poll: the socket itself may stay silent once the
    // whole request has been read ahead.
    return off_ < buf_.size() || waitFor(fd_, POLLIN, limits_.read);
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, limits_.write); }

  ssize_t read(char* ptr, size_t size) override {
    // A read is served from the buffer or from the socket, never both: with 300 bytes buffered, a
    // read of 4096 returns 300 and the next one goes to the socket.
    if (off_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return ssize_t(n);
    }
    if (!waitFor(fd_, POLLIN, limits_.read)) return -1;
    return recvSome(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      // May send less than size; the count is returned. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  enum class Head { ready, ended, tooLarge, tooSlow };

  // Reads until the buffer holds a whole request head. ended: the client
  // closed or stayed silent for the idle time before a first byte.
  Head readHead() {
    Clock::time_point deadline{};
    // Bytes left over from the previous request already belong to the next head, so its time
    // starts now and the idle time doesn't apply.
    bool started = off_ < buf_.size();
    if (started) deadline = Clock::now() + limits_.head;
    for (;;) {
      if (headEnd() != std::string::npos) return Head::ready;
      // Tested after the search for the end and before each further read, so an endless line grows
      // the buffer at most one chunk past maxHead.
      if (buf_.size() - off_ > limits_.maxHead) return Head::tooLarge;
      auto wait = started ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                          : limits_.idle;
      if (wait.count() <= 0 || !waitFor(fd_, POLLIN, wait)) return started ? Head::tooSlow : Head::ended;
      char chunk[4096];
      ssize_t n = recvSome(chunk, sizeof chunk);
      // A client that closes midway through a head counts as tooSlow too; ended is kept for
      // connections with nothing to answer.
      if (n <= 0) return started ? Head::tooSlow : Head::ended;
      if (!started) {
        started = true;
        // Set at the first byte and not moved by later ones, so a client that drips single bytes
        // can't stretch its time.
        deadline = Clock::now() + limits_.head;
      }
      buf_.append(chunk, size_t(n));
    }
  }

  // The buffered head: the request line and header lines.
  std::string_view head() const {
    // Without an end yet, the view covers all that has arrived, which lets refuse() log an
    // unfinished request. It points into buf_ and is valid only until the next read.
    size_t end = headEnd();
    return std::string_view(buf_).substr(off_, end == std::string::npos ? buf_.size() - off_ : end - off_);
  }

 private:
  size_t headEnd() const {
    size_t crlf = buf_.find("\r\n\r\n", off_);
    size_t lf = buf_.find("\n\n", off_);
    // npos is the largest size_t, so min() gives the earlier of the two endings, or npos when
    // neither is there.
    return std::min(crlf, lf);
  }

  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
    }
  }

  int fd_;
  // Refers to the listener's own limits, which stay alive because serve() waits for the connection
  // threads.
  const ConnectionLimits& limits_;
  std::string buf_;
  size_t off_ = 0;
  std::string remoteIP_, localIP_;
  int remotePort_ = 0, localPort_ = 0;
};

// True when a header line of head names a Transfer-Encoding.
bool hasTransferEncoding(std::string_view head) {
  // at is the line break before the line under test, so the search begins after the request line.
  size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      // With the blanks before the colon cut off and case ignored, "transfer-encoding : Chunked"
      // matches as well.
      if (equalFoldASCII(name, "Transfer-Encoding")) return true;
    }
    at = next;
  }
  return false;
}

// Method and path (without the query) of the request line, for the log.
std::pair<std::string, std::string> requestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  size_t sp = line.find(' ');
  // Without a space in the first 17 characters there is no plausible method, and both parts stay
  // empty.
  if (sp == std::string_view::npos || sp > 16) return {"", ""};
  std::string_view target = line.substr(sp + 1);
  // "GET /v1/me?x=1 HTTP/1.1" gives "GET" and "/v1/me". The cap below keeps an endless request
  // line from filling the log.
  target = target.substr(0, target.find_first_of(" ?"));
  if (target.size() > 512) target = target.substr(0, 512);
  return {std::string(line.substr(0, sp)), std::string(target)};
}

const char* reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

}  // namespace

// Works only when called on the connection's thread while its request is being handled. It is for
// answers that leave body bytes unread, which the next readHead() would take for a request.
void closeAfterAnswer() { closeRequested = true; }

struct Listener::Impl {
  int fd = -1;
  int wake = -1;  // an eventfd that stop() signals
  int port = 0;
  ConnectionLimits limits;
  bool textRefusals = false;
  RefusalLog log;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open;  // the connections' sockets
  size_t active = 0;   // connection threads still running

  // Also cleans up when bind() fails halfway, since each descriptor is stored here as soon as it
  // is open.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void refuse(Connection& c, int status, const std::string& code, const std::string& message) {
    std::string body, type;
    if (textRefusals) {
      body = message + "\n";
      type = "text/plain; charset=utf-8";
    } else {
      body = encodeCompact(Json{{"error", {{"code", code}, {"message", message}}}});
      type = "application/json";
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)c.write(out.data(), out.size());
    auto [method, path] = requestLine(c.head());
    if (log) log(status, method, path);
  }

  void connection(Routes& routes, int sock) {
    serveConnection(routes, sock);
    lingeringClose(sock);
    {
      // The number leaves the set before the socket is closed. The other way round, accept could
      // hand out the same number again, and this erase would drop the new connection from the set.
      std::lock_guard lock(mu);
      open.erase(sock);
    }
    ::close(sock);
    std::lock_guard lock(mu);
    active--;
    // Notified with mu held: serve() can't leave its last wait until the lock is released, so cv
    // still exists here.
    cv.notify_all();
  }

  // Closing a socket with unread bytes makes the kernel reset the
  // connection, and a reset can destroy the answer before the client reads
  // it. So the sending side is closed first and what the client still
  // sends is read and dropped for a moment (bounded in time and bytes).
  void lingeringClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto deadline = Clock::now() + kLinger;
    size_t dropped = 0;
    char buf[16384];
    while (dropped < kMaxLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !waitFor(sock, POLLIN, left)) break;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      dropped += size_t(n);
    }
  }

  void serveConnection(Routes& routes, int sock) {
    Connection c(sock, limits);
    for (size_t n = 0; n < limits.maxRequestsPerConnection; n++) {
      auto head = c.readHead();
      if (head == Connection::Head::ended) break;
      if (head == Connection::Head::tooLarge) {
        refuse(c, 431, "bad_request", "the request head is over " + std::to_string(limits.maxHead) + " bytes");
        break;
      }
      if (head == Connection::Head::tooSlow) {
        refuse(c, 408, "bad_request", "the request head did not arrive in time");
        break;
      }
      // kiv always sends a length; storage needs one. Refused before a
      // byte of the body is read.
      if (hasTransferEncoding(c.head())) {
        refuse(c, 411, "length_required", "send the body with a Content-Length, not chunked");
        break;
      }
      closeRequested = false;
      bool closed = false;
      // The second argument is true only for the last request the loop allows: with a limit of 3,
      // when n is 2.
      bool ok = routes.handle(c, n + 1 == limits.maxRequestsPerConnection, closed);
      if (!ok || closed || closeRequested) break;
    }
  }
};

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& host, int port,
                                                 ConnectionLimits limits, bool textRefusals,
                                                 RefusalLog log) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->textRefusals = textRefusals;
  impl->log = std::move(log);
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string portText = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res) != 0 || !res) {
    return fail(errorf("listen on %s:%d: the address is unknown", host, port));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return fail(errorf("listen on %s:%d: %s", host, port, std::strerror(errno)));
  impl->fd = fd;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Once listen() succeeds the kernel queues clients, so they can connect before serve() runs.
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return fail(errorf("listen on %s:%d: the address is in use or unavailable", host, port));
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Reads back the real port, which the kernel picks when the caller passes 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ip;
  addressOf(sa, len, ip, impl->port);
  impl->wake = eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return fail(errorf("listen on %s:%d: eventfd: %s", host, port, std::strerror(errno)));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying impl_ needs the complete Impl.
Listener::~Listener() = default;

int Listener::port() const { return impl_->port; }

void Listener::serve(Routes& routes) {
  auto& s = *impl_;
  routes.setListening(s.fd);
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      // At the limit no more connections are accepted; new clients wait in the kernel's queue
      // until a thread ends.
      s.cv.wait(lock, [&] { return s.stopping || s.active < s.limits.maxConnections; });
      if (s.stopping) break;
    }
    pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    // The eventfd is never read, so it stays signalled once stop() has written to it.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int sock = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) continue;
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    {
      std::lock_guard lock(s.mu);
      // stop() may have run since the poll. It shut down only the sockets in open, so this one
      // would be missed and could hold up the wait below.
      if (s.stopping) {
        ::close(sock);
        break;
      }
      s.open.insert(sock);
      // Counted before the thread starts, so the final wait can't overlook it.
      s.active++;
    }
    std::thread([&s, &routes, sock] { s.connection(routes, sock); }).detach();
  }
  routes.setListening(-1);  // answers being streamed stop
  std::unique_lock lock(s.mu);
  // Stands in for joining the detached threads, which use the listener and the routes by
  // reference.
  s.cv.wait(lock, [&] { return s.active == 0; });
}

void Listener::stop() {
  auto& s = *impl_;
  // Under this lock no thread can take its socket out of open and close it, so each number below
  // still belongs to its connection.
  std::lock_guard lock(s.mu);
  s.stopping = true;
  uint64_t one = 1;
  (void)!::write(s.wake, &one, sizeof one);
  // A shut-down socket wakes its thread's wait, and its reads and writes
  // fail, whatever the client does.
  for (int sock : s.open) ::shutdown(sock, SHUT_RDWR);
  // Wakes serve() when it is waiting for a free connection slot rather than in poll.
  s.cv.notify_all();
}

}  // namespace kiv::devserver
