// The start of the real ledrix-headless in a temporary HOME: the exit status
// and the one line of each fault, --version, and starts at the same moment
// in one HOME, of which exactly one serves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery_file.hpp"
#include "files.hpp"
#include "foreign_listener.hpp"
#include "headless_process.hpp"
#include "ledrix_build_config.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "loopback.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ledrix::test::read_file;
using ledrix::test::write_file;
using namespace std::chrono_literals;

using Process = ledrix::test::HeadlessProcess;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    vault = tmp.path() / "Notes";
    fs::create_directories(home);
    write_file(vault / "a.md", "# A\n");
  }

  ledrix::test::RunResult run(std::vector<std::string> args) const {
    ledrix::test::RunOptions options;
    options.args = std::move(args);
    options.env["HOME"] = home.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    return ledrix::test::run_program(LEDRIX_HEADLESS_BINARY, options);
  }

  fs::path discovery_path() const { return ledrix::test::discovery_path(home); }

  ledrix::test::TempDir tmp;
  fs::path home;
  fs::path vault;
};

// Faults that starting again cannot mend exit 2 with one line; the user
// unit does not restart after them.
TEST_F(Startup, FaultsExitWithTheirStatusAndOneLine) {
  const std::string v = fs::canonical(vault).string();
  const std::string missing = (tmp.path() / "Gone").string();
  ledrix::test::LoopbackListener taken;
  ASSERT_TRUE(taken.listening());
  const std::string port = std::to_string(taken.port());
  const fs::path conf = tmp.path() / "headless.conf";
  struct Case {
    std::string config;  // written to `conf` when not empty
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {"", {"--vault", missing}, 2, "cannot use " + missing + " as a vault: No such file or directory"},
      {"", {"--vault", v, "--vault", v + "/."}, 2, "the folder " + v + "/. is given twice"},
      {"", {"--vault", v, "--port", port}, 2, "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"", {"--vault", v, "--tab", "none.md"}, 2, "--tab none.md: note not found in " + v},
      {"", {"--vault", v, "--bogus"}, 2, "unknown option --bogus (see --help)"},
      {"vault = ~no-such-user-of-ledrix\n",
       {"--config", conf.string()},
       2,
       conf.string() + ":1: there is no user no-such-user-of-ledrix (for ~no-such-user-of-ledrix)"},
      // The comment is no part of the folder: the vault opens, and the fault is the note.
      {"vault = " + v + " # my notes\n",
       {"--config", conf.string(), "--active", "none.md"},
       2,
       "--active none.md: note not found in " + v},
  };
  for (const Case& c : cases) {
    if (!c.config.empty()) write_file(conf, c.config);
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
    EXPECT_EQ(r.err, "ledrix-headless: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(discovery_path()));
}

TEST_F(Startup, VersionIsTheBuildsVersion) {
  for (const auto& args : {std::vector<std::string>{"--version"}, {"--vault", "x", "--version"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("ledrix-headless ") + ledrix::build::VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Plain starts at the same moment in one HOME: exactly one serves and owns
// the discovery file, each other one says why and exits with 1.
TEST_F(Startup, OfStartsAtOnceExactlyOneServes) {
  constexpr int STARTS = 5;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Process>> starts;
    for (int i = 0; i < STARTS; ++i) {
      starts.push_back(std::make_unique<Process>(home, std::vector<std::string>{"--vault", vault.string()},
                                                 "start" + std::to_string(i)));
    }
    // The others end once one serves; a second that serves does not end.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto running = [&] {
      int n = 0;
      for (auto& p : starts) n += p->ended() ? 0 : 1;
      return n;
    };
    while (running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(running(), 1) << "round " << round;
    Process* winner = nullptr;
    for (auto& p : starts) {
      if (!p->ended()) {
        winner = p.get();
        continue;
      }
      EXPECT_EQ(p->exit_code(), 1) << p->err();
      const std::string err = p->err();
      EXPECT_TRUE(err.starts_with("ledrix-headless: another Ledrix is serving agents on 127.0.0.1:") ||
                  err.starts_with("ledrix-headless: another ledrix-headless is starting or serving with "))
          << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    ASSERT_TRUE(winner->wait_ready()) << winner->err();
    const auto record = ledrix::mcp::discovery::read_trusted_cli_json(discovery_path());
    ASSERT_TRUE(record);
    EXPECT_NE(winner->out().find("listening on 127.0.0.1:" + std::to_string(record->port) + " "), std::string::npos);
    EXPECT_EQ(winner->stop(), 0);
    EXPECT_FALSE(fs::exists(discovery_path()));
  }
}

// A start that finds the lock held waits for its holder: it serves once the
// holder gives the lock up without having published, and, when the holder
// keeps it and publishes nothing, gives up with a line naming the lock.
// --replace does not wait.
TEST_F(Startup, WaitsForTheHolderOfTheLock) {
  const fs::path lock_path = discovery_path().native() + ".lock";
  fs::create_directories(lock_path.parent_path());
  auto hold = [&] {
    ledrix::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    return lock;
  };
  const std::vector<std::string> args{"--vault", vault.string()};

  ledrix::Fd lock = hold();
  Process replacing(home, {"--vault", vault.string(), "--replace"}, "replacing");
  ASSERT_TRUE(replacing.wait_ready()) << replacing.err();
  EXPECT_EQ(replacing.stop(), 0);

  Process waiting(home, args, "waiting");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended()) << waiting.err();
  lock.reset();
  ASSERT_TRUE(waiting.wait_ready()) << waiting.err();
  EXPECT_EQ(waiting.stop(), 0);

  lock = hold();
  const auto r = run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ledrix-headless: another ledrix-headless is starting or serving with " + discovery_path().string() +
                       " (it holds " + lock_path.string() + "); stop it first, or start with --replace\n");
}

// A discovery file left by a killed server whose port another user has
// taken since is stale: the start replaces it, and the other user's socket
// is never sent the old token (nor anything else).
TEST_F(Startup, TakesOverAPortHeldByAnotherUser) {
  if (const std::string why = ledrix::test::ForeignListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  ledrix::test::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  ledrix::test::write_discovery(discovery_path(), ledrix::test::discovery_record(foreign.port(), "old-token"));

  Process start(home, {"--vault", vault.string()}, "start");
  ASSERT_TRUE(start.wait_ready()) << start.err();
  const auto record = ledrix::mcp::discovery::read_trusted_cli_json(discovery_path());
  ASSERT_TRUE(record);
  EXPECT_NE(record->port, foreign.port());
  EXPECT_NE(record->token, "old-token");
  EXPECT_EQ(start.stop(), 0);
  EXPECT_EQ(foreign.reports(), "");
}

}  // namespace
