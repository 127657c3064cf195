// Tests of the discovery file: published privately without following links,
// removed only while it is still this server's, its token, and the lock that
// lets one server at a time publish.

#include "headless/discovery_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "ledrix_lib/platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ledrix::headless;
using ledrix::test::read_file;
using ledrix::test::TempDir;
using ledrix::test::write_file;

TEST(Discovery, PrivateFileReplacingALinkWithoutFollowingIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "config/app/cli.json";
  fs::create_directories(path.parent_path());
  write_file(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", path);
  const ledrix::mcp::discovery::CliJson record{4242, "tok\"en", "1.0", "app.id"};
  auto published = publish_discovery(path, record);
  ASSERT_FALSE(published.failed());
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
  EXPECT_EQ(ledrix::mcp::discovery::read_trusted_cli_json(path), record);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Removal leaves a file that another server wrote in the meantime.
  write_file(tmp.path() / "other", "x");
  fs::rename(tmp.path() / "other", path);
  std::get<DiscoveryFile>(published).remove();
  EXPECT_TRUE(fs::exists(path));

  const fs::path fresh = tmp.path() / "new/deeper/cli.json";
  auto again = publish_discovery(fresh, record);
  ASSERT_FALSE(again.failed());
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  std::get<DiscoveryFile>(again).remove();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(std::get<std::string>(make_token()).size(), 64U);
  EXPECT_NE(std::get<std::string>(make_token()), std::get<std::string>(make_token()));
}

// The lock file is private, made with its folders, never a link followed,
// and held by one descriptor at a time until that one is closed.
TEST(Discovery, PublishLockIsExclusiveAndPrivate) {
  TempDir tmp;
  const fs::path path = tmp.path() / "config/app/cli.json";
  const fs::path lock_path = publish_lock_path(path);
  EXPECT_EQ(lock_path, tmp.path() / "config/app/cli.json.lock");
  auto first = open_publish_lock(path);
  ASSERT_FALSE(first.failed()) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  auto second = open_publish_lock(path);
  ASSERT_FALSE(second.failed());
  EXPECT_EQ(std::get<bool>(try_publish_lock(first.value(), lock_path)), true);
  EXPECT_EQ(std::get<bool>(try_publish_lock(second.value(), lock_path)), false);
  first.value().reset();
  EXPECT_EQ(std::get<bool>(try_publish_lock(second.value(), lock_path)), true);

  const fs::path linked = tmp.path() / "linked/cli.json";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(tmp.path() / "elsewhere", publish_lock_path(linked));
  auto refused = open_publish_lock(linked);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().message,
            "cannot open " + publish_lock_path(linked).string() + ": " + ledrix::platform::os_error_text(ELOOP));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

}  // namespace
