#include "devserver/server.h"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "devserver/monitor.h"
#include "devserver/router.h"
#include "devserver/seed.h"
#include "devserver/services.h"
#include "devserver/storage.h"
#include "devserver/store.h"

namespace kiv::devserver {

namespace {

// API bodies are small JSON documents; storage bodies are whole builds.
constexpr size_t kMaxAPIBody = 4 << 20;
constexpr size_t kMaxStorageBody = size_t(65) << 30;
constexpr int kWorkerThreads = 64;

// Binds srv to host:port (0: a free one) with a deep accept queue; returns
// the bound port.
Result<int> bindListener(httplib::Server& srv, const std::string& host, int port) {
  int listenFD = -1;
  srv.set_socket_options([&listenFD](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFD = sock;
  });
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (bound <= 0) return fail(errorf("listen on %s:%d: the address is in use or unavailable", host, port));
  // httplib listens with a backlog of 5; a second listen() on the bound
  // socket raises it so that bursts of test clients aren't refused.
  if (listenFD >= 0) ::listen(listenFD, SOMAXCONN);
  return bound;
}

void configure(httplib::Server& srv, size_t maxBody) {
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  srv.set_tcp_nodelay(true);
  srv.set_payload_max_length(maxBody);
  srv.set_keep_alive_max_count(1000);
}

std::string hostPart(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

struct DevServer::Impl {
  Options opts;
  std::unique_ptr<Store> store;
  std::unique_ptr<Signer> signer;
  Monitor monitor;
  httplib::Server api, storage;
  std::unique_ptr<Router> apiRouter, storageRouter;
  std::unique_ptr<Services> services;
  int apiPort = 0, storagePort = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;

  explicit Impl(const Options& o) : opts(o), monitor(o.log) {}
};

Result<std::pair<std::string, int>> parseListen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail(errorf("bad listen address %q: want host:port", text));
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return fail(errorf("bad listen address %q: the port must be 0 to 65535", text));
  }
  return std::pair{host, std::stoi(port)};
}

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevServer::~DevServer() { stop(); }

Result<std::unique_ptr<DevServer>> DevServer::open(const Options& opts) {
  if (opts.dataDir.empty()) return fail(newError("a data folder is required (--data DIR)"));
  auto impl = std::make_unique<Impl>(opts);
  std::string objects = opts.dataDir + "/objects";
  std::error_code ec;
  std::filesystem::create_directories(objects, ec);
  if (ec) return fail(errorf("create %s: %s", objects, ec.message()));
  try {
    impl->store = std::make_unique<Store>(opts.dataDir);
    impl->signer = std::make_unique<Signer>(impl->store->storageSecret());
    if (!opts.seedFile.empty()) {
      std::ifstream in(opts.seedFile, std::ios::binary);
      if (!in) return fail(errorf("read seed %s: cannot open it", opts.seedFile));
      std::stringstream text;
      text << in.rdbuf();
      auto seed = parseJson(text.str());
      if (!seed) return fail(errorf("seed %s: %w", opts.seedFile, seed.error()));
      auto done = applySeed(*impl->store, *seed);
      if (!done) return fail(errorf("seed %s: %s", opts.seedFile, done.error().message));
    }
  } catch (const DbError& e) {
    return fail(errorf("database in %s: %s", opts.dataDir, e.what()));
  }

  configure(impl->api, kMaxAPIBody);
  configure(impl->storage, kMaxStorageBody);
  KIV_ASSIGN(impl->apiPort, bindListener(impl->api, opts.apiHost, opts.apiPort));
  KIV_ASSIGN(impl->storagePort, bindListener(impl->storage, opts.storageHost, opts.storagePort));

  impl->services = std::make_unique<Services>(Services{*impl->store, impl->monitor, *impl->signer,
                                                       opts.apiHost, impl->apiPort,
                                                       opts.storageHost, impl->storagePort,
                                                       objects});
  impl->apiRouter = std::make_unique<Router>(impl->api, "api", impl->monitor, true);
  impl->storageRouter = std::make_unique<Router>(impl->storage, "storage", impl->monitor, false);
  auto& s = *impl->services;
  addAuthRoutes(*impl->apiRouter, s);
  addPublishRoutes(*impl->apiRouter, s);
  addSaveRoutes(*impl->apiRouter, s);
  addDevicePage(*impl->apiRouter, s);
  if (opts.control) addControlRoutes(*impl->apiRouter, s);
  addStorageRoutes(*impl->storageRouter, *impl->store, *impl->signer, objects);
  return std::unique_ptr<DevServer>(new DevServer(std::move(impl)));
}

std::string DevServer::apiURL() const {
  return "http://" + hostPart(impl_->opts.apiHost) + ":" + std::to_string(impl_->apiPort);
}

std::string DevServer::storageURL() const {
  return "http://" + hostPart(impl_->opts.storageHost) + ":" + std::to_string(impl_->storagePort);
}

void DevServer::run() {
  std::atomic<int> running = 2;
  auto serve = [&running](httplib::Server& srv) {
    srv.listen_after_bind();
    running--;
  };
  std::thread api(serve, std::ref(impl_->api));
  std::thread storage(serve, std::ref(impl_->storage));
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->stopRequested; });
  }
  // A listener that hasn't entered its accept loop yet ignores stop(), so
  // keep asking until both have returned.
  while (running > 0) {
    impl_->api.stop();
    impl_->storage.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  api.join();
  storage.join();
}

void DevServer::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopRequested = true;
  impl_->cv.notify_all();
}

}  // namespace kiv::devserver
