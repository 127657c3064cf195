/*
 * Checks the decoding of a JSON text with a port, a token, a version and an application
 * identifier, the conditions a file must meet before such a text is taken from it, and the path
 * where that file is expected. The decoding tests work on strings alone. The file tests mostly
 * reuse one good text and vary the mode or kind of the entry, so that a refusal comes from the
 * file and not from its JSON. The path tests change environment variables for one scope.
 */
#include "ledrix_lib/mcp/discovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "discovery_file.hpp"
#include "ledrix_build_config.hpp"
#include "temp_dir.hpp"

namespace {

using ledrix::mcp::discovery::CliJson;
using ledrix::mcp::discovery::decode_cli_json;
using ledrix::mcp::discovery::read_trusted_cli_json;
using ledrix::test::write_discovery;
namespace fs = std::filesystem;

const std::string VALID = R"({"port":8080,"token":"t","version":"1.2","appIdentifier":"x.y"})";

TEST(DecodeCliJson, AcceptedTexts) {
  struct Case {
    std::string text;
    CliJson expected;
  };
  const std::vector<Case> cases = {
      {VALID, {8080, "t", "1.2", "x.y"}},
      {R"({"appIdentifier":"a","version":"v","token":"t\n\u00e9","port":65535})", {65535, "t\n\xC3\xA9", "v", "a"}},
      {R"({"port":0,"token":"","version":"","appIdentifier":"","extra":[1,{"a":null}],"Port":"x"})", {0, "", "", ""}},
      {R"({"port":1,"token":"t","version":"v","appIdentifier":"a","x":1,"x":2})", {1, "t", "v", "a"}},
      {R"({"p\u006frt":7,"token":"t","version":"v","appIdentifier":"a"})", {7, "t", "v", "a"}},
      {" \t\r\n" + VALID + "\n", {8080, "t", "1.2", "x.y"}},
      {R"([8080,"t","v","a"])", {8080, "t", "v", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_cli_json(c.text), c.expected) << c.text;
  }
}

TEST(DecodeCliJson, RefusedTexts) {
  // A known key may not be repeated, even with the same value, and none may be missing. The port
  // must be written as an integer from 0 to 65535, so 65536 fails by one, and 8080.0 and 8e3 fail
  // although their values are whole. A byte order mark, text after the value, a trailing comma, a
  // comment and a byte that is not UTF-8 are refused too.
  const std::vector<std::string> cases = {
      "",
      "\xEF\xBB\xBF" + VALID,
      VALID + VALID,
      VALID + " x",
      R"({"port":1,"token":"t","token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":1,"port":1,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"Port":1,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":1,"token":"t","version":"v"})",
      R"({"port":65536,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":-1,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":8080.0,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":8e3,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":"8080","token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":null,"token":"t","version":"v","appIdentifier":"a"})",
      R"({"port":1,"token":5,"version":"v","appIdentifier":"a"})",
      R"({"port":1,"token":"t","version":null,"appIdentifier":"a"})",
      R"({"port":1,"token":"t","version":"v","appIdentifier":["a"]})",
      R"({"port":1,"token":"t","version":"v","appIdentifier":{}})",
      R"({"port":1,"token":"t","version":"v","appIdentifier":"a",})",
      R"({"port":1,"token":"t","version":"v","appIdentifier":"a"} // c)",
      R"({"port":1,"token":"t","version":"v","appIdentifier":"a","x":})",
      R"([8080,"t","v"])",
      R"([8080,"t","v","a","b"])",
      R"(["t",8080,"v","a"])",
      R"("text")",
      "8080",
      "null",
      "{\"port\":1,\"token\":\"\xFF\",\"version\":\"v\",\"appIdentifier\":\"a\"}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(decode_cli_json(text), std::nullopt) << text;
  }
}

class TrustedFile : public ::testing::Test {
 protected:
  ledrix::test::TempDir dir;
};

TEST_F(TrustedFile, OwnerOnlyModesPass) {
  // The owner's bits do not matter here, but a single bit for group or others is enough for a
  // refusal, even execute alone as in 0601 and 0610.
  for (mode_t mode : {0600, 0400, 0700}) {
    EXPECT_TRUE(read_trusted_cli_json(write_discovery(dir.path() / "cli.json", VALID, mode))) << std::oct << mode;
  }
  for (mode_t mode : {0640, 0644, 0604, 0601, 0610}) {
    EXPECT_FALSE(read_trusted_cli_json(write_discovery(dir.path() / "cli.json", VALID, mode))) << std::oct << mode;
  }
}

// Only the last component of the path may not be a symbolic link; links among the directories
// above it are followed, as with O_NOFOLLOW.
TEST_F(TrustedFile, FinalLinkRefusedLinkedDirectoryAccepted) {
  const fs::path real = write_discovery(dir.path() / "real" / "cli.json", VALID, 0600);
  fs::create_directories(dir.path() / "a");
  fs::create_symlink(real, dir.path() / "a" / "cli.json");
  EXPECT_FALSE(read_trusted_cli_json(dir.path() / "a" / "cli.json"));
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  EXPECT_TRUE(read_trusted_cli_json(dir.path() / "linked" / "cli.json"));
}

TEST_F(TrustedFile, NonRegularEntriesRefused) {
  // Mode 0700 would pass for a file, so the refusal comes from the entry being a directory.
  const fs::path as_dir = dir.path() / "d" / "cli.json";
  fs::create_directories(as_dir);
  ::chmod(as_dir.c_str(), 0700);
  EXPECT_FALSE(read_trusted_cli_json(as_dir));
  const fs::path fifo = dir.path() / "f" / "cli.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_trusted_cli_json(fifo));  // and does not block
  EXPECT_FALSE(read_trusted_cli_json(dir.path() / "missing" / "cli.json"));
  // The mode is good here; the empty text is what fails, as it is no JSON value.
  EXPECT_FALSE(read_trusted_cli_json(write_discovery(dir.path() / "e" / "cli.json", "", 0600)));
}

TEST(CliJsonPath, FollowsConfigDirectoryRules) {
  ledrix::test::ScopedEnv home("HOME", "/home/someone");
  {
    ledrix::test::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(std::get<fs::path>(ledrix::mcp::discovery::cli_json_path_standalone()),
              fs::path("/xdg") / ledrix::build::APP_IDENTIFIER / "cli.json");
  }
  // A relative value is ignored as if the variable were unset, so the path falls back to .config
  // below HOME. The absolute value in the block above wins over HOME.
  ledrix::test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(std::get<fs::path>(ledrix::mcp::discovery::cli_json_path_standalone()),
            fs::path("/home/someone/.config") / ledrix::build::APP_IDENTIFIER / "cli.json");
}

TEST(CliJsonPath, EmptyHomeFallsBackToAccountDatabase) {
  ledrix::test::ScopedEnv home("HOME", "");
  // Unset, because an absolute value would decide the path before HOME is looked at. The account's
  // home differs between machines, so only the shape of the path is checked.
  ledrix::test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const auto path = ledrix::mcp::discovery::cli_json_path_standalone();
  ASSERT_TRUE(std::holds_alternative<fs::path>(path));
  const std::string text = std::get<fs::path>(path).string();
  EXPECT_EQ(text.front(), '/');
  EXPECT_NE(text.find("/.config/"), std::string::npos);
}

}  // namespace
