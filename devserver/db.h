// A thin layer over one SQLite connection. Every statement is prepared and
// every outside value is bound as a parameter; SQL text is only ever built
// from constants.
//
// SQLite failures other than constraint violations are internal faults of
// the server (a full disk, a damaged file): they throw DbError, which the
// request boundary turns into a 500 answer. Everything a client can cause
// is a value.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::devserver {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bound parameter: text, integer or SQL NULL.
using DbValue = std::variant<std::nullptr_t, std::string_view, int64_t>;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the parameters ?1, ?2, ... in order.
  template <class... A>
  Stmt& bind(const A&... args) {
    int i = 1;
    (bindOne(i++, toValue(args)), ...);
    return *this;
  }

  // Steps once; true while a row is available.
  bool next();
  // Runs a statement without rows. False when a UNIQUE or PRIMARY KEY
  // constraint refused it.
  bool exec();

  std::string text(int col) const;
  int64_t int64(int col) const;
  bool isNull(int col) const;

 private:
  static DbValue toValue(const std::string& s) { return std::string_view(s); }
  static DbValue toValue(std::string_view s) { return s; }
  static DbValue toValue(const char* s) { return std::string_view(s); }
  static DbValue toValue(std::nullptr_t) { return nullptr; }
  static DbValue toValue(bool b) { return int64_t(b ? 1 : 0); }
  template <class T>
    requires std::is_integral_v<T>
  static DbValue toValue(T v) { return int64_t(v); }
  static DbValue toValue(const std::optional<std::string>& s) {
    return s ? DbValue(std::string_view(*s)) : DbValue(nullptr);
  }
  void bindOne(int i, const DbValue& v);

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  // Opens (creating when missing) the database file at path.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs constant SQL text (schema, pragmas, transactions).
  void execScript(const char* sql);
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) { db_.execScript("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      try {
        db_.execScript("ROLLBACK");
      } catch (const DbError&) {
      }
    }
  }
  void commit() {
    db_.execScript("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace kiv::devserver
