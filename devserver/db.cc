#include "devserver/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::devserver {

namespace {

// The message is that of the connection's latest failed call, so raise must come before any other
// call on db.
[[noreturn]] void raise(sqlite3* db, std::string_view what) {
  throw DbError(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

// When this throws the destructor doesn't run, but a failed prepare leaves st_ null, so nothing
// leaks.
Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st_, nullptr) != SQLITE_OK) {
    raise(db_, "prepare");
  }
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

void Stmt::bindOne(int i, const DbValue& v) {
  int rc = SQLITE_OK;
  if (auto* s = std::get_if<std::string_view>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be gone by the time the
    // statement is stepped.
    rc = sqlite3_bind_text(st_, i, s->data(), int(s->size()), SQLITE_TRANSIENT);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(st_, i, *n);
  } else {
    rc = sqlite3_bind_null(st_, i);
  }
  if (rc != SQLITE_OK) raise(db_, "bind");
}

bool Stmt::next() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(db_, "step");
}

bool Stmt::exec() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (rc == SQLITE_CONSTRAINT) {
    // The extended code tells a duplicate from other constraint failures: a broken foreign key or
    // NOT NULL still throws.
    int ext = sqlite3_extended_errcode(db_);
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) return false;
  }
  raise(db_, "step");
}

std::string Stmt::text(int col) const {
  auto* p = sqlite3_column_text(st_, col);
  // SQL NULL reads as an empty string; isNull tells the two apart.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, col)));
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Db::Db(const std::string& path) {
  // The database holds password and token hashes: owner only. SQLite gives
  // its -wal and -shm files the database file's mode when it makes them;
  // ones left by an older run are tightened too.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    // Only the main file is created here, before SQLite could make it with a wider mode. A -wal or
    // -shm file that can't be opened is skipped.
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | (*suffix ? 0 : O_CREAT), 0600);
    if (fd < 0) {
      if (!*suffix) throw DbError("open " + path + ": " + std::strerror(errno));
      continue;
    }
    // The mode given to open applies only to a new file, so an existing one is tightened here.
    int rc = ::fchmod(fd, 0600);
    ::close(fd);
    if (rc != 0) throw DbError("chmod " + p + ": " + std::strerror(errno));
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after the message is copied.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw DbError("open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  // SQLite keeps the foreign_keys setting per connection, so it has to be set at each open.
  execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

Db::~Db() { sqlite3_close(db_); }

void Db::execScript(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied so that SQLite's buffer can be freed before the throw.
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

}  // namespace kiv::devserver
