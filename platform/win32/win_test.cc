#include "platform/win32/win.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/command_line.h"

namespace kiv::platform {
namespace {

// Each row is converted in both directions, so a pair that is right one way but loses text the
// other way fails.
TEST(Wide, RoundTripsAndRefusesNul) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"save1.sav", L"save1.sav"},
      {"caf\xc3\xa9 \xe2\x86\x92 x", L"caf\u00e9 \u2192 x"},
      {"\xf0\x9f\x8e\xae.sav", L"\xD83C\xDFAE.sav"},  // outside the BMP: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::toWide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(win::toUTF8(c.utf16), c.utf8) << c.utf8;
  }
  // The length 3 is given because a string made from the bare literal would end at the NUL and
  // hold just "a".
  EXPECT_EQ(win::toWide(std::string("a\0b", 3)), std::nullopt);
  // Bad input on either side becomes U+FFFD instead of vanishing.
  EXPECT_EQ(win::toWide("a\xff" "b"), L"a\uFFFDb");
  // The literals are split before "b" because a hex escape takes in all hex digits that follow it:
  // "\xD800b" would be one escape, not a lone surrogate and a letter.
  EXPECT_EQ(win::toUTF8(std::wstring(L"a\xD800" L"b")), "a\xef\xbf\xbd" "b");
}

// The rows from "C:x" on must come back as they are: no backslash after the colon, a digit for a
// drive, a third backslash where a server name would start, or a relative path. The "\\?\" prefix
// switches the system's normalisation off, so adding it to one of these would keep the path from
// being resolved.
TEST(Wide, ExtendedLength) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"C:\\Games\\save.dat", L"\\\\?\\C:\\Games\\save.dat"},
      {L"c:\\x", L"\\\\?\\c:\\x"},
      {L"\\\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\dir"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"C:x", L"C:x"},
      {L"C:", L"C:"},
      {L"1:\\x", L"1:\\x"},
      {L"\\\\\\x", L"\\\\\\x"},
      {L"rel\\x", L"rel\\x"},
      {L"C:/x", L"C:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(win::extendedLength(c.in), c.out) << win::toUTF8(c.in);
}

TEST(Wide, SysPathIsAbsoluteCleanedAndExtended) {
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  std::wstring base(cwd, n);
  // A current folder ends in a backslash only at the root of a drive; kept, it would double the
  // separator in the expected path ("C:\\a\b").
  if (base.back() == L'\\') base.pop_back();
  // "saves\.." cancels out, "//" counts as one separator and the final backslash is expected to
  // go, so from C:\w the result is "\\?\C:\w\a\b".
  auto p = win::sysPath("open", "saves\\..\\a//b\\");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, win::extendedLength(base + L"\\a\\b"));

  auto nul = win::sysPath("open", std::string("C:\\a\0b", 6));
  ASSERT_FALSE(nul);
  const pathError* pe = as<pathError>(nul.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "open");
  EXPECT_EQ(pe->path, std::string("C:\\a\0b", 6));

  auto empty = win::sysPath("stat", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(isNotExist(empty.error()));
}

TEST(Wide, QuotedArgumentsParseBack) {
  const std::wstring args[] = {
      L"plain", L"", L"two words", L"tab\there", L"say \"hi\"", L"trailing\\", L"dir with space\\",
      L"a\\\\b", L"a\\\"b", L"url.dll,FileProtocolHandler", L"https://x.test/?a=1&b=2",
      L"caf\u00e9\u2192",
  };
  std::wstring line = L"prog.exe";
  for (const auto& a : args) line += L" " + *win::toWide(quoteWindowsArg(win::toUTF8(a)));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, int(std::size(args)) + 1);
  for (int i = 0; i < int(std::size(args)); i++) EXPECT_EQ(argv[i + 1], args[i]) << i;
  LocalFree(argv);
}

TEST(WinError, KindsAndLowerCaseText) {
  struct Case {
    DWORD code;
    ErrKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrKind::notExist},     {ERROR_PATH_NOT_FOUND, ErrKind::notExist},
      {ERROR_ALREADY_EXISTS, ErrKind::exist},        {ERROR_FILE_EXISTS, ErrKind::exist},
      {ERROR_DIR_NOT_EMPTY, ErrKind::exist},         {ERROR_NOT_SAME_DEVICE, ErrKind::notSameDevice},
      {ERROR_ACCESS_DENIED, ErrKind::permission},    {ERROR_LOCK_VIOLATION, ErrKind::busy},
      {ERROR_SHARING_VIOLATION, ErrKind::busy},      {ERROR_INVALID_FUNCTION, ErrKind::notSupported},
      {ERROR_NOT_SUPPORTED, ErrKind::notSupported},  {ERROR_INVALID_PARAMETER, ErrKind::other},
      {ERROR_DISK_FULL, ErrKind::noSpace},           {ERROR_HANDLE_DISK_FULL, ErrKind::noSpace},
  };
  for (const auto& c : cases) {
    Error err = win::pathErr("open", "C:\\x", c.code);
    EXPECT_EQ(errKind(err), c.kind) << c.code;
    const pathError* pe = as<pathError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->code, int(c.code));
    ASSERT_FALSE(pe->text.empty());
    EXPECT_FALSE(pe->text[0] >= 'A' && pe->text[0] <= 'Z') << pe->text;
    EXPECT_NE(pe->text.back(), '.') << pe->text;
    EXPECT_EQ(err.message(), "open C:\\x: " + pe->text);
  }
  // The same English text on every Windows and under Wine.
  EXPECT_EQ(win::errorText(ERROR_FILE_NOT_FOUND), "the system cannot find the file specified");
  EXPECT_EQ(win::errorText(ERROR_ALREADY_EXISTS), "cannot create a file when that file already exists");
}

}  // namespace
}  // namespace kiv::platform
