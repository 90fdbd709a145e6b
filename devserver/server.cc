/*
 * Builds the development server from its options and runs its two listeners until told to stop.
 * Opening goes in a fixed order: folder, lock, database, seed, listeners, then routes, and a
 * failing step returns an error before anything is served. Running gives each listener a thread
 * and blocks the caller on a condition variable. Stopping only sets a flag under the mutex, and
 * the thread inside run does the actual shutdown.
 */
#include "devserver/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "devserver/listener.h"
#include "devserver/monitor.h"
#include "devserver/router.h"
#include "devserver/seed.h"
#include "devserver/services.h"
#include "devserver/storage.h"
#include "devserver/store.h"
#include "platform/fs.h"

namespace kiv::devserver {

namespace {

// API bodies are small JSON documents; storage bodies are whole builds.
constexpr size_t kMaxAPIBody = 4 << 20;
// The cast comes before the shift because 65 << 30, about 70 billion, does not fit a 32-bit int.
constexpr size_t kMaxStorageBody = size_t(65) << 30;

// An IPv6 address needs brackets in a URL, as its colons would run into the port: ::1 becomes
// [::1]. parseListen strips them, so they are put back here.
std::string hostPart(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The data folder holds password and token hashes: only its owner may
// look inside.
Error prepareDataDir(const std::string& dir, const std::string& objects) {
  // The objects folder lies inside dir, so creating it creates both.
  std::error_code ec;
  std::filesystem::create_directories(objects, ec);
  if (ec) return errorf("create %s: %s", objects, ec.message());
  // Applied to folders that existed before as well, since create_directories leaves their mode
  // alone.
  for (const std::string& d : {dir, objects}) {
    if (::chmod(d.c_str(), 0700) != 0) return errorf("chmod %s: %s", d, std::strerror(errno));
  }
  return Error();
}

// One server per data folder: two would share one database and answer
// "database is locked" to each other's requests. The lock belongs to the
// open file, so a killed server leaves none behind.
Result<platform::File> lockDataDir(const std::string& dir) {
  // The file's existence means nothing, as openAlways also opens one left from an earlier run;
  // only the lock counts. It lasts as long as the returned File, which open keeps in Impl::lock.
  std::string path = dir + "/kiv-devserver.lock";
  KIV_ASSIGN(platform::File f, platform::openFile(path, {.access = platform::Access::readWrite,
                                                         .disposition = platform::Disposition::openAlways,
                                                         .perm = 0600}));
  KIV_ASSIGN(bool taken, f.tryLock());
  if (!taken) return fail(errorf("the data folder %s is in use by another kiv-devserver", dir));
  return f;
}

// Uploads that a killed server was receiving.
void removeLeftovers(const std::string& objects) {
  // Failures are ignored: a folder that cannot be listed gives an empty loop.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(objects, ec)) {
    if (e.path().filename().string().starts_with(".tmp-")) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

// Members are destroyed in reverse order, so keep this one: services and routers go before the
// store, signer and monitor they refer to, and the folder lock is released after the store is
// gone.
struct DevServer::Impl {
  Options opts;
  platform::File lock;
  std::unique_ptr<Store> store;
  std::unique_ptr<Signer> signer;
  Monitor monitor;
  Routes api, storage;
  std::unique_ptr<Listener> apiListener, storageListener;
  std::unique_ptr<Router> apiRouter, storageRouter;
  std::unique_ptr<Services> services;
  std::string seedSummary;

  // Guards stopRequested; cv is notified when it changes.
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;

  explicit Impl(const Options& o) : opts(o), monitor(o.log) {}
};

// Splits at the last colon, so "[::1]:8080" gives ::1 and 8080, and ":0" gives loopback with port
// 0. Length and digits are tested before std::stoi runs, which therefore cannot throw; "99999"
// passes those tests and fails the range check.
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

// stop only signals and does not wait, so a run() on another thread must have returned before the
// object is destroyed.
DevServer::~DevServer() { stop(); }

Result<std::unique_ptr<DevServer>> DevServer::open(const Options& opts) {
  if (opts.dataDir.empty()) return fail(newError("a data folder is required (--data DIR)"));
  auto impl = std::make_unique<Impl>(opts);
  std::string objects = opts.dataDir + "/objects";
  KIV_TRY(prepareDataDir(opts.dataDir, objects));
  KIV_ASSIGN(impl->lock, lockDataDir(opts.dataDir));
  // Must follow the lock: without it, this could delete files that another running server is still
  // receiving.
  removeLeftovers(objects);
  // The store reports database trouble by throwing DbError; it is turned into a Result here. The
  // seed is applied before the listeners are bound, so no request meets a half-seeded database.
  try {
    impl->store = std::make_unique<Store>(opts.dataDir);
    impl->signer = std::make_unique<Signer>(impl->store->storageSecret());
    if (!opts.seedFile.empty()) {
      auto text = platform::readFile(opts.seedFile);
      if (!text) return fail(errorf("read seed: %w", text.error()));
      auto seed = parseJson(*text);
      if (!seed) return fail(errorf("seed %s: %w", opts.seedFile, seed.error()));
      auto done = applySeed(*impl->store, *seed);
      if (!done) return fail(errorf("seed %s: %s", opts.seedFile, done.error().message));
    }
    impl->seedSummary = impl->store->summary();
  } catch (const DbError& e) {
    return fail(errorf("database in %s: %s", opts.dataDir, e.what()));
  }

  impl->api.set_payload_max_length(kMaxAPIBody);
  impl->storage.set_payload_max_length(kMaxStorageBody);
  // The callback gets no duration, so logLine is given 0. Its monitor reference stays valid when
  // impl is moved into the DevServer, because only the pointer moves.
  auto refusalLog = [&monitor = impl->monitor](const char* listener) {
    return [&monitor, listener](int status, const std::string& method, const std::string& path) {
      monitor.logLine(listener, method, path, status, 0);
    };
  };
  KIV_ASSIGN(impl->apiListener, Listener::bind(opts.apiHost, opts.apiPort, opts.limits, false,
                                               refusalLog("api")));
  KIV_ASSIGN(impl->storageListener, Listener::bind(opts.storageHost, opts.storagePort, opts.limits,
                                                   true, refusalLog("storage")));

  // Built after both binds, since a configured port of 0 is replaced by the real one only then.
  impl->services = std::make_unique<Services>(Services{*impl->store, impl->monitor, *impl->signer,
                                                       opts.apiHost, impl->apiListener->port(),
                                                       opts.storageHost,
                                                       impl->storageListener->port(), objects});
  impl->apiRouter = std::make_unique<Router>(impl->api, "api", impl->monitor, true);
  impl->storageRouter = std::make_unique<Router>(impl->storage, "storage", impl->monitor, false);
  auto& s = *impl->services;
  addAuthRoutes(*impl->apiRouter, s);
  addPublishRoutes(*impl->apiRouter, s);
  addSaveRoutes(*impl->apiRouter, s);
  addDevicePage(*impl->apiRouter, s);
  if (opts.control) addControlRoutes(*impl->apiRouter, s);
  addStorageRoutes(*impl->storageRouter, *impl->store, *impl->signer, objects);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DevServer>(new DevServer(std::move(impl)));
}

// Uses the configured host even if it is a wildcard, as there is no request to take a better name
// from.
std::string DevServer::apiURL() const {
  return "http://" + hostPart(impl_->opts.apiHost) + ":" + std::to_string(impl_->apiListener->port());
}

std::string DevServer::storageURL() const {
  return "http://" + hostPart(impl_->opts.storageHost) + ":" +
         std::to_string(impl_->storageListener->port());
}

const std::string& DevServer::seedSummary() const { return impl_->seedSummary; }

void DevServer::run() {
  std::thread api([this] { impl_->apiListener->serve(impl_->api); });
  std::thread storage([this] { impl_->storageListener->serve(impl_->storage); });
  {
    std::unique_lock lock(impl_->mu);
    // The predicate covers spurious wake-ups and a stop() that came before run(), which then shuts
    // down at once.
    impl_->cv.wait(lock, [this] { return impl_->stopRequested; });
  }
  // Handlers waiting out a fault's delay give up, open connections are
  // shut down, and both listeners return once their connections ended.
  impl_->monitor.wake();
  impl_->apiListener->stop();
  impl_->storageListener->stop();
  // Both listeners are told to stop before either join, which would otherwise wait forever.
  // Destroying a thread that was not joined would end the process.
  api.join();
  storage.join();
}

// May be called repeatedly; the flag is not reset, so a stopped server cannot run again. It takes
// a mutex, so call it from a normal thread, not inside a signal handler.
void DevServer::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopRequested = true;
  impl_->cv.notify_all();
}

}  // namespace kiv::devserver
