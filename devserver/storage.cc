/*
 * Serves PUT and GET of stored objects over HTTP, and makes and checks the signed URLs that allow
 * them. The request path without its leading slash is the key; its form and then its signature are
 * checked before the store or the disk is consulted. An upload streams into a temporary file,
 * which gets its final name inside the store's putObject call. A download takes size and type from
 * the store's record and the bytes from the file. Signing and checking build the same five-field
 * text, so a change to one side must be made to both.
 */
#include "devserver/storage.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "devserver/crypto.h"

namespace kiv::devserver {

namespace {

// Keeps the unreserved URL characters and turns every other byte into "%" and two hex digits, high
// half first. "/" is 0x2F, so hex[2] and hex[15] make "application/zip" into "application%2Fzip".
std::string urlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Answer textAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
  return Answer{.raw = true};
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Whatever the path, query and headers can rule out is refused before the body is read. The
// signature comes first among the query checks, so type and length below are the signed values.
Outcome<Answer> putObject(Call& c, Store& store, const Signer& signer, const std::string& dir) {
  auto& req = c.req;
  std::string key = req.path.substr(1);
  if (!validKey(key)) return textAnswer(c.res, 403, "invalid object key");
  if (auto why = signer.refusal(req, "PUT", key)) return textAnswer(c.res, 403, *why);
  std::string wantType = req.get_param_value("type");
  std::string gotType = req.get_header_value("Content-Type");
  if (gotType != wantType) {
    return textAnswer(c.res, 403,
                      "Content-Type \"" + gotType + "\" does not match the signed type \"" +
                          wantType + "\"");
  }
  std::string wantLength = req.get_param_value("length");
  // The lengths are compared as text, and a body sent without a Content-Length is refused here.
  if (!req.has_header("Content-Length") || req.get_header_value("Content-Length") != wantLength) {
    return textAnswer(c.res, 403,
                      "Content-Length \"" + req.get_header_value("Content-Length") +
                          "\" does not match the signed length " + wantLength);
  }
  // refusal() let through only 1 to 18 digits, so stoll can't throw: 18 nines stay below the int64
  // limit of about 9.2e18.
  int64_t want = std::stoll(wantLength);
  // This spares receiving a body that can't be kept. The key may still be sealed while the body
  // streams, so the store's putObject has the final say.
  if (store.sealed(key)) return textAnswer(c.res, 403, "the object is registered and can't change");

  auto body = receiveBody(dir, [&c](const httplib::ContentReceiver& receive) {
    return (*c.reader)(receive);
  });
  c.reader = nullptr;
  if (!body) return std::unexpected(body.error());
  // receiveBody has already removed the file of a broken-off body; the removal here matters for a
  // complete body of the wrong size.
  if (!body->complete || body->size != want) {
    std::error_code ec;
    std::filesystem::remove(body->tmp, ec);
    return textAnswer(c.res, 400, "the body ended after " + std::to_string(body->size) + " of " +
                                      std::to_string(want) + " bytes");
  }
  std::string sha = body->sha256;
  // The rename is passed as a callback so that it runs under the store's lock, where no
  // registration can come between the check and the new file.
  bool stored = store.putObject(StoredObject{key, body->size, sha, wantType},
                                [&] { return placeObject(*body, dir, key); });
  if (!stored) {
    std::error_code ec;
    std::filesystem::remove(body->tmp, ec);
    return textAnswer(c.res, 403, "the object is registered and can't change");
  }
  c.res.set_header("ETag", "\"" + sha + "\"");
  return textAnswer(c.res, 200, "stored");
}

Outcome<Answer> getObject(Call& c, Store& store, const Signer& signer, const std::string& dir) {
  auto& req = c.req;
  std::string key = req.path.substr(1);
  if (!validKey(key)) return textAnswer(c.res, 403, "invalid object key");
  if (auto why = signer.refusal(req, "GET", key)) return textAnswer(c.res, 403, *why);
  auto obj = store.object(key);
  if (!obj) return textAnswer(c.res, 404, "no such object");
  // A record whose file can't be opened gets the same 404 as a missing record.
  if (!serveFile(c.res, objectPath(dir, key), obj->sizeBytes, obj->contentType)) {
    return textAnswer(c.res, 404, "no such object");
  }
  return Answer{.raw = true};
}

}  // namespace

// Hashing also flattens the key: "saves/a/b" needs no subfolders, and a 512-byte key still gives a
// 64-character name.
std::string objectPath(const std::string& dir, const std::string& key) {
  return dir + "/" + sha256Hex(key);
}

Outcome<ReceivedBody> receiveBody(const std::string& dir, const BodySource& source) {
  // The temporary file shares the folder of the final one, so the later rename needs no copy
  // between file systems. The random part keeps parallel uploads apart.
  ReceivedBody out{.tmp = dir + "/.tmp-" + randomHex(8)};
  File f(std::fopen(out.tmp.c_str(), "wb"));
  if (!f) return refuse(500, "internal", "cannot create an object file");
  Sha256 h;
  bool wrote = true;
  out.complete = source([&](const char* data, size_t n) {
    h.update(data, n);
    out.size += int64_t(n);
    // Once a write fails, wrote stays false and returning it tells the source to stop.
    wrote = wrote && std::fwrite(data, 1, n, f.get()) == n;
    return wrote;
  });
  wrote = wrote && std::fflush(f.get()) == 0;
  // Buffered bytes may fail only at the flush or close, so both results count. fclose stands left
  // of && to run even after a failure, and release() keeps the deleter from closing again.
  wrote = std::fclose(f.release()) == 0 && wrote;
  if (!wrote || !out.complete) {
    std::error_code ec;
    std::filesystem::remove(out.tmp, ec);
    // A failed write also stops the source, so wrote is tested first to report a 500 instead of a
    // broken-off body.
    if (!wrote) return refuse(500, "internal", "cannot write the object file");
    out.complete = false;
    return out;
  }
  out.sha256 = hexDigest(h.finish());
  return out;
}

bool serveFile(httplib::Response& res, const std::string& path, int64_t size,
               const std::string& type) {
  // The file is opened now so that a failure can still become a 404. The provider runs after this
  // function returns, so its captured shared pointers keep the file and buffer alive.
  std::shared_ptr<FILE> f(std::fopen(path.c_str(), "rb"), [](FILE* p) {
    if (p) std::fclose(p);
  });
  if (!f) return false;
  res.status = 200;
  auto buf = std::make_shared<std::vector<char>>(size_t(1) << 20);
  res.set_content_provider(
      size_t(size), type, [f, buf](size_t offset, size_t length, httplib::DataSink& sink) {
        if (std::fseek(f.get(), long(offset), SEEK_SET) != 0) return false;
        // Each call sends at most 1 MiB (1 << 20 bytes) from the given offset. Reading nothing
        // means the file is shorter than the recorded size, and false ends the transfer.
        size_t n = std::fread(buf->data(), 1, std::min(length, buf->size()), f.get());
        if (n == 0) return false;
        return sink.write(buf->data(), n);
      });
  return true;
}

bool placeObject(const ReceivedBody& body, const std::string& dir, const std::string& key) {
  std::error_code ec;
  std::filesystem::rename(body.tmp, objectPath(dir, key), ec);
  return !ec;
}

// The method is part of the signed text, so a GET URL can't be used for a PUT. The order and the
// newlines are part of the format.
std::string Signer::sign(const std::string& method, const std::string& key,
                         const std::string& expires, const std::string& length,
                         const std::string& type) const {
  return hmacHex(secret_, method + "\n" + key + "\n" + expires + "\n" + length + "\n" + type);
}

std::string Signer::putURL(const std::string& base, const std::string& key, int64_t size,
                           const std::string& contentType, int64_t expires) const {
  std::string e = std::to_string(expires), n = std::to_string(size);
  // The type is signed unencoded because refusal() sees the decoded parameter. A valid key has no
  // characters that need escaping.
  return base + "/" + key + "?expires=" + e + "&length=" + n + "&type=" + urlEncode(contentType) +
         "&sig=" + sign("PUT", key, e, n, contentType);
}

std::string Signer::getURL(const std::string& base, const std::string& key,
                           int64_t expires) const {
  std::string e = std::to_string(expires);
  return base + "/" + key + "?expires=" + e + "&sig=" + sign("GET", key, e, "", "");
}

std::optional<std::string> Signer::refusal(const httplib::Request& req, const std::string& method,
                                           const std::string& key) const {
  if (!req.has_param("sig") || !req.has_param("expires")) return "the URL is not signed";
  std::string expires = req.get_param_value("expires");
  // For GET these stay empty whatever the URL carries, matching the empty fields getURL signs.
  std::string length = method == "PUT" ? req.get_param_value("length") : "";
  std::string type = method == "PUT" ? req.get_param_value("type") : "";
  if (method == "PUT" && (length.empty() || length.find_first_not_of("0123456789") != std::string::npos ||
                          length.size() > 18)) {
    return "the URL has no valid length";
  }
  if (!equalSecret(sign(method, key, expires, length, type), req.get_param_value("sig"))) {
    return "the signature does not match";
  }
  // The digit checks run before stoll. The expiry second itself still passes: 100 is accepted at
  // 100 and refused at 101.
  if (expires.empty() || expires.size() > 18 ||
      expires.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(expires) < nowUnix()) {
    return "the URL has expired";
  }
  return std::nullopt;
}

bool validKey(const std::string& key) {
  if (key.empty() || key.size() > 512) return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash yields one more, empty part: in "saves/x/" (8 bytes)
  // the last slash is at 7, start becomes 8 and the key is refused. Without a trailing slash,
  // start ends at size + 1.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string_view part(key.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char ch : part) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

// The store and signer are captured by reference and must outlive the routes; the folder name is
// copied.
void addStorageRoutes(Router& r, Store& store, const Signer& signer, const std::string& objectsDir) {
  // Every path, so that a PUT with no key is refused by the handler
  // rather than read whole first.
  r.streaming("PUT", R"(/(.*))", [&store, &signer, objectsDir](Call& c) {
    return putObject(c, store, signer, objectsDir);
  });
  // The server would read the body of any other method into memory (up to
  // the storage limit, which is sized for whole builds) just to answer 404.
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    r.streaming(method, R"(/.*)", [](Call& c) {
      return Outcome<Answer>(textAnswer(c.res, 405, "objects take PUT and GET only"));
    });
  }
  r.get(R"(/(.+))", [&store, &signer, objectsDir](Call& c) {
    return getObject(c, store, signer, objectsDir);
  });
}

}  // namespace kiv::devserver
