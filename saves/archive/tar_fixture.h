// Builds tar and gzip streams byte by byte for the reader's tests and fuzz
// seeds, including the broken and hostile forms a downloaded archive might
// take. Nothing here is used by the program itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fixture {

struct header {
  std::string name;
  char type = '0';
  int64_t size = 0;
  // When set, written into the size field as is (12 bytes, zero-filled).
  std::optional<std::string> sizeField;
  // 8 bytes at offset 257: "ustar  \0" (GNU) by default; "ustar\0" "00" is POSIX.
  std::string magic = std::string("ustar  \0", 8);
  std::string prefix;      // offset 345, 155 bytes
  std::string linkName;    // offset 157, 100 bytes
  std::string gnuSparse;   // offset 386, 109 bytes: an old GNU sparse map, its
                           // "more follow" flag (482) and the real size (483)
  uint32_t mode = 0644;
  bool signedSum = false;  // checksum computed over signed bytes
  int sumDelta = 0;        // added to the stored checksum
  int flipBit = -1;        // a bit of the block flipped after the checksum
};

// One 512-byte header block.
std::string headerBlock(const header& h);

// A PAX record "<len> key=value\n" with its own length counted.
std::string paxRecord(std::string_view key, std::string_view value);

class tarBuilder {
 public:
  tarBuilder& raw(std::string_view bytes);
  tarBuilder& header(const fixture::header& h);
  // Data padded with zeros to a multiple of 512.
  tarBuilder& data(std::string_view d);
  // A regular GNU member with its data.
  tarBuilder& file(std::string_view name, std::string_view content);
  // An extension record ("x", "g", "L", "K") with its data.
  tarBuilder& ext(char type, std::string_view content, std::string_view name = "././@ext");
  // Two zero blocks.
  tarBuilder& end();
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// One gzip member (level 1) over bytes.
std::string gzip(std::string_view bytes);

}  // namespace kiv::fixture
