// The page at the device flow's verification URI: a signed-in approval of a
// user code, for people trying kiv by hand (tests approve through the
// control interface).
#include "devserver/services.h"

namespace kiv::devserver {

namespace {

std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& inner) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
         "</title><style>body{font-family:sans-serif;max-width:28em;margin:3em auto}"
         "label{display:block;margin:.6em 0}input{font-size:1.1em;width:100%}"
         "button{font-size:1.1em;margin:.8em .4em 0 0}</style></head><body><h1>" +
         escapeHTML(title) + "</h1>\n" + inner + "\n</body></html>\n";
}

std::string form(const std::string& code, const std::string& note) {
  return page("Sign in a device",
              (note.empty() ? "" : "<p><strong>" + escapeHTML(note) + "</strong></p>") +
                  "<form method=\"post\" action=\"/device\">"
                  "<label>Code shown by kiv <input name=\"user_code\" value=\"" +
                  escapeHTML(code) +
                  "\" autocomplete=\"off\"></label>"
                  "<label>Email or user name <input name=\"login\" autocomplete=\"username\">"
                  "</label><label>Password <input name=\"password\" type=\"password\" "
                  "autocomplete=\"current-password\"></label>"
                  "<button name=\"action\" value=\"approve\">Approve</button>"
                  "<button name=\"action\" value=\"deny\">Deny</button></form>");
}

Outcome<Answer> decide(Services& s, Call& c) {
  const auto& req = c.req;
  std::string code = req.get_param_value("user_code");
  for (auto& ch : code) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (code.empty()) return Answer{.status = 400, .html = form(code, "Enter the code that kiv shows.")};
  auto user = s.store.checkUser(req.get_param_value("login"), req.get_param_value("password"));
  if (!user) return Answer{.status = 401, .html = form(code, "Wrong email or password.")};
  bool approve = req.get_param_value("action") == "approve";
  auto done = s.store.deviceDecide(code, *user, approve);
  if (!done) return Answer{.status = done.error().status, .html = form(code, done.error().message)};
  return Answer{.html = page(approve ? "Device signed in" : "Sign-in denied",
                             approve ? "<p>You can return to kiv now.</p>"
                                     : "<p>kiv will report that the sign-in was denied.</p>")};
}

}  // namespace

void addDevicePage(Router& r, Services& s) {
  r.get("/device", [](Call& c) {
    return Outcome<Answer>(Answer{.html = form(c.req.get_param_value("user_code"), "")});
  });
  r.post("/device", [&s](Call& c) { return decide(s, c); });
}

}  // namespace kiv::devserver
