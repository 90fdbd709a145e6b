#include "publish/delta_commands.h"

#include <cstdio>
#include <functional>
#include <thread>

#include "base/config.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/print.h"
#include "base/sha256.h"
#include "internal/vuduz/apply.h"
#include "internal/vuduz/diff.h"
#include "internal/vuduz/patch.h"
#include "internal/vuduz/signature.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "publish/delta_exchange.h"
#include "publish/file_io.h"

namespace kiv {
namespace {

using vuduz::Bytes;

void out(const std::string& s) { printOut(s); }
void err(const std::string& s) { printErr(s); }

// Prints the usage, then returns the error: how every command rejects its
// positional arguments.
Error usageError(const FlagSet& fs, const char* msg) {
  fs.usage();
  return newError(msg);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// PATCH without ".zazezadi", or PATCH + ".out". The ending is only dropped
// when a name is left in the last path element: "dir/.zazezadi" becomes
// "dir/.zazezadi.out", never the folder "dir/".
std::string applyOutputPath(const std::string& patch) {
  constexpr std::string_view ext = ".zazezadi";
  size_t sep = patch.find_last_of(kWindows ? "/\\" : "/");
  std::string_view name = std::string_view(patch).substr(sep == std::string::npos ? 0 : sep + 1);
  if (name.size() > ext.size() && endsWith(name, ext)) return patch.substr(0, patch.size() - ext.size());
  return patch + ".out";
}

// Runs the side tasks on threads of their own next to main, or one after
// the other when only one processor is available. Joined on return.
void alongside(bool parallel, const std::vector<std::function<void()>>& side, const std::function<void()>& main) {
  if (!parallel) {
    for (auto& f : side) f();
    main();
    return;
  }
  std::vector<std::jthread> threads;
  for (auto& f : side) threads.emplace_back(f);
  main();
}

// Opens path (an error is wrapped by openMsg, like "open %s: %w") and maps
// it (an error is wrapped by readMsg): the open and the reading of a file
// fail with different messages, as they would when it is read in steps.
Result<platform::MappedFile> openAndMap(const std::string& path, const char* openMsg, const char* readMsg) {
  auto m = platform::MappedFile::open(path);
  if (!m) return fail(errorf(openMsg, path, m.error()));
  if (Error e = m->map()) return fail(errorf(readMsg, path, e));
  return m;
}

// Discards what it is given; stands in for an output that could not be
// created, so that the errors that come first are still found.
class NullWriter final : public vuduz::Writer {
 public:
  Error write(Bytes) override { return {}; }
};

}  // namespace

namespace {

struct signOptions {
  std::string o, upload;
  int64_t blockSize = 0;
  bool json = false;
};

void declareSignFlags(FlagSet& fs, signOptions& f) {
  fs.stringVar(&f.o, "o", "", "output .dezivi path (default: FILE.dezivi)");
  fs.intVar(&f.blockSize, "block-size", 4096, "block size in bytes (power-of-two recommended)");
  fs.stringVar(&f.upload, "upload", "", "build id to attach this sig to (uploads + registers via the API)");
  fs.boolVar(&f.json, "json", false, jsonFlagHelp);
}

struct patchOptions {
  std::string o, sig, fromBuild, toBuild, targetFile;
  int64_t blockSize = 0;
  bool json = false;
};

void declarePatchFlags(FlagSet& fs, patchOptions& f) {
  fs.stringVar(&f.o, "o", "", "output .zazezadi path (default: TARGET.zazezadi in local mode; uploaded in API mode)");
  fs.stringVar(&f.sig, "sig", "", "pre-computed .dezivi for SOURCE (local mode only)");
  fs.intVar(&f.blockSize, "block-size", 4096,
            "block size for in-process source signing (local mode; ignored when --sig set)");
  fs.stringVar(&f.fromBuild, "from-build", "", "API mode: build id whose signature defines SOURCE");
  fs.stringVar(&f.toBuild, "to-build", "", "API mode: build id this patch transitions TO (registered with the patch row)");
  fs.stringVar(&f.targetFile, "target-file", "", "API mode: local path to TO build's binary (used to compute the patch)");
  fs.boolVar(&f.json, "json", false, jsonFlagHelp);
}

void declareApplyFlags(FlagSet& fs, std::string& o) {
  fs.stringVar(&o, "o", "", "output path (default: derived from PATCH name)");
}

}  // namespace

std::vector<flagInfo> signFlags() { return flagsOf(declareSignFlags); }
std::vector<flagInfo> patchFlags() { return flagsOf(declarePatchFlags); }
std::vector<flagInfo> applyFlags() { return flagsOf(declareApplyFlags); }

Error cmdSign(const std::vector<std::string>& args) {
  FlagSet fs("sign", FlagSet::Mode::ret);
  signOptions f;
  declareSignFlags(fs, f);
  const std::string &o = f.o, &upload = f.upload;
  const int64_t& blockSize = f.blockSize;
  const bool& json = f.json;
  fs.setUsage([&] {
    err("usage: kiv sign [flags] FILE\n");
    fs.printDefaults();
  });
  KIV_TRY(fs.parse(args));
  if (json) enterJSONMode();
  if (fs.args().size() != 1) return usageError(fs, "expected exactly one FILE argument");
  const std::string& file = fs.args()[0];

  auto mapped = platform::MappedFile::open(file);
  if (!mapped) return errorf("open %s: %w", file, mapped.error());
  // The signature writer refuses a bad block size before it reads anything.
  if (auto n = vuduz::checkBlockSize(blockSize); !n) return n.error();
  if (Error e = mapped->map()) return errorf("read source: %w", e);
  vuduz::VectorWriter sig;
  vuduz::BytesReader r(mapped->bytes());
  KIV_ASSIGN(Digest sum, vuduz::WriteSignature(sig, r, blockSize, platform::usableThreads()));
  mapped->close();

  std::string outPath = !o.empty() ? o : upload.empty() ? file + ".dezivi" : "";
  if (!outPath.empty()) {
    if (Error e = fileio::writeWhole(outPath, sig.out, 0644)) return errorf("write %s: %w", outPath, e);
    out(sprintf("signed %s → %s\n  block_size=%d  sha256=%x  sig=%d bytes\n", file, outPath, blockSize, sum,
                sig.out.size()));
  }
  OrderedJson result;
  result["sha256"] = hexDigest(sum);
  result["block_size"] = blockSize;
  result["size_bytes"] = sig.out.size();
  if (!outPath.empty()) result["signature_file"] = outPath;
  if (!upload.empty()) {
    KIV_ASSIGN(std::string key, uploadSignature(upload, sig.out));
    result["build_id"] = upload;
    result["s3_key"] = key;
  }
  if (json) printJSON(encodeIndent(result));
  return {};
}

Error cmdVerify(const std::vector<std::string>& args) {
  FlagSet fs("verify", FlagSet::Mode::ret);
  fs.setUsage([] { err("usage: kiv verify SIG FILE\n"); });
  KIV_TRY(fs.parse(args));
  if (fs.args().size() != 2) return usageError(fs, "expected exactly SIG and FILE arguments");
  const std::string &sigPath = fs.args()[0], &file = fs.args()[1];

  auto sigMap = openAndMap(sigPath, "open %s: %w", "parse %s: read magic: %w");
  if (!sigMap) return sigMap.error();
  vuduz::BytesReader sr(sigMap->bytes());
  auto sig = vuduz::ReadSignature(sr);
  if (!sig) return errorf("parse %s: %w", sigPath, sig.error());
  sigMap->close();

  auto fileMap = openAndMap(file, "open %s: %w", "hash %s: %w");
  if (!fileMap) return fileMap.error();
  vuduz::BytesReader fr(fileMap->bytes());
  auto h = vuduz::HashFile(fr);
  if (!h) return errorf("hash %s: %w", file, h.error());
  if (static_cast<uint64_t>(h->size) != sig->FileSize) {
    return errorf("size mismatch: file=%d, sig=%d", h->size, sig->FileSize);
  }
  if (h->sum != sig->WholeHash) return errorf("sha256 mismatch:\n  file=%x\n  sig =%x", h->sum, sig->WholeHash);
  out(sprintf("ok %s\n  size=%d  sha256=%x\n", file, h->size, h->sum));
  return {};
}

Error cmdPatch(const std::vector<std::string>& args) {
  FlagSet fs("patch", FlagSet::Mode::ret);
  patchOptions f;
  declarePatchFlags(fs, f);
  const std::string &o = f.o, &sig = f.sig, &fromBuild = f.fromBuild, &toBuild = f.toBuild,
                    &targetFile = f.targetFile;
  const int64_t& blockSize = f.blockSize;
  const bool& json = f.json;
  fs.setUsage([&] {
    err("usage:\n  API:    kiv patch --from-build FROM --to-build TO --target-file PATH\n"
        "  local:  kiv patch [flags] SOURCE TARGET\n");
    fs.printDefaults();
  });
  KIV_TRY(fs.parse(args));
  if (json) enterJSONMode();
  if (!fromBuild.empty() || !toBuild.empty()) {
    if (fromBuild.empty() || toBuild.empty() || targetFile.empty()) {
      return usageError(fs, "--from-build, --to-build, and --target-file are all required in API mode");
    }
    if (!fs.args().empty()) return usageError(fs, "API mode takes no positional arguments");
    return patchAPIMode(fromBuild, toBuild, targetFile, o);
  }
  if (fs.args().size() != 2) return usageError(fs, "local mode: expected SOURCE and TARGET arguments");
  return patchLocalMode(fs.args()[0], fs.args()[1], o, sig, blockSize);
}

Error patchLocalMode(const std::string& source, const std::string& target, const std::string& o,
                     const std::string& sigPath, int64_t blockSize) {
  const std::string outPath = o.empty() ? target + ".zazezadi" : o;
  auto srcMap = platform::mapFile(source);
  if (!srcMap) return errorf("read source %s: %w", source, srcMap.error());
  const Bytes src = srcMap->bytes();

  vuduz::Signature sig;
  const bool given = !sigPath.empty();
  if (given) {
    auto sigMap = openAndMap(sigPath, "open sig %s: %w", "parse sig %s: read magic: %w");
    if (!sigMap) return sigMap.error();
    vuduz::BytesReader r(sigMap->bytes());
    auto parsed = vuduz::ReadSignature(r);
    if (!parsed) return errorf("parse sig %s: %w", sigPath, parsed.error());
    sig = std::move(*parsed);
  } else {
    auto n = vuduz::checkBlockSize(blockSize);
    if (!n) return errorf("sign source: %w", n.error());
    sig.BlockSize = *n;
    sig.FileSize = src.size();
    // The limit a signature read from a file has, so that the index of
    // its blocks stays compact.
    if (uint64_t count = (src.size() + *n - 1) / *n; count > vuduz::maxSignatureBlocks) {
      return errorf("sign source: %d blocks of %d bytes, more than the limit of %d", count, *n,
                    vuduz::maxSignatureBlocks);
    }
  }
  auto tgtMap = platform::mapFile(target);
  Bytes tgt = tgtMap ? tgtMap->bytes() : Bytes();

  // The two whole-file hashes are serial passes and bound the command's
  // time; they run beside the block hashing and match finding, which take
  // two thirds of the processors (more starve the hashes of memory
  // bandwidth while they run).
  const int threads = platform::usableThreads();
  const int pool = std::max(1, threads * 2 / 3);
  Digest srcHash{}, tgtHash{};
  std::vector<vuduz::Match> matches;
  alongside(threads > 1,
            {[&] { srcHash = sha256(src.data(), src.size()); }, [&] { tgtHash = sha256(tgt.data(), tgt.size()); }},
            [&] {
              if (!given) sig.Blocks = vuduz::hashBlocks(src, sig.BlockSize, pool);
              if (tgtMap) matches = vuduz::findMatches(sig, tgt, pool);
            });
  if (given && sig.WholeHash != srcHash) {
    return errorf("sig does not describe SOURCE: sig.sha256=%x, source.sha256=%x", sig.WholeHash, srcHash);
  }
  if (!given) sig.WholeHash = srcHash;
  if (!tgtMap) return errorf("read target: %w", tgtMap.error());

  // The patch goes to a temporary file that replaces the output only when
  // complete, so a failed or interrupted run leaves an existing output as
  // it was. The output may be SOURCE or TARGET itself (-o naming either):
  // the mapped bytes stay those of the old file until the rename.
  srcMap->close();
  auto file = fileio::OutputFile::createTemp(outPath, 0666);
  if (!file) return errorf("create %s: %w", outPath, file.error());
  vuduz::PatchWriter pw(**file);
  KIV_TRY(pw.WriteHeader({srcHash, tgtHash}));
  if (Error e = vuduz::writeOps(pw, sig, tgt, matches)) return errorf("diff: %w", e);
  if (Error e = pw.Finish()) return errorf("finish patch: %w", e);
  if (Error e = (*file)->close()) return errorf("finish patch: %w", e);
  // Windows refuses to replace a file that is mapped.
  tgtMap->close();
  if (Error e = (*file)->commit()) return errorf("write %s: %w", outPath, e);
  out(sprintf("patched %s → %s (%s, %d bytes)\n  source.sha256=%x\n  target.sha256=%x\n", source, target, outPath,
              (*file)->size(), srcHash, tgtHash));
  if (inJSONMode()) {
    OrderedJson result;
    result["patch_file"] = outPath;
    result["size_bytes"] = (*file)->size();
    result["source_sha256"] = hexDigest(srcHash);
    result["target_sha256"] = hexDigest(tgtHash);
    printJSON(encodeIndent(result));
  }
  return {};
}

Error cmdApply(const std::vector<std::string>& args) {
  FlagSet fs("apply", FlagSet::Mode::ret);
  std::string o;
  declareApplyFlags(fs, o);
  fs.setUsage([&] {
    err("usage: kiv apply [flags] SOURCE PATCH\n");
    fs.printDefaults();
  });
  KIV_TRY(fs.parse(args));
  if (fs.args().size() != 2) return usageError(fs, "expected SOURCE and PATCH arguments");
  const std::string &source = fs.args()[0], &patch = fs.args()[1];

  auto patchMap = platform::mapFile(patch);
  if (!patchMap) return errorf("read patch %s: %w", patch, patchMap.error());
  const Bytes p = patchMap->bytes();
  auto integrity = [&] {
    Error e = vuduz::VerifyPatchIntegrity(p);
    return e ? errorf("patch integrity: %w", e) : Error();
  };
  auto srcMap = platform::mapFile(source);
  if (!srcMap) {
    KIV_TRY(integrity());
    return errorf("read source %s: %w", source, srcMap.error());
  }
  const Bytes src = srcMap->bytes();
  auto pr = vuduz::OpenPatchFromBytes(p);
  if (!pr) {
    KIV_TRY(integrity());
    return errorf("open patch: %w", pr.error());
  }
  std::string outPath = o.empty() ? applyOutputPath(patch) : o;

  // The output goes to a temporary file beside the destination and is
  // renamed into place only after every check has passed. That lets the
  // patch be applied while the trailer and the source are still being
  // hashed: the result is kept only if both turn out right, and abandoned
  // as soon as either is wrong.
  auto file = fileio::OutputFile::createTemp(outPath, 0644);
  const std::vector<std::string> inputs{source, patch};
  if (file) (*file)->recycleReplaced(inputs);
  NullWriter nowhere;
  vuduz::Writer& dst = file ? static_cast<vuduz::Writer&>(**file) : nowhere;
  auto abandon = [&] {
    if (file) (*file)->cancel();
  };
  const Digest expected = pr->header().SourceHash;
  Error integrityErr;
  Digest srcHash{};
  vuduz::ApplyResult res;
  vuduz::readerAtFromBytes sr(src);
  const bool parallel = platform::usableThreads() > 1;
  alongside(parallel,
            {[&] {
               if ((integrityErr = integrity())) abandon();
             },
             [&] {
               srcHash = sha256(src.data(), src.size());
               if (srcHash != expected) abandon();
             }},
            [&] {
              // On one processor the checks above have already run.
              if (!parallel && (integrityErr || srcHash != expected)) return;
              res = vuduz::Apply(dst, *pr, sr, expected, parallel ? 2 : 1);
            });
  if (integrityErr) return integrityErr;
  if (srcHash != expected) {
    // Apply's own check gives the message; it reads and writes nothing.
    res = vuduz::Apply(nowhere, *pr, sr, srcHash);
  }
  if (res.err) return errorf("apply: %w", res.err);
  if (!file) return errorf("write %s: %w", outPath, file.error());
  // The inputs' bytes are not needed any more. Unmapping a large input
  // takes a while, which runs beside the rename, unless the output replaces
  // SOURCE or PATCH: Windows refuses that while they are mapped.
  auto unmap = [&] {
    patchMap->close();
    srcMap->close();
  };
  Error commitErr;
  if ((*file)->mayReplaceAnyOf(inputs)) {
    unmap();
    commitErr = (*file)->commit();
  } else {
    std::jthread aside(unmap);
    commitErr = (*file)->commit();
  }
  if (commitErr) return errorf("write %s: %w", outPath, commitErr);
  out(sprintf("applied %s + %s → %s\n  target.sha256=%x\n", source, patch, outPath, res.target));
  return {};
}

}  // namespace kiv
