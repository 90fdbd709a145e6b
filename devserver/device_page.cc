// The page at the device flow's verification URI: a signed-in approval of a
// user code, for people trying kiv by hand (tests approve through the
// control interface). Plain HTML forms, no script: it works in any browser,
// and on a phone.
#include "base/time.h"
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

// A code as people type or paste it, in the form the server issued it:
// any case, with or without its dash, blanks around or inside ignored.
std::string normalizeCode(const std::string& typed) {
  std::string letters;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    letters.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  }
  if (letters.size() == 8) return letters.substr(0, 4) + "-" + letters.substr(4);
  return letters;
}

// A sign-in page must not be cached, framed by another site (which could
// trick a click on Approve), or leak its code in a Referer to another
// site (same-origin: the form post still names its origin).
Answer page(int status, const std::string& title, const std::string& inner) {
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      escapeHTML(title) +
      "</title><style>body{font-family:sans-serif;max-width:28em;margin:2em auto;padding:0 1em;"
      "line-height:1.4}label{display:block;margin:.8em 0}input{font-size:1.1em;width:100%;"
      "box-sizing:border-box;padding:.3em}button{font-size:1.1em;margin:.8em .4em 0 0;"
      "padding:.4em 1em}.code{font-family:monospace;font-size:1.3em}</style></head><body><h1>" +
      escapeHTML(title) + "</h1>\n" + inner + "\n</body></html>\n";
  return Answer{.status = status,
                .html = html,
                .headers = {{"Cache-Control", "no-store"},
                            {"X-Frame-Options", "DENY"},
                            {"Content-Security-Policy",
                             "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                             "frame-ancestors 'none'"},
                            {"Referrer-Policy", "same-origin"}}};
}

std::string clockText(int64_t unix) {
  std::string t = rfc3339(unix);  // YYYY-MM-DDTHH:MM:SSZ
  return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// What the code stands for: when it was requested, or why it can't be
// approved any more.
std::string about(Services& s, const std::string& code) {
  if (code.empty()) return "";
  auto d = s.store.device(code);
  if (!d) return "<p><strong>There is no sign-in with the code " + escapeHTML(code) + ".</strong></p>";
  std::string shown = "<span class=\"code\">" + escapeHTML(d->userCode) + "</span>";
  if (d->status != "pending") {
    return "<p><strong>The sign-in with the code " + shown + " was already " + escapeHTML(d->status) +
           ".</strong></p>";
  }
  if (d->expiresAt <= nowUnix()) {
    return "<p><strong>The code " + shown + " has expired.</strong> Start the sign-in in kiv again.</p>";
  }
  return "<p>kiv asks to sign in with the code " + shown + ", requested at " +
         clockText(d->createdAt) +
         ". Check that it is the code kiv shows you. Only approve a sign-in that you started.</p>";
}

Answer form(Services& s, int status, const std::string& code, const std::string& login,
            const std::string& note) {
  return page(status, "Sign in a device",
              (note.empty() ? "" : "<p><strong>" + escapeHTML(note) + "</strong></p>") +
                  about(s, code) +
                  "<form method=\"post\" action=\"/device\">"
                  "<label>Code shown by kiv <input name=\"user_code\" value=\"" +
                  escapeHTML(code) +
                  "\" autocomplete=\"off\" autocapitalize=\"characters\" spellcheck=\"false\">"
                  "</label><label>Email or user name <input name=\"login\" value=\"" +
                  escapeHTML(login) +
                  "\" autocomplete=\"username\" autocapitalize=\"none\"></label>"
                  "<label>Password <input name=\"password\" type=\"password\" "
                  "autocomplete=\"current-password\"></label>"
                  "<button name=\"action\" value=\"approve\">Approve</button>"
                  "<button name=\"action\" value=\"deny\">Deny</button></form>");
}

// A form post from a page of another site would approve a sign-in with
// the credentials a browser fills in; browsers name the sending page's
// origin, which must be this server's own.
bool foreignOrigin(const httplib::Request& req) {
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  if (!req.has_header("Origin")) return false;
  return req.get_header_value("Origin") != "http://" + req.get_header_value("Host");
}

Outcome<Answer> decide(Services& s, Call& c) {
  const auto& req = c.req;
  if (foreignOrigin(req)) {
    return page(403, "Refused",
                "<p>This approval was sent from another site, so it was refused. Open this "
                "server's own page to approve a sign-in.</p>");
  }
  std::string code = normalizeCode(req.get_param_value("user_code"));
  std::string login = req.get_param_value("login");
  if (code.empty()) return form(s, 400, code, login, "Enter the code that kiv shows.");
  auto user = s.store.checkUser(login, req.get_param_value("password"));
  if (!user) return form(s, 401, code, login, "Wrong email or password.");
  bool approve = req.get_param_value("action") == "approve";
  auto done = s.store.deviceDecide(code, *user, approve);
  if (!done) return form(s, done.error().status, code, login, "");
  if (!approve) {
    return page(200, "Sign-in denied", "<p>kiv will report that the sign-in was denied.</p>");
  }
  auto [username, email] = s.store.userNames(*user);
  return page(200, "Device signed in",
              "<p>kiv is signed in as " + escapeHTML(username) + " (" + escapeHTML(email) +
                  "). You can return to kiv now.</p>");
}

}  // namespace

void addDevicePage(Router& r, Services& s) {
  r.get("/device", [&s](Call& c) {
    return Outcome<Answer>(
        form(s, 200, normalizeCode(c.req.get_param_value("user_code")), "", ""));
  });
  r.post("/device", [&s](Call& c) { return decide(s, c); });
}

}  // namespace kiv::devserver
