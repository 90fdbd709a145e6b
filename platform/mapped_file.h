// A whole file held read-only in memory: mapped when the OS can map it,
// else read to its end into a buffer (pipes, devices, files the OS won't
// map). The mapping asks for read-ahead, since its users read the bytes
// front to back. Paths are UTF-8 in the host's form, as in platform/fs.h
// (the Windows backend uses the extended-length form, so long paths work).
//
// A mapped file that another process cuts short while its bytes are read
// ends the process with one line, "error: read PATH: file changed while it
// was read", exit status 1, after removing the temporary files being
// written (POSIX; Windows refuses to truncate a mapped file).
//
// Opening and reading fail separately, so that a caller can tell "could
// not open" from "could not read": open() fails with a pathError "open",
// map() with a pathError "read" (a folder: "read PATH: is a directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kiv::platform {

class MappedFile {
 public:
  // Opens path for reading; nothing is read yet. A folder opens, and its
  // map() fails. Errors: pathError "open".
  [[nodiscard]] static Result<MappedFile> open(std::string_view path);

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        path_(std::move(o.path_)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::exchange(o.state_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { close(); }

  // Makes the whole file available through bytes(), without copying it
  // when it can be mapped. The handle is closed afterwards, success or not.
  // REQUIRES: opened by open() and not mapped yet. Errors: pathError "read".
  [[nodiscard]] Error map();

  // The file's bytes once mapped (empty for an empty file, or before map()).
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The path the file was opened with (used in messages).
  const std::string& path() const { return path_; }

  // Releases the handle and the bytes now (the destructor does it
  // otherwise); closing again does nothing.
  void close();

 private:
  struct State;  // the backend's handle, mapping or buffer
  State* state_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
};

// open() and map() in one: the whole file at path.
[[nodiscard]] inline Result<MappedFile> mapFile(std::string_view path) {
  KIV_ASSIGN(MappedFile m, MappedFile::open(path));
  KIV_TRY(m.map());
  return m;
}

}  // namespace kiv::platform
