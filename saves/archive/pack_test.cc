/*
 * Writes real files into a temporary folder, runs them through packing and local scanning, and
 * checks the results against each other, so one code path vouches for another. The fingerprint
 * from packing must equal the one from scanLocal and the one the restore side computes from the
 * archive. Other tests run the same list with different thread counts and expect identical bytes
 * or the same error. Limit tests sit one step past a bound, or exactly on it, and compare error
 * messages, so rewording a message in the packing code means changing it here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/format.h"
#include "localfs/testing/tempdir.h"
#include "saves/archive/fingerprint.h"
#include "saves/archive/pack.h"
#include "saves/archive/scan.h"

namespace kiv {
namespace {

using localfs::testing::TempDir;
using localfs::testing::writeFile;

// The standard fixes the sequence mt19937 gives for a seed, so a test gets the same bytes on each
// run. Deflate can't shrink such noise, which lets a test force stored chunks or overrun a small
// allowance.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class PackTest : public ::testing::Test {
 protected:
  // The returned entry pairs the path on disk with the archive name, so "G/a.sav" becomes
  // "APPDATA/G/a.sav". The restore tests map APPDATA back to the same folder. writeFile gives an
  // error that is false on success, hence EXPECT_FALSE.
  saveFile add(const std::string& rel, const std::string& data) {
    std::string path = dir.join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_FALSE(writeFile(path, data));
    return saveFile{path, "APPDATA/" + rel};
  }
  // The test framework builds a new fixture for each test, so files of one test are not seen by
  // another.
  TempDir dir;
};

TEST_F(PackTest, DeterministicAndFingerprintMatchesTheScan) {
  // The sizes pick different paths: 3 bytes are read whole by a worker, while 300000 exceed the
  // 262144 of kReadWhole and are streamed. The last name is 10 + 120 = 130 bytes, past the 100 at
  // which a name counts as two records.
  std::vector<saveFile> files = {add("G/a.sav", "abc"), add("G/big.bin", randomBytes(300000, 1)),
                                 add("G/" + std::string(120, 'n'), "long name")};
  auto packed = packSaves(files);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->count, 3u);
  // The packer hashes the archive while it fills, partly on another thread; hashing the finished
  // bytes in one pass shows that no piece was skipped or taken twice.
  EXPECT_EQ(packed->sha, sha256Bytes(std::string_view(reinterpret_cast<const char*>(packed->archive.data()),
                                                      packed->archive.size())));
  auto again = packSaves(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->archive, packed->archive);

  // scanLocal reads and hashes the files through its own batches, so equal fingerprints mean both
  // routes saw the same names and contents.
  auto local = scanLocal(files);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->fp, packed->fp);
  EXPECT_EQ(local->count, 3u);

  // The restore side, hashing only, sees the same fingerprint.
  saveContext ctx{"windows", {{"APPDATA", dir.path()}}, pathFlavour::posix};
  auto scan = scanArchiveWith(packed->archive, ctx, {{"windows", {"{APPDATA}/G/**"}}}, false, {});
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->planned.size(), 3u);
  EXPECT_EQ(scan->fp(), local->fp);
}

// Compressible text, as save files mostly are.
std::string records(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += sprintf("slot=%d;gold=%d;", gen() % 50, gen() % 1000);
  // The last append can run past n. The exact length matters to the two-chunk case, where one byte
  // more would change the tar stream's size.
  s.resize(n);
  return s;
}

TEST_F(PackTest, ArchiveBytesDoNotDependOnTheThreads) {
  // Many compressed chunks (some random, so stored), files read whole and
  // files streamed in pieces, an empty file and a long name; and a tar
  // stream of exactly two chunks, whose last chunk is empty.
  std::vector<saveFile> mixed = {add("G/a.sav", records(100000, 1)),
                                 add("G/b.bin", randomBytes(700000, 2)),
                                 add("G/c.sav", records(3000000, 3)),
                                 add("G/d.bin", randomBytes(1500000, 4)),
                                 add("G/empty", ""),
                                 add("G/" + std::string(150, 'n'), records(5000, 5))};
  // The data is 524288 - 1536 = 522752 bytes, a multiple of 512, so it needs no padding. With the
  // 512-byte header and the 1024-byte end mark the stream is 524288 bytes, twice 262144.
  std::vector<saveFile> exact = {add("G/two-chunks", records(2 * 262144 - 512 - 1024, 6))};
  for (const auto& files : {mixed, exact}) {
    // One thread is the reference: the archive is then hashed only in finish(), and streamed
    // pieces are hashed inline instead of on the pool.
    auto one = packSavesWithin(files, 1 << 30, 1);
    ASSERT_TRUE(one) << one.error().message();
    for (int threads : {2, 8}) {
      auto more = packSavesWithin(files, 1 << 30, threads);
      ASSERT_TRUE(more) << more.error().message();
      EXPECT_TRUE(more->archive == one->archive) << threads << " threads";
      EXPECT_EQ(more->fp, one->fp);
    }
    // The restore side reads every member back with the same content.
    saveContext ctx{"windows", {{"APPDATA", dir.path()}}, pathFlavour::posix};
    auto scan = scanArchiveWith(one->archive, ctx, {{"windows", {"{APPDATA}/G/**"}}}, false, {});
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->planned.size(), files.size());
    auto local = scanLocal(files);
    ASSERT_TRUE(local);
    EXPECT_EQ(scan->fp(), local->fp);
  }
  // Noise that deflate can't shrink is stored: a few bytes per 64 KiB
  // beyond the tar stream (512 + 700416 + 1024 bytes) and the gzip framing.
  auto packed = packSavesWithin({mixed[1]}, 1 << 30, 8);
  ASSERT_TRUE(packed);
  // 700000 bytes round up to 1368 blocks of 512, which is 700416. The 18 is the gzip header of 10
  // bytes and trailer of 8; the 100 leaves room for the framing of stored blocks.
  EXPECT_LT(packed->archive.size(), 701952u + 18 + 100);
}

TEST_F(PackTest, FailuresDoNotDependOnTheThreads) {
  // A file that can't be read after output that no longer fits: the
  // allowance is what fails, however far the workers had read ahead.
  std::vector<saveFile> files = {add("G/noise", randomBytes(600000, 7)), {dir.join("G/missing"), "APPDATA/G/missing"}};
  std::vector<saveFile> later = {add("G/a", "small"), {dir.join("G/missing"), "APPDATA/G/missing"},
                                 add("G/b", "small")};
  // Both files of the first list fall into one read-ahead task, so the missing one may be known
  // before the noise is compressed. The packer settles the compressor before it reports a file's
  // error, which keeps the answer the same.
  for (int threads : {1, 2, 8}) {
    auto packed = packSavesWithin(files, 100000, threads);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), "the compressed save is larger than the server accepts (100000 bytes)");
    packed = packSavesWithin(later, 1 << 30, threads);
    ASSERT_FALSE(packed);
    // Only the start is compared, because the rest of the message comes from the failed file
    // lookup.
    EXPECT_TRUE(packed.error().message().starts_with(sprintf("read save file %s: ", later[1].path)))
        << packed.error().message();
  }
}

TEST_F(PackTest, NoFilesIsNoArchive) {
  auto packed = packSaves({});
  ASSERT_TRUE(packed);
  EXPECT_TRUE(packed->archive.empty());
  // An empty list returns before contentFP is called, so the fingerprint stays empty instead of
  // being that of an empty list.
  EXPECT_EQ(packed->fp, "");
  EXPECT_EQ(packed->count, 0u);
}

TEST_F(PackTest, ChecksBeforeAnyFileIsOpened) {
  // None of these paths exists: the checks must fail before opening.
  std::vector<saveFile> many;
  // 10001 is one more than maxUploadFiles, and the count is checked before the names are looked
  // at.
  for (int i = 0; i < 10001; i++) many.push_back({dir.join(sprintf("missing%d", i)), sprintf("APPDATA/G/%d", i)});
  struct Case {
    std::vector<saveFile> files;
    std::string want;
  } cases[] = {
      {many, "too many save files to upload: 10001 (the limit is 10000)"},
      {{{"/x/a\\b", "APPDATA/a\\b"}},
       "can't upload /x/a\\b: its name contains a backslash (\\), so no kiv client could restore it; nothing was "
       "uploaded (rename or move it)"},
      {{{"/x/long", "APPDATA/" + std::string(1017, 'l')}},
       "save file name longer than 1024 bytes: APPDATA/" + std::string(1017, 'l')},
  };
  for (const auto& c : cases) {
    auto packed = packSaves(c.files);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.want);
  }
  // Names of 1000 bytes: 4195 of them pass the count but not the names total.
  std::vector<saveFile> names;
  // Each name is 8 + 992 = 1000 bytes. 4194 of them make 4194000, still within 4194304, and the
  // last one brings the total to 4195000.
  for (int i = 0; i < 4195; i++) names.push_back({"/x", sprintf("APPDATA/%0992d", i)});
  auto packed = packSaves(names);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(),
            "the save file names total more than 4194304 bytes (the limit is 4 MiB of names per upload); nothing was "
            "uploaded");
  // 101-byte names count two records each: 10000 files, 20000 records, passes;
  // the records limit is checked separately.
  std::vector<saveFile> records;
  // The names total 1010000 bytes, well under the names limit, and the records limit refuses only
  // more than 20000. The error must therefore come from opening the first file.
  for (int i = 0; i < 10000; i++) records.push_back({dir.join("none"), sprintf("APPDATA/%093d", i)});
  packed = packSaves(records);
  ASSERT_FALSE(packed);
  EXPECT_TRUE(packed.error().message().starts_with("read save file ")) << packed.error().message();
}

TEST_F(PackTest, FileFailures) {
  saveFile big = add("G/big", "");
  // One byte over the limit. Growing the file this way avoids writing its content, and the packer
  // refuses it by size before reading.
  std::filesystem::resize_file(big.path, 268435457);
  saveFile small = add("G/small", "x");
  std::filesystem::create_directory(dir.join("G/folder"));
  std::error_code noLinks;
  // Passing an error code keeps a system that won't make links from throwing. The link points to a
  // regular file, so the refusal is about the link and not its target.
  std::filesystem::create_symlink(small.path, dir.join("G/link"), noLinks);

  struct Case {
    std::vector<saveFile> files;
    std::string want;
  } cases[] = {
      {{big}, sprintf("save file %s is too large to upload (268435457 bytes; the limit is 268435456)", big.path)},
      {{{dir.join("G/folder"), "APPDATA/G/folder"}}, sprintf("read save file %s: not a regular file", dir.join("G/folder"))},
      {{{dir.join("G/link"), "APPDATA/G/link"}},
       noLinks ? sprintf("read save file %s: lstat %s: ", dir.join("G/link"), dir.join("G/link"))
               : sprintf("read save file %s: not a regular file", dir.join("G/link"))},


  };
  for (const auto& c : cases) {
    auto packed = packSaves(c.files);
    ASSERT_FALSE(packed) << c.want;
    // Where links can't be made, the link case only checks the start.
    EXPECT_TRUE(c.want.ends_with(": ") ? packed.error().message().starts_with(c.want) : packed.error().message() == c.want)
        << packed.error().message();
  }
  // The same file fails with other words here: scanLocal passes its limit to hashSaveFile and
  // wraps that error as a read failure.
  auto local = scanLocal({big});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(),
            sprintf("read save file %s: too large (268435457 bytes; the limit is 268435456)", big.path));
}

TEST_F(PackTest, ScanLocalReportsTheFirstFailureInListOrder) {
  // More files than one parallel batch; two of them can't be read.
  std::vector<saveFile> files;
  // Batches hold 256 files, so 600 make three. File 300 lies in the second and 599 in the third.
  for (int i = 0; i < 600; i++) files.push_back(add(sprintf("G/%03d", i), sprintf("content %d", i)));
  std::filesystem::remove(files[599].path);
  std::filesystem::remove(files[300].path);
  auto local = scanLocal(files);
  ASSERT_FALSE(local);
  // The cause must survive the wrapping with the path, so that callers can still tell a missing
  // file from other failures.
  EXPECT_TRUE(platform::isNotExist(local.error()));
  EXPECT_TRUE(local.error().message().starts_with(sprintf("read save file %s: lstat %s: ", files[300].path, files[300].path)))
      << local.error().message();
  // The higher index goes first; erasing 300 first would shift the other entry to 598.
  files.erase(files.begin() + 599);
  files.erase(files.begin() + 300);
  local = scanLocal(files);
  ASSERT_TRUE(local) << local.error().message();
  std::vector<namedHash> pairs;
  for (const auto& f : files) pairs.emplace_back(f.name, sha256Bytes(*localfs::testing::readFile(f.path)));
  EXPECT_EQ(local->fp, contentFP(pairs));
}

TEST_F(PackTest, StopsWhenTheCompressedOutputPassesTheAllowance) {
  // At 200000 bytes the file is read whole, so this covers the allowance on that path, while the
  // 600000 bytes used above are streamed.
  std::vector<saveFile> files = {add("G/noise", randomBytes(200000, 7))};
  auto packed = packSavesWithin(files, 100000);
  ASSERT_FALSE(packed);
  // The error must still match errCompressedTooLarge after the allowance is added to its text.
  EXPECT_TRUE(is(packed.error(), errCompressedTooLarge));
  EXPECT_EQ(packed.error().message(), "the compressed save is larger than the server accepts (100000 bytes)");
}

TEST_F(PackTest, WindowsUploadNames) {
  struct Case {
    std::vector<saveFile> files;
    std::string want;
  } cases[] = {
      {{{"/p/con.txt", "APPDATA/G/con.txt"}},
       "can't upload /p/con.txt: \"con.txt\" is a reserved Windows device name, which Windows can't restore; nothing "
       "was uploaded (rename or move it)"},
      {{{"/p/Save.dat", "APPDATA/G/Save.dat"}, {"/p/save.DAT", "APPDATA/G/save.DAT"}},
       "can't upload both /p/Save.dat and /p/save.DAT: their names differ only in upper/lower case, which Windows "
       "can't restore as two files; nothing was uploaded (rename one)"},
      {{{"C:\\Users\\player\\AppData\\Roaming\\G\\save", "APPDATA/G/save"},
        {"C:\\Users\\player\\AppData\\Roaming\\G\\SAVE\\slot", "APPDATA/G/SAVE/slot"}},
       "can't upload both C:\\Users\\player\\AppData\\Roaming\\G\\save and "
       "C:\\Users\\player\\AppData\\Roaming\\G\\SAVE\\slot: Windows sees the first as a folder of the second (names "
       "differ only in upper/lower case), so it can't restore both; nothing was uploaded (rename one)"},
      {{{"/p/a", "APPDATA/G/a"}, {"/p/b", "APPDATA/G/b"}}, ""},
      // The root id is not a Windows name part.
      {{{"/p/x", "CON/x"}}, ""},
  };
  // Only the strings are examined, so the paths need not exist. In the folder case the names
  // themselves differ, and the clash shows once the paths are folded: the first equals a folder
  // recorded from the second. An accepted list gives an error with an empty message.
  for (const auto& c : cases) {
    Error err = windowsUploadNames(c.files);
    EXPECT_EQ(err.message(), c.want);
  }
}

}  // namespace
}  // namespace kiv
