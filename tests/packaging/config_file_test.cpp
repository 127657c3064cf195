// The configuration file of ledrix-headless: what its lines turn into, and
// how --config is found on the command line and read.

#include "headless/config_file.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "temp_dir.hpp"

namespace {

using ledrix::Error;
using ledrix::headless::config_arguments;
using ledrix::headless::expand_config_option;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Flattens both outcomes into one list, so that a single EXPECT_EQ can check either: a failure
// becomes one element that begins with "error: ". The fixed file name and home keep the expected
// paths independent of the machine; "notes", for example, becomes /etc/ledrix/notes because
// relative vaults start at the file's folder.
Args arguments(std::string_view text, const fs::path& file = "/etc/ledrix/headless.conf") {
  auto r = config_arguments(text, file, fs::path("/home/u"));
  if (r.failed()) return {"error: " + r.error().message};
  return r.value();
}

// The expected lists also fix the order and the splitting. Vaults come first in the order of the
// file, then --write, then --port, even when the port line stands first. "write = no" adds
// nothing. A line is split at its first "=", so "vault = /a = b" gives "/a = b", and "../shared"
// is joined to the folder without being normalized.
TEST(ConfigFile, LinesBecomeOptions) {
  struct Case {
    std::string text;
    Args args;
  } cases[] = {
      {"vault = /srv/notes\n", {"--vault", "/srv/notes"}},
      {"# my notes\n\n  vault=/a b \t\nvault = /c#d\nwrite = yes\nport = 8123",
       {"--vault", "/a b", "--vault", "/c#d", "--write", "--port", "8123"}},
      {"vault = /a\r\nwrite = no\r\nport = 0\r\n", {"--vault", "/a", "--port", "0"}},
      {"vault = ~\nvault = ~/Work notes\nvault = ~/\n",
       {"--vault", "/home/u", "--vault", "/home/u/Work notes", "--vault", "/home/u"}},
      // A "#" that begins the value or follows a space or tab starts a comment.
      {"vault = ~/Notes # the main one\nvault = /a\t#tab\nvault=/b #\nwrite = yes  # allow\nport = 80 #x\n",
       {"--vault", "/home/u/Notes", "--vault", "/a", "--vault", "/b", "--write", "--port", "80"}},
      {"vault = notes\nvault = ../shared\n", {"--vault", "/etc/ledrix/notes", "--vault", "/etc/ledrix/../shared"}},
      {"port = 65535\nvault = /a = b\n", {"--vault", "/a = b", "--port", "65535"}},
  };
  for (const Case& c : cases) EXPECT_EQ(arguments(c.text), c.args) << c.text;
  // A file named without a folder keeps relative vaults relative to the working directory.
  EXPECT_EQ(arguments("vault = notes\n", "headless.conf"), (Args{"--vault", "notes"}));
}

TEST(ConfigFile, FaultsNameTheFileAndLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: /etc/ledrix/headless.conf names no folder to serve: add a line \"vault = FOLDER\""},
      {"# only a comment\nwrite = yes\n",
       "error: /etc/ledrix/headless.conf names no folder to serve: add a line \"vault = FOLDER\""},
      {"vault = /a\nwrite = true\n", "error: /etc/ledrix/headless.conf:2: write must be yes or no, got \"true\""},
      {"vault = /a\nwrite = no\nwrite = yes\n", "error: /etc/ledrix/headless.conf:3: write is given twice"},
      {"port = 65536\n", "error: /etc/ledrix/headless.conf:1: port must be a number from 0 to 65535, got \"65536\""},
      {"port = -1\n", "error: /etc/ledrix/headless.conf:1: port must be a number from 0 to 65535, got \"-1\""},
      {"port =\n", "error: /etc/ledrix/headless.conf:1: port must be a number from 0 to 65535, got \"\""},
      {"port = 1\nport = 2\n", "error: /etc/ledrix/headless.conf:2: port is given twice"},
      {"vault =\n", "error: /etc/ledrix/headless.conf:1: vault needs a folder"},
      {"vault = # later\n", "error: /etc/ledrix/headless.conf:1: vault needs a folder"},
      {"vault =#x\n", "error: /etc/ledrix/headless.conf:1: vault needs a folder"},
      {"vault = /a\nwrite = # yes\n", "error: /etc/ledrix/headless.conf:2: write must be yes or no, got \"\""},
      {"vault = ~no-such-user-of-ledrix/x\n",
       "error: /etc/ledrix/headless.conf:1: there is no user no-such-user-of-ledrix (for ~no-such-user-of-ledrix/x)"},
      {"\n\nVault = /a\n",
       "error: /etc/ledrix/headless.conf:3: unknown key \"Vault\" (the keys are vault, write and port)"},
      {"--write\n", "error: /etc/ledrix/headless.conf:1: expected \"key = value\", got \"--write\""},
      {std::string("vault = /a\0b\n", 13), "error: /etc/ledrix/headless.conf:1: the line holds a NUL byte"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(arguments(text), Args{message}) << text;
  // Calls the parser directly because arguments() supplies a home. Without one, "~/x" is a fault,
  // reported with the file name as it was given.
  auto no_home = config_arguments("vault = ~/x\n", "f", std::nullopt);
  EXPECT_EQ(std::get<Error>(no_home).message, "f:1: could not resolve the home directory for ~/x");
}

// "~user" is that user's home in the account database, whatever `home` says.
TEST(ConfigFile, TildeUserIsThatUsersHome) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // Both fields are copied at once: getpwuid returns storage that a later account lookup may
  // overwrite, and resolving "~name" below needs such a lookup.
  const std::string name = me->pw_name;
  const fs::path their_home = me->pw_dir;
  EXPECT_EQ(arguments("vault = ~" + name + "\nvault = ~" + name + "/Work notes\n"),
            (Args{"--vault", their_home.string(), "--vault", (their_home / "Work notes").string()}));
}

