// What holds after a pull that was killed or failed part way, for the
// crash and fault tests of the cloud-save commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/json.h"
#include "tests/e2e/saves_computers.h"

namespace kiv::e2e {

using fileSet = std::map<std::string, std::string>;

// A file missing from a set holds no bytes; "\0absent" stands for that.
inline std::string valueIn(const fileSet& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? std::string("\0absent", 7) : it->second;
}

// The recorded baseline's cloud sha256, or "" without a state file.
inline std::string baselineSHA(const Computer& c) {
  std::string text = c.stateText();
  if (text.empty()) return "";
  auto j = parseJson(text);
  EXPECT_TRUE(j) << text;
  return j && (*j)["server_sha256"].is_string() ? (*j)["server_sha256"].get<std::string>() : "";
}

// After a pull from old to now that did not finish: files whole; the
// baseline old, or new only with every file new; without a journal,
// either nothing changed or everything did and the baseline says so.
inline void checkKilledPull(const Computer& c, const fileSet& old, const fileSet& now, const std::string& oldSHA,
                            const std::string& newSHA) {
  fileSet got = c.saves();
  std::set<std::string> names;
  for (const fileSet* s : {&old, &now, static_cast<const fileSet*>(&got)}) {
    for (const auto& [k, v] : *s) names.insert(k);
  }
  for (const std::string& n : names) {
    std::string v = valueIn(got, n);
    EXPECT_TRUE(v == valueIn(old, n) || v == valueIn(now, n)) << n << " holds " << v.substr(0, 60);
  }
  const std::string base = baselineSHA(c);
  EXPECT_TRUE(base == oldSHA || base == newSHA) << base;
  if (base == newSHA) {
    EXPECT_EQ(got, now) << "a baseline recorded for a restore that did not finish";
  }
  if (!std::filesystem::exists(c.journalPath())) {
    EXPECT_TRUE((got == old && base == oldSHA) || (got == now && base == newSHA))
        << "files changed without the restore journal";
  }
}

}  // namespace kiv::e2e
