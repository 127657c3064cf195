// The home directory found in the account file without NSS, paths joined as
// text, and the errors that errno values become.

#include "ledrix_lib/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "temp_dir.hpp"

namespace ledrix::test {
namespace {

// Each case puts different text between the root entry and the wanted one, so the lookup has to
// get past that text and still match on the uid in the third field.
TEST(AccountFile, LongLinesDoNotHideTheEntry) {
  TempDir dir;
  const auto file = dir.path() / "passwd";
  const uid_t uid = 4242;
  const std::string mine = "me:x:4242:4242::/home/me:/bin/sh\n";
  struct Case {
    const char* name;
    std::string before;
  };
  // The third case writes 20 << 20 = 20,971,520 filler characters on a single line, so the entry
  // after it is found only if the rest of an overlong line is skipped.
  const std::vector<Case> cases = {
      {"nothing before", ""},
      {"a long comment field", "long:x:1:1:" + std::string(100000, 'g') + ":/home/long:/bin/sh\n"},
      {"a line longer than any buffer", "huge:x:2:2:" + std::string(20 << 20, 'g') + ":/home/huge:/bin/sh\n"},
      {"a malformed line", "no colons at all\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, "root:x:0:0::/root:/bin/sh\n" + c.before + mine);
    EXPECT_EQ(platform::home_in_account_file(file, uid), std::filesystem::path("/home/me"));
  }
  // Here the sixth field, the home directory, is empty. The uid matches, yet the result is nullopt
  // rather than an empty path; a file that does not exist gives the same.
  write_file(file, "root:x:0:0::/root:/bin/sh\nme:x:4242:4242:::/bin/sh\n");
  EXPECT_EQ(platform::home_in_account_file(file, uid), std::nullopt);
  EXPECT_EQ(platform::home_in_account_file(dir.path() / "missing", uid), std::nullopt);
}

TEST(Paths, JoinedIsWhatOperatorSlashGives) {
  namespace fs = std::filesystem;
  // The native strings are compared because path equality works element by element and would
  // accept a doubled separator. "/home/u" and "/home/u/" must both give "/home/u/.config", and ""
  // must give ".config" without a leading slash.
  for (const char* dir : {"", "/", "/home/u", "/home/u/", "//x//", "rel", "a/.", "a/..", "/t/\xC3\xA9 \"q\""}) {
    EXPECT_EQ(platform::joined(dir, {"app.ledrix.desktop", "cli.json"}).native(),
              (fs::path(dir) / "app.ledrix.desktop" / "cli.json").native())
        << dir;
    EXPECT_EQ(platform::joined(dir, {".config"}).native(), (fs::path(dir) / ".config").native()) << dir;
  }
}

TEST(OsError, EachErrnoHasItsKindAndTheSystemsText) {
  struct Case {
    int number;
    ErrorCode code;
  };
  const Case cases[] = {
      {ENOENT, ErrorCode::not_found},
      {ENOTDIR, ErrorCode::not_found},
      {EEXIST, ErrorCode::conflict},
      {ENAMETOOLONG, ErrorCode::bad_path},
      {EISDIR, ErrorCode::bad_path},
      {ELOOP, ErrorCode::outside_vault},
      {EXDEV, ErrorCode::outside_vault},
      {EACCES, ErrorCode::forbidden},
      {EPERM, ErrorCode::forbidden},
      {EROFS, ErrorCode::forbidden},
      {EFBIG, ErrorCode::too_large},
      {ENOSPC, ErrorCode::no_space},
      {EDQUOT, ErrorCode::no_space},
      {EMFILE, ErrorCode::unavailable},
      {ENFILE, ErrorCode::unavailable},
      {ENOMEM, ErrorCode::unavailable},
      {EIO, ErrorCode::io},
      {EINVAL, ErrorCode::io},
      {ENOSYS, ErrorCode::io},
      {EOPNOTSUPP, ErrorCode::io},
      {ETIMEDOUT, ErrorCode::io},
  };
  for (const Case& c : cases) {
    const Error e = platform::os_error(c.number);
    EXPECT_EQ(e.code, c.code) << c.number;
    EXPECT_EQ(e.message, platform::os_error_text(c.number));
    EXPECT_TRUE(platform::is_os_error(e, c.number));
  }
  // The loop only checks that two functions agree with each other, so this literal pins the
  // wording and the number suffix.
  EXPECT_EQ(platform::os_error(ENOENT).message, "No such file or directory (os error 2)");
  // Errors of one kind stay apart.
  EXPECT_FALSE(platform::is_os_error(platform::os_error(EACCES), EPERM));
  // An error built from the same text alone does not count as EPERM.
  EXPECT_FALSE(platform::is_os_error(Error{"Operation not permitted (os error 1)"}, EPERM));
}

}  // namespace
}  // namespace ledrix::test
