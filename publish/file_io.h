// File access for the delta commands: whole files mapped read-only, output
// files written sequentially by a background writer, and outputs that only
// replace their destination after they have been verified.
//
// Errors read "op path: text" with the OS's message in lower case, like
// "open game.bin: no such file or directory".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/vuduz/io.h"

namespace kiv::fileio {

// A whole file held read-only: mapped when the OS can map it, else read
// into memory (pipes, devices). An empty file gives an empty span.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();
  std::span<const uint8_t> bytes() const {
    return addr_ ? std::span<const uint8_t>(static_cast<const uint8_t*>(addr_), len_) : std::span<const uint8_t>(copy_);
  }
  // Releases the bytes now (the destructor does it otherwise).
  void close();

 private:
  friend Result<MappedFile> mapFile(const std::string& path);
  void* addr_ = nullptr;  // a mapping, owned by the backend
  size_t len_ = 0;
  intptr_t mapping_ = 0;  // the backend's mapping handle, where it has one
  std::vector<uint8_t> copy_;
};

// The whole file at path. Errors: "open PATH: ...", "read PATH: ..." (a
// folder: "read PATH: is a directory").
Result<MappedFile> mapFile(const std::string& path);

// Writes data to path, created or truncated with permission bits perm.
Error writeFile(const std::string& path, std::span<const uint8_t> data, uint32_t perm);

// A file written front to back. Writes are collected in large buffers that
// a background thread hands to the OS, so the caller's hashing and the
// OS's copying overlap. A write error shows on a later write or on close.
class OutputFile final : public vuduz::Writer {
 public:
  // Creates or truncates path (opened for reading and writing).
  static Result<std::unique_ptr<OutputFile>> create(const std::string& path, uint32_t perm);
  // Creates a new temporary file ".kiv-*.tmp" in the folder of finalPath;
  // commit() renames it to finalPath, and it is removed if never committed.
  static Result<std::unique_ptr<OutputFile>> createTemp(const std::string& finalPath, uint32_t perm);
  ~OutputFile() override;

  Error write(vuduz::Bytes data) override;
  // Makes every later write fail; for work that turned out to be wasted.
  void cancel();
  // Writes out everything buffered and closes the file; the first error.
  Error close();
  // The file's size as the file system reports it (after close()).
  int64_t size() const { return size_; }
  // For a temporary file: close() and rename it onto its final path.
  Error commit();
  const std::string& path() const { return path_; }

 private:
  struct Pipe;
  OutputFile(intptr_t handle, std::string path, std::string finalPath);
  intptr_t handle_;
  std::string path_, finalPath_;
  std::unique_ptr<Pipe> pipe_;
  int64_t size_ = 0;
  bool closed_ = false, committed_ = false;
};

// How many threads the data-parallel kernels should use: the processors
// this process may run on (its affinity mask), at least 1.
int usableThreads();

// ---- the OS backend (file_io_posix.cc; a Windows file_io_win32.cc slots in here) ----
namespace backend {
Result<intptr_t> createFile(const std::string& path, uint32_t perm, bool exclusive);
Error writeAll(intptr_t h, const std::string& path, std::span<const uint8_t> data);
// Closes h and returns the size the file system reports for it.
Result<int64_t> closeFile(intptr_t h, const std::string& path);
Error renameFile(const std::string& from, const std::string& to);
void removeFile(const std::string& path);
}  // namespace backend

}  // namespace kiv::fileio