// The options from the file go to the front, and the rest of the command line keeps its order with
// --config and its value cut out.
TEST(ConfigOption, ReplacedByTheFileAheadOfTheOtherOptions) {
  ledrix::test::TempDir dir;
  const fs::path file = dir.path() / "headless.conf";
  // The vault is relative, so it must come out beside the file, in the temporary directory, and
  // not below the working directory.
  ledrix::test::write_file(file, "vault = notes\nwrite = yes\n");
  const std::string notes = (dir.path() / "notes").string();

  auto expanded = [](const Args& args) {
    auto r = expand_config_option(args);
    if (r.failed()) return Args{"error: " + r.error().message};
    return r.value();
  };
  EXPECT_EQ(expanded({"--port", "1", "--config", file.string(), "--tab", "a.md"}),
            (Args{"--vault", notes, "--write", "--port", "1", "--tab", "a.md"}));
  // Without --config, or with it only as another option's value, nothing is read.
  EXPECT_EQ(expanded({"--vault", "x", "--write"}), (Args{"--vault", "x", "--write"}));
  // --select takes a value, so the "--config" after it is that value and the file option is not
  // present at all.
  EXPECT_EQ(expanded({"--select", "--config", "--vault", "x"}), (Args{"--select", "--config", "--vault", "x"}));
  // --help and --version need no file; a switch takes no value, so --config after it is found.
  EXPECT_EQ(expanded({"--config", "/nonexistent/x.conf", "--help"}), (Args{"--help"}));
  // The path does not exist, so success shows that the file was not opened; --config is dropped
  // whether it stands before or after the switch.
  EXPECT_EQ(expanded({"--version", "--config", "/nonexistent/x.conf"}), (Args{"--version"}));
  EXPECT_EQ(expanded({"--replace", "--config", file.string()}), (Args{"--vault", notes, "--write", "--replace"}));

  EXPECT_EQ(expanded({"--config"}), Args{"error: --config requires a value"});
  EXPECT_EQ(expanded({"--config", file.string(), "--config", file.string()}), Args{"error: --config is given twice"});
  const std::string missing = (dir.path() / "ledrix" / "headless.conf").string();
  EXPECT_EQ(
      expanded({"--config", missing}),
      Args{"error: " + missing + " does not exist: create it with a line \"vault = FOLDER\" for each folder to serve"});
  EXPECT_EQ(expanded({"--config", dir.path().string()}),
            Args{"error: cannot read " + dir.path().string() + ": not a regular file"});
  // Opening a FIFO for reading blocks until a writer comes, and there is none here. The expected
  // error therefore also shows that the file's type is found out without such a wait.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(expanded({"--config", fifo.string()}),
            Args{"error: cannot read " + fifo.string() + ": not a regular file"});
  // One byte over the limit. The text is one long comment, which within the limit would give the
  // "names no folder to serve" error, so the message shows which check answered.
  ledrix::test::write_file(file, std::string(ledrix::headless::MAX_CONFIG_BYTES + 1, '#'));
  EXPECT_EQ(expanded({"--config", file.string()}), Args{"error: " + file.string() + " is larger than 1048576 bytes"});
}

}  // namespace
