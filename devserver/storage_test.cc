/*
 * Checks validKey against a table of accepted and refused keys: empty and dot parts, slashes at
 * either end, characters outside the allowed set, and lengths on both sides of the 512-byte limit.
 */
#include "devserver/storage.h"

#include <gtest/gtest.h>

namespace kiv::devserver {
namespace {

TEST(StorageKey, OnlyPlainPartsAreKeys) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {"saves/0a1b/2c3d", true},
      {"builds/v1/game-1.0_x86.zip", true},
      {"a", true},
      {"", false},
      {"/etc/passwd", false},
      {"saves/../../etc/passwd", false},
      {"saves/./x", false},
      {"saves//x", false},
      {"saves/x/", false},
      {"saves/x y", false},
      {"saves\\x", false},
      {"saves/%2e%2e", false},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
  };
  for (auto& c : cases) EXPECT_EQ(validKey(c.key), c.valid) << c.key;
}

}  // namespace
}  // namespace kiv::devserver
