// kiv saves config: one OS's save path declarations of an app, replaced or
// cleared on the platform under the app's revision number, so that a
// colleague's edit made meanwhile is never overwritten unseen.
#include <cmath>
#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/kiv/api.h"
#include "cmd/kiv/commands.h"
#include "cmd/kiv/creds.h"
#include "base/print.h"
#include "saves/locations/declarations.h"
#include "saves/locations/pairing.h"
#include "saves/record/slug.h"

namespace kiv {
namespace {

// At most this many writes: the first, and one more after a re-read.
constexpr int kConfigAttempts = 2;

const char* const kPathHelp =
    "save path (repeatable): <TOKEN>/<folder>[/…] with * ? and one **; tokens: windows {HOME} {APPDATA} "
    "{LOCALAPPDATA} {DOCUMENTS} {SAVED_GAMES} {INSTALL_DIR}; linux {HOME} {XDG_CONFIG_HOME} {XDG_DATA_HOME} "
    "{INSTALL_DIR}";

std::string shownList(const std::vector<std::string>& paths) {
  if (paths.empty()) return "(none)";
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A detail of the server's refusal in its plain text form: text as it is,
// a whole number without decimals, "<nil>" for null or a missing key.
std::string plainText(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return sprintf("%d", v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return sprintf("%d", int64_t(d));
    return sprintf("%v", d);
  }
  return encodeCompact(*v, false);
}

struct appSavePaths {
  int64_t rev = 0;
  savePathDecls decls;
};

// Reads the app's declarations and their revision.
Result<appSavePaths> readAppSavePaths(std::string_view slug, std::string_view token) {
  Json app;
  if (Error err = api("GET", posixpath::join({"/v1/apps", std::string(slug), "edit"}), nullptr, &app, token)) {
    return fail(errorf("read the app's save paths: %w", err));
  }
  const Json* rev = jsonField(app, "save_paths_rev");
  if (!rev || rev->is_null()) {
    return fail(newError("the server didn't return save_paths_rev; it is too old for this kiv CLI"));
  }
  appSavePaths out;
  if (Error err = readInt(app, "save_paths_rev", out.rev)) return fail(errorf("read the app's save paths: %w", err));
  const Json* raw = jsonField(app, "save_paths");
  auto decls = decodeSavePaths(raw ? encodeCompact(*raw, false) : "");
  if (!decls) return fail(errorf("read the app's save paths: %w", decls.error()));
  out.decls = std::move(*decls);
  return out;
}

std::vector<std::string> listOf(const savePathDecls& decls, const std::string& os) {
  auto it = decls.find(os);
  return it == decls.end() ? std::vector<std::string>() : it->second;
}

// The refusal of a write as the user reads it; second tells whether this
// was the second write.
Error refusal(const Error& err, bool second) {
  const apiErr* a = as<apiErr>(err);
  if (a && a->Status == 409 && a->Code == "save_paths_conflict" && second) {
    return newError("the save paths keep changing under this edit (someone else is saving them); try again");
  }
  if (a && a->Code == "invalid_save_paths") {
    if (a->Details && a->Details->is_object() && !a->Details->empty()) {
      const Json& d = *a->Details;
      // The details are the server's text: shown on one line, like its message.
      return errorf("the server refused the save paths: save_paths.%s[%s]: %s",
                    shownText(plainText(jsonField(d, "os"))),
                    shownText(plainText(jsonField(d, "index"))), shownText(plainText(jsonField(d, "reason"))));
    }
    return errorf("the server refused the save paths: %s", a->Msg);
  }
  return errorf("set save_paths: %w", err);
}

// Publishers learn when they set the paths that Windows and Linux players
// won't share the cloud save: each system's client then keeps its own names.
void noteUnpaired(const savePathDecls& decls) {
  if (listOf(decls, "windows").empty() || listOf(decls, "linux").empty()) return;
  std::string reason = unpairedReason(decls);
  if (reason.empty()) return;
  printErr(sprintf("note: the windows and linux save paths don't pair: %s; Linux computers then store the saves "
                   "under names that Windows computers can't restore, and the other way round\n",
                   reason));
}

Error configure(const std::string& slug, const std::string& os, bool clear, const std::vector<std::string>& yours,
                std::string_view token) {
  std::vector<std::string> firstRead;
  for (int attempt = 0; attempt < kConfigAttempts; attempt++) {
    KIV_ASSIGN(appSavePaths app, readAppSavePaths(slug, token));
    std::vector<std::string> current = listOf(app.decls, os);
    if (attempt == 0) {
      firstRead = current;
    } else if (current == yours) {
      printOut(sprintf("the %s save paths of %s are already %s (someone else saved the same)\n", os, slug,
                       shownList(yours)));
      noteUnpaired(app.decls);
      return {};
    } else if (current != firstRead) {
      return errorf(
          "someone else changed the %s save paths meanwhile, so yours were not saved.\n  current: %s\n  yours:   "
          "%s\nre-run the command to replace the current paths with yours",
          os, shownList(current), shownList(yours));
    }
    // Only the two systems' lists go back, and an empty one not at all.
    savePathDecls next;
    for (const char* key : {"windows", "linux"}) {
      if (auto list = listOf(app.decls, key); !list.empty()) next[key] = std::move(list);
    }
    if (clear) {
      next.erase(os);
    } else {
      next[os] = yours;
    }
    if (Error err = validateSavePaths(next)) {
      return errorf("the app's other save paths are invalid, fix them in the portal first: %w", err);
    }
    Json paths = Json::object();
    for (const auto& [key, list] : next) paths[key] = list;
    Json body = {{"save_paths", paths}, {"save_paths_rev", app.rev}};
    Json answer;
    Error err = api("PATCH", posixpath::join({"/v1/apps", slug}), &body, &answer, token);
    if (!err) {
      std::string suffix;
      if (const Json* rev = jsonField(answer, "save_paths_rev"); rev && rev->is_number_integer()) {
        suffix = sprintf(" (save_paths_rev %d)", rev->get<int64_t>());
      }
      if (clear) {
        printOut(sprintf("cleared the %s save paths of %s%s\n", os, slug, suffix));
      } else {
        printOut(sprintf("declared %d save path(s) for %s on %s%s\n", yours.size(), slug, os, suffix));
      }
      noteUnpaired(next);
      return {};
    }
    const apiErr* a = as<apiErr>(err);
    if (attempt == 0 && a && a->Status == 409 && a->Code == "save_paths_conflict") {
      printErr("the save paths were changed by someone else meanwhile; re-reading\n");
      continue;
    }
    return refusal(err, attempt > 0);
  }
  return {};  // not reached: the second attempt always returns
}

}  // namespace

namespace {

struct configFlags {
  std::string os;
  bool clear = false;
  stringList paths;
};

void declareConfigFlags(FlagSet& flags, configFlags& f) {
  flags.stringVar(&f.os, "os", "", "windows or linux (required)");
  flags.boolVar(&f.clear, "clear", false, "remove all save paths for --os");
  flags.listVar(&f.paths, "path", kPathHelp);
}

}  // namespace

std::vector<flagInfo> savesConfigFlags() { return flagsOf(declareConfigFlags); }

Error savesConfig(const Args& args) {
  configFlags f;
  FlagSet flags("saves config", FlagSet::Mode::exit);
  declareConfigFlags(flags, f);
  const std::string& os = f.os;
  const bool& clear = f.clear;
  const stringList& paths = f.paths;
  KIV_ASSIGN(std::string slug, savesSlugFlags(args, "config", flags));
  if (os != "windows" && os != "linux") return newError("--os must be windows or linux");
  if (clear == !paths.items.empty()) return newError("give at least one --path, or --clear");
  if (!clear) KIV_TRY(validateSavePathList(os, paths.items));
  KIV_ASSIGN(creds c, loadCreds());
  return configure(slug, os, clear, clear ? std::vector<std::string>() : paths.items, c.AccessToken);
}

}  // namespace kiv
