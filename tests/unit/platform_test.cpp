// The home directory found in the account file without NSS, and paths
// joined as text.

#include "ledrix_lib/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "files.hpp"
#include "temp_dir.hpp"

namespace ledrix::test {
namespace {

TEST(AccountFile, LongLinesDoNotHideTheEntry) {
  TempDir dir;
  const auto file = dir.path() / "passwd";
  const uid_t uid = 4242;
  const std::string mine = "me:x:4242:4242::/home/me:/bin/sh\n";
  struct Case {
    const char* name;
    std::string before;
  };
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
  write_file(file, "root:x:0:0::/root:/bin/sh\nme:x:4242:4242:::/bin/sh\n");
  EXPECT_EQ(platform::home_in_account_file(file, uid), std::nullopt);
  EXPECT_EQ(platform::home_in_account_file(dir.path() / "missing", uid), std::nullopt);
}

TEST(Paths, JoinedIsWhatOperatorSlashGives) {
  namespace fs = std::filesystem;
  for (const char* dir : {"", "/", "/home/u", "/home/u/", "//x//", "rel", "a/.", "a/..", "/t/\xC3\xA9 \"q\""}) {
    EXPECT_EQ(platform::joined(dir, {"app.ledrix.desktop", "cli.json"}).native(),
              (fs::path(dir) / "app.ledrix.desktop" / "cli.json").native())
        << dir;
    EXPECT_EQ(platform::joined(dir, {".config"}).native(), (fs::path(dir) / ".config").native()) << dir;
  }
}

}  // namespace
}  // namespace ledrix::test
