#include "saves/archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace kiv {

namespace {

constexpr size_t kOutChunk = 256 * 1024;

Error zlibError(const z_stream& z, int rc, const char* what) {
  if (z.msg) return errorf("%s: %s", what, z.msg);
  return errorf("%s: zlib error %d", what, rc);
}

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  gz_header head{};
  std::vector<uint8_t> out;
  bool open = false;
  bool closed = false;
};

GzipWriter::GzipWriter(ByteWriter& out) : s_(std::make_unique<State>()), out_(out) {
  // Window bits 31 selects the gzip wrapper; the header record fixes the
  // fields that would otherwise carry the time and the host.
  if (deflateInit2(&s_->z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = newError("gzip: can't start the compressor");
    return;
  }
  s_->open = true;
  s_->head.text = 0;
  s_->head.time = 0;
  s_->head.os = 255;
  s_->head.xflags = 0;  // zlib writes 4 for level 1 itself
  if (deflateSetHeader(&s_->z, &s_->head) != Z_OK) failed_ = newError("gzip: can't set the header");
  s_->out.resize(kOutChunk);
}

GzipWriter::~GzipWriter() {
  if (s_->open) deflateEnd(&s_->z);
}

Error GzipWriter::pump(int flush) {
  z_stream& z = s_->z;
  for (;;) {
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return zlibError(z, rc, "gzip");
    size_t have = s_->out.size() - z.avail_out;
    if (have) KIV_TRY(out_.write(s_->out.data(), have));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
      continue;
    }
    if (z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

Error GzipWriter::write(const uint8_t* p, size_t n) {
  if (failed_) return failed_;
  if (s_->closed) return newError("gzip: write after close");
  while (n > 0) {
    // avail_in is 32 bits wide.
    size_t step = std::min<size_t>(n, 1u << 30);
    s_->z.next_in = const_cast<Bytef*>(p);
    s_->z.avail_in = static_cast<uInt>(step);
    if (Error err = pump(Z_NO_FLUSH)) {
      failed_ = err;
      return err;
    }
    p += step;
    n -= step;
  }
  return {};
}

Error GzipWriter::close() {
  if (failed_) return failed_;
  if (s_->closed) return {};
  s_->closed = true;
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  if (Error err = pump(Z_FINISH)) {
    failed_ = err;
    return err;
  }
  return {};
}

struct GunzipReader::State {
  z_stream z{};
  bool open = false;
  bool ended = false;  // the last member ended with no input left
  std::span<const uint8_t> data;
  std::vector<uint8_t> buf;
  size_t pos = 0, len = 0;
  Error failed;
};

GunzipReader::GunzipReader(std::span<const uint8_t> data) : s_(std::make_unique<State>()) {
  s_->data = data;
}

GunzipReader::~GunzipReader() { close(); }

void GunzipReader::close() {
  if (s_->open) inflateEnd(&s_->z);
  s_->open = false;
  if (!s_->failed) s_->failed = newError("gunzip: read after close");
}

Result<std::unique_ptr<GunzipReader>> GunzipReader::open(std::span<const uint8_t> data) {
  // The fixed part of a gzip header: magic, method deflate, flags.
  if (data.size() < 10) return fail(errUnexpectedEOF);
  if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xe0) != 0) {
    return fail(newError("invalid gzip header"));
  }
  std::unique_ptr<GunzipReader> r(new GunzipReader(data));
  State& s = *r->s_;
  if (inflateInit2(&s.z, 31) != Z_OK) return fail(newError("gunzip: can't start the decompressor"));
  s.open = true;
  s.z.next_in = const_cast<Bytef*>(data.data());
  // avail_in is 32 bits wide; archives never come near that, but a huge span
  // is simply fed in pieces.
  s.z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
  s.buf.resize(kOutChunk);
  return r;
}

Result<size_t> GunzipReader::read(std::span<uint8_t> out) {
  State& s = *s_;
  if (out.empty()) return size_t{0};
  while (s.pos == s.len) {
    if (s.failed) return fail(s.failed);
    if (s.ended) return size_t{0};
    z_stream& z = s.z;
    size_t consumedBefore = static_cast<size_t>(z.next_in - s.data.data());
    if (z.avail_in == 0 && consumedBefore < s.data.size()) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(s.data.size() - consumedBefore, 1u << 30));
    }
    z.next_out = s.buf.data();
    z.avail_out = static_cast<uInt>(s.buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    s.pos = 0;
    s.len = s.buf.size() - z.avail_out;
    size_t consumed = static_cast<size_t>(z.next_in - s.data.data());
    if (rc == Z_STREAM_END) {
      // Another member may follow; the same decompressor reads it.
      if (consumed == s.data.size()) {
        s.ended = true;
      } else {
        inflateReset(&z);
      }
    } else if (rc == Z_BUF_ERROR && consumed == s.data.size()) {
      s.failed = errUnexpectedEOF;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.failed = zlibError(z, rc, "gunzip");
    }
  }
  size_t n = std::min(out.size(), s.len - s.pos);
  std::memcpy(out.data(), s.buf.data() + s.pos, n);
  s.pos += n;
  return n;
}

}  // namespace kiv
