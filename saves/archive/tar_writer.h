// The tar writer of the save archive: GNU format, one regular-file member
// per save file, every field fixed except the name and the size, so the same
// files always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "saves/archive/stream.h"

namespace kiv {

// Refusal to take more data than a member's header announced.
inline const Error errTarWriteTooLong = newError("tar: write too long");
// A member was closed, or a header begun, before all its data came.
inline const Error errTarMissingBytes = newError("tar: missed writing bytes of a member");

// Fills one 512-byte header block: name (first 100 bytes), mode, ids 0,
// size, modification time 0, type flag, the GNU magic "ustar  \0", device
// numbers 0 when `devices` is set (a file member; a long-name record leaves
// the fields empty, as GNU tar does), the checksum.
void tarHeaderBlock(uint8_t block[512], std::string_view name, char type, uint32_t mode,
                    uint64_t size, bool devices);

class TarWriter {
 public:
  explicit TarWriter(ByteWriter& out) : out_(out) {}

  // Starts a member for a file of `size` bytes. A name longer than 100 bytes
  // is preceded by a "././@LongLink" record holding it in full.
  Error writeHeader(std::string_view name, uint64_t size);
  // Member data; more than the header announced is errTarWriteTooLong, and
  // nothing of such a write is taken.
  Error write(const uint8_t* p, size_t n);
  // Pads the last member and writes the two zero end blocks.
  Error close();

 private:
  Error finishMember();

  ByteWriter& out_;
  uint64_t left_ = 0;  // data bytes still owed to the current member
  uint64_t pad_ = 0;   // padding after the current member's data
};

}  // namespace kiv
