// Output files of the delta commands: written sequentially by a background
// writer into a temporary file, which replaces the destination only once
// it is complete (and, for apply, verified). The inputs are read whole
// through platform/mapped_file.h.
//
// Errors are the platform's pathError records, reading "op path: text",
// like "open game.bin: permission denied".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "internal/vuduz/io.h"
#include "localfs/durable.h"
#include "platform/fs.h"

namespace kiv::fileio {

// Writes data to path as a whole, through OutputFile::createTemp and
// commit(): an interrupted run or a full disk never leaves a damaged file
// under the name.
Error writeWhole(const std::string& path, std::span<const uint8_t> data, uint32_t perm);

// A file written front to back. Writes are collected in large buffers that
// a background thread hands to the OS, so the caller's hashing and the
// OS's copying overlap. A write error shows on a later write or on close.
class OutputFile final : public vuduz::Writer {
 public:
  // Creates a new temporary file ".kiv-*.tmp" (localfs/durable.h) in the
  // folder of finalPath; commit() renames it to finalPath, and it is
  // removed if never committed (or if the process is interrupted). As
  // writing into finalPath would: a link is followed (the file it points
  // to is replaced), and an existing file's permission bits are kept (perm
  // is for a new one).
  // A destination that exists and is not a regular file (a FIFO, a device
  // such as /dev/null) is never replaced: the temporary file goes to the
  // system's temporary folder, and commit() copies it into the
  // destination, opened for writing.
  static Result<std::unique_ptr<OutputFile>> createTemp(const std::string& finalPath, uint32_t perm);
  ~OutputFile() override;

  // For a caller that reads no file but `reading`: the file that commit()
  // will replace, when it is none of those, has its cached pages dropped
  // range by range just before the new file's pages at the same offsets
  // are written, so that the new pages take the old ones' memory instead
  // of fresh memory (which costs the kernel more than the copy); and each
  // range of the new file is sent on to the disk once written, as the
  // file system may do anyway when the rename replaces a file. The old
  // file's bytes stay as they are until the rename. Call before the first
  // write.
  void recycleReplaced(std::span<const std::string> reading);
  // Whether the file that commit() will replace may be one of `reading`
  // (a file that can't be looked at counts as one). Windows refuses to
  // replace a file that is mapped.
  bool mayReplaceAnyOf(std::span<const std::string> reading) const;

  Error write(vuduz::Bytes data) override;
  // Makes every later write fail; for work that turned out to be wasted.
  void cancel();
  // Writes out everything buffered and closes the file; the first error.
  Error close();
  // The file's size as the file system reports it (after close()).
  int64_t size() const { return size_; }
  // close(), then put the file in place (see createTemp).
  Error commit();
  const std::string& path() const { return path_; }

 private:
  struct Pipe;
  OutputFile(localfs::TempFile temp, std::string finalPath, bool special, std::optional<platform::fileID> replaced);
  // Copies the closed temporary file into the special destination.
  Error copyToSpecial();
  platform::File file_;
  std::string path_, finalPath_;
  platform::RemoveOnInterrupt guard_;
  bool special_;
  std::optional<platform::fileID> replaced_;  // the regular file at finalPath
  std::unique_ptr<Pipe> pipe_;
  int64_t size_ = 0;
  bool closed_ = false, committed_ = false;
};

}  // namespace kiv::fileio
