#include "saves/record/journal.h"

#include <optional>

#include "base/json.h"
#include "platform/fs.h"

namespace kiv {

std::string encodeJournal(const restoreJournal& j) {
  OrderedJson o;
  o["cloud_sha"] = j.CloudSHA;
  o["started_at"] = j.StartedAt;
  if (!j.UnplacedRoots.empty()) o["unplaced_roots"] = j.UnplacedRoots;
  return encodeCompact(o);
}

namespace {

// nullopt when the text is not a journal.
std::optional<restoreJournal> decodeFields(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  restoreJournal j;
  if (readString(*parsed, "cloud_sha", j.CloudSHA) || readString(*parsed, "started_at", j.StartedAt)) {
    return std::nullopt;
  }
  // Only a note for status: a value of another shape counts as none.
  if (const Json* r = jsonField(*parsed, "unplaced_roots"); r && r->is_array()) {
    for (const Json& id : *r) {
      if (!id.is_string()) {
        j.UnplacedRoots.clear();
        break;
      }
      j.UnplacedRoots.push_back(id.get<std::string>());
    }
  }
  // Any value, null included, is a rebinding that another program left.
  if (const Json* r = jsonField(*parsed, "rebind_to")) j.RebindTo = encodeCompact(*r);
  return j;
}

}  // namespace

journalRead decodeJournal(std::string_view text) {
  // A damaged journal still marks a restore that began and didn't end.
  restoreJournal j = decodeFields(text).value_or(restoreJournal{});
  if (!j.RebindTo.empty()) return journalRead{};
  return journalRead{std::move(j), true};
}

Result<journalRead> readJournalFile(std::string_view path) {
  auto data = platform::readFile(path);
  if (!data) {
    if (platform::isNotExist(data.error())) return journalRead{};
    return fail(data.error());
  }
  return decodeJournal(*data);
}

}  // namespace kiv
