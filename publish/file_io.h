// Output files of the delta commands: written sequentially by a background
// writer, and outputs that only replace their destination after they have
// been verified. The inputs are read whole through platform/mapped_file.h.
//
// Errors are the platform's pathError records, reading "op path: text",
// like "open game.bin: permission denied".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "internal/vuduz/io.h"
#include "platform/fs.h"

namespace kiv::fileio {

// Writes data to path, created or truncated (a new file gets permission
// bits perm, an existing one keeps its own).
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
  // As writing into finalPath would: a link is followed (the file it points
  // to is replaced), and an existing file's permission bits are kept.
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
  OutputFile(platform::File file, std::string path, std::string finalPath);
  platform::File file_;
  std::string path_, finalPath_;
  std::unique_ptr<Pipe> pipe_;
  int64_t size_ = 0;
  bool closed_ = false, committed_ = false;
};

}  // namespace kiv::fileio
