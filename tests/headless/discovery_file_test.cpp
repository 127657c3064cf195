// Tests of the discovery file: published privately without following links,
// removed only while it is still this server's, and its token.

#include "headless/discovery_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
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
  ASSERT_FALSE(ledrix::is_error(published));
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
  ASSERT_FALSE(ledrix::is_error(again));
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  std::get<DiscoveryFile>(again).remove();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(std::get<std::string>(make_token()).size(), 64U);
  EXPECT_NE(std::get<std::string>(make_token()), std::get<std::string>(make_token()));
}

}  // namespace
