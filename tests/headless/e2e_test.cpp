// The ledrix command run end to end against a real ledrix-headless on small
// vaults in a temporary HOME: every subcommand, the write round trips, the
// unsaved-buffer guard, and the server's refusals at the HTTP level.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "files.hpp"
#include "headless_process.hpp"
#include "ledrix_build_config.hpp"
#include "raw_client.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

using ledrix::test::raw_exchange;
using ledrix::test::read_file;
using ledrix::test::write_file;

namespace fs = std::filesystem;
namespace json = boost::json;
using ledrix::test::RunOptions;
using ledrix::test::RunResult;
using ledrix::test::TempDir;
using namespace std::chrono_literals;

// A running ledrix-headless with its own HOME; stopped with SIGTERM.
using Server = ledrix::test::HeadlessProcess;

int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    vault = tmp.path() / "Notes";
    fs::create_directories(home);
    write_file(vault / "Welcome.md", "# Welcome\n\nHello there.\n\n## Next\n\nSee the roadmap.\n");
    write_file(vault / "Projects/Roadmap.md", "# Roadmap\n\n- search is fast\n- Search whole words\n");
    write_file(vault / "Projects/Draft.md", "# Draft\n\ntext on disk\n");
    write_file(vault / ".trash/old.md", "# Old\n");
    write_file(tmp.path() / "secret.md", "# Secret\n");
    fs::create_symlink("../secret.md", vault / "escape.md");
  }

  // Starts a server on the vault with `extra` options and waits for it.
  Server& start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--vault", vault.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Server>(home, args);
    EXPECT_TRUE(server->wait_ready()) << server->err();
    return *server;
  }

  RunResult ledrix(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    RunOptions options;
    options.args = std::move(args);
    options.env["HOME"] = home.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.stdin_text = std::move(input);
    return ledrix::test::run_program(LEDRIX_BINARY, options);
  }

  // Runs ledrix, expects exit code 0, gives the parsed reply.
  json::value ok(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    const RunResult r = ledrix(args, std::move(input));
    EXPECT_EQ(r.exit_code, 0) << args.at(0) << ": " << r.err;
    EXPECT_EQ(r.err, "");
    json::error_code ec;
    json::value v = json::parse(r.out, ec);
    EXPECT_FALSE(ec) << r.out;
    return v;
  }

  // Runs ledrix, expects exit code 1 with the given status.
  void refused(std::vector<std::string> args, int status, std::optional<std::string> input = std::nullopt) {
    const RunResult r = ledrix(args, std::move(input));
    EXPECT_EQ(r.exit_code, 1) << args.at(0) << ": " << r.out;
    const std::string prefix = "ledrix: " + std::to_string(status) + " \xE2\x80\x94 {\"error\":";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0U) << args.at(0) << " " << (args.size() > 2 ? args[2] : "") << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }

  std::string vault_id() {
    const json::value v = ok({"vaults"});
    return std::string(v.at(0).at("id").as_string());
  }

  std::string http(const std::string& method, const std::string& target, const std::string& extra_headers = "",
                   const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\n" + extra_headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    return raw_exchange(server->port(), req);
  }
  std::string auth() const { return "Authorization: Bearer " + server->token() + "\r\n"; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

  TempDir tmp;
  fs::path home;
  fs::path vault;
  std::unique_ptr<Server> server;
};

TEST_F(EndToEnd, StartsPublishesAndCleansUp) {
  Server& s = start();
  const fs::path file = s.discovery_path();
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  const json::value record = json::parse(read_file(file));
  EXPECT_EQ(record.at("appIdentifier"), ledrix::build::APP_IDENTIFIER);
  EXPECT_GE(s.token().size(), 32U);

  const std::string id = vault_id();
  const std::string out = s.out();
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(s.port())), std::string::npos) << out;
  EXPECT_NE(out.find(id), std::string::npos) << out;
  EXPECT_NE(out.find(fs::canonical(vault).string()), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_TRUE(out.ends_with("\nledrix-headless: discovery file " + file.string() + "\n")) << out;
  EXPECT_EQ(out.find(s.token()), std::string::npos);
  EXPECT_EQ(s.err().find(s.token()), std::string::npos);

  EXPECT_EQ(s.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ledrix({"ping"}).exit_code, 3);

  // Same folder, new start: same vault id, new token.
  const std::string old_token = s.token();
  Server& again = start();
  EXPECT_EQ(vault_id(), id);
  EXPECT_NE(again.token(), old_token);
  EXPECT_EQ(again.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(EndToEnd, StartFailuresLeaveNoDiscoveryFile) {
  // Hold a port so that a second server cannot have it.
  Server& first = start();
  const std::string busy = std::to_string(first.port());
  first.stop();
  ledrix::test::LoopbackListener holder(1);
  ASSERT_TRUE(holder.listening());
  const std::string held = std::to_string(holder.port());

  const std::vector<std::vector<std::string>> cases = {
      {"--vault", vault.string(), "--bogus"},
      {"--vault", (tmp.path() / "missing").string()},
      {"--vault", vault.string(), "--port", held},
      {"--vault", vault.string(), "--active", "Missing.md"},
      {"--vault", vault.string(), "--tab", "escape.md"},
      {},
  };
  for (const auto& args : cases) {
    Server s(home, args);
    EXPECT_NE(s.wait_exit(), 0);
    const std::string err = s.err();
    EXPECT_EQ(err.rfind("ledrix-headless: ", 0), 0U) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(s.out(), "");
    EXPECT_FALSE(fs::exists(s.discovery_path()));
  }
  holder.close();

  Server help(home, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.out().find("--unsaved"), std::string::npos);
}

TEST_F(EndToEnd, ReadSubcommands) {
  start({"--tab", "Welcome.md", "--active", "Projects/Draft.md", "--unsaved", "Projects/Draft.md", "--unsaved-text",
         "# Draft\n\nunsaved words\n", "--select", "unsaved"});
  EXPECT_EQ(ok({"ping"}), "pong");
  const json::value info = ok({"info", "--json"});
  EXPECT_EQ(info.at("writeEnabled"), false);
  EXPECT_TRUE(info.at("version").is_string());

  const json::value vaults = ok({"vaults"});
  ASSERT_EQ(vaults.as_array().size(), 1U);
  EXPECT_EQ(vaults.at(0).at("name"), "Notes");
  EXPECT_EQ(vaults.at(0).at("path"), fs::canonical(vault).c_str());
  EXPECT_TRUE(vaults.at(0).at("mode").is_string());
  const std::string id = vault_id();
  EXPECT_EQ(id.rfind("notes-", 0), 0U);

  EXPECT_EQ(ok({"notes", id}), json::parse(R"(["Projects/Draft.md","Projects/Roadmap.md","Welcome.md"])"));

  const json::value welcome = ok({"read", id, "Welcome.md"});
  EXPECT_EQ(welcome.at("content"), read_file(vault / "Welcome.md").c_str());
  EXPECT_EQ(welcome.at("live"), true);  // open in a tab
  EXPECT_EQ(welcome.at("dirty"), false);
  const json::value draft = ok({"read", id, "Projects/Draft.md"});
  EXPECT_EQ(draft.at("content"), "# Draft\n\nunsaved words\n");
  EXPECT_EQ(draft.at("live"), true);
  EXPECT_EQ(draft.at("dirty"), true);
  EXPECT_EQ(ok({"read", id, "Projects/Roadmap.md"}).at("live"), false);

  EXPECT_EQ(ok({"outline", id, "Welcome.md"}),
            json::parse(R"([{"level":1,"text":"Welcome","line":1},{"level":2,"text":"Next","line":5}])"));

  const json::value all = ok({"search", "SEARCH"});
  ASSERT_EQ(all.as_array().size(), 1U);
  EXPECT_EQ(all.at(0).at("relativePath"), "Projects/Roadmap.md");
  EXPECT_EQ(all.at(0).at("vaultId"), id.c_str());
  EXPECT_EQ(all.at(0).at("hits").as_array().size(), 2U);
  EXPECT_EQ(all.at(0).at("hits").at(1),
            json::parse(R"({"line":4,"content":"- Search whole words","start":2,"end":8})"));
  EXPECT_EQ(ok({"search", "Search", "--case-sensitive", "--vault", id}).at(0).at("hits").as_array().size(), 1U);
  EXPECT_EQ(ok({"search", "word", "--whole-word"}).as_array().size(), 0U);
  EXPECT_EQ(ok({"search", "^- s\\w+", "--regex"}).at(0).at("hits").at(0).at("line"), 3);
  EXPECT_EQ(ok({"search", "unsaved"}).at(0).at("relativePath"), "Projects/Draft.md");  // the buffer
  EXPECT_EQ(ok({"search", "a.b"}).as_array().size(), 0U);                              // literal, not a pattern

  const json::value active = ok({"active"});
  EXPECT_EQ(active.at("vaultId"), id.c_str());
  EXPECT_EQ(active.at("relativePath"), "Projects/Draft.md");
  EXPECT_EQ(active.at("dirty"), true);
  const json::value tabs = ok({"tabs"});
  ASSERT_EQ(tabs.as_array().size(), 2U);
  EXPECT_EQ(tabs.at(0).at("relativePath"), "Welcome.md");
  EXPECT_EQ(tabs.at(1).at("active"), true);
  const json::value selection = ok({"selection"});
  EXPECT_EQ(selection.at("text"), "unsaved");
  EXPECT_EQ(selection.at("relativePath"), "Projects/Draft.md");
  EXPECT_EQ(selection.at("from"), json::parse(R"({"line":3,"column":1})"));

  const json::value recent = ok({"recent"});
  ASSERT_EQ(recent.as_array().size(), 3U);
  EXPECT_EQ(recent.at(0).at("relativePath"), "Projects/Roadmap.md");
  EXPECT_EQ(recent.at(2).at("relativePath"), "Welcome.md");
}

TEST_F(EndToEnd, ReadRefusals) {
  start();
  const std::string id = vault_id();
  refused({"notes", "nope"}, 404);
  refused({"read", "nope", "Welcome.md"}, 404);
  refused({"read", id, "Missing.md"}, 404);
  refused({"outline", id, "Missing.md"}, 404);
  for (const char* path : {"../secret.md", "/etc/passwd", "Projects//Draft.md", "./Welcome.md", "escape.md", ""}) {
    refused({"read", id, path}, 400);
  }
  refused({"search", "(", "--regex"}, 400);
  refused({"search", "x", "--vault", "nope"}, 404);
  EXPECT_EQ(ok({"active"}), nullptr);
  EXPECT_EQ(ok({"selection"}), nullptr);
  EXPECT_EQ(ok({"tabs"}), json::array());
  EXPECT_EQ(ok({"recent"}), json::array());
  refused({"create", id, "New.md"}, 403, "text");
  refused({"edit-active"}, 403, "text");
  EXPECT_FALSE(fs::exists(vault / "New.md"));
}

TEST_F(EndToEnd, WriteRoundTrips) {
  start({"--write"});
  const std::string id = vault_id();
  const json::value created = ok({"create", id, "Inbox/2024/first.md"}, "# First\n");
  EXPECT_EQ(created.at("ok"), true);
  EXPECT_EQ(created.at("revision"), ok({"read", id, "Inbox/2024/first.md"}).at("revision"));
  EXPECT_EQ(ok({"read", id, "Inbox/2024/first.md"}).at("content"), "# First\n");
  ok({"append", id, "Inbox/2024/first.md"}, "more\n");
  EXPECT_EQ(ok({"read", id, "Inbox/2024/first.md"}).at("content"), "# First\nmore\n");
  ok({"update", id, "Inbox/2024/first.md"}, "replaced ✓\r\n\ttab\n");
  EXPECT_EQ(read_file(vault / "Inbox/2024/first.md"), "replaced ✓\r\n\ttab\n");
  ok({"create", id, "empty.md"}, "");
  EXPECT_EQ(read_file(vault / "empty.md"), "");

  refused({"create", id, "Welcome.md"}, 409, "x");
  refused({"create", id, "Welcome.md", "--force"}, 409, "x");
  refused({"update", id, "Missing.md"}, 404, "x");
  refused({"append", id, "Missing.md"}, 404, "x");
  refused({"update", "nope", "Welcome.md"}, 404, "x");
  refused({"create", id, "../outside.md"}, 400, "x");
  refused({"update", id, "escape.md"}, 400, "x");
  refused({"edit-active"}, 400, "x");
  EXPECT_EQ(read_file(tmp.path() / "secret.md"), "# Secret\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "outside.md"));
  EXPECT_EQ(ok({"notes", id}).as_array().size(), 5U);
  EXPECT_EQ(ok({"recent"}).at(0).at("relativePath"), "empty.md");
}

TEST_F(EndToEnd, UnsavedBufferGuardsWrites) {
  start({"--write", "--active", "Projects/Draft.md", "--unsaved", "Projects/Draft.md", "--select", "Draft"});
  const std::string id = vault_id();
  const std::string disk = read_file(vault / "Projects/Draft.md");
  EXPECT_EQ(ok({"read", id, "Projects/Draft.md"}).at("content"), (disk + "(unsaved edit)\n").c_str());
  refused({"update", id, "Projects/Draft.md"}, 409, "x");
  refused({"append", id, "Projects/Draft.md"}, 409, "x");
  refused({"edit-active"}, 409, "x");
  EXPECT_EQ(read_file(vault / "Projects/Draft.md"), disk);

  ok({"edit-active", "--force"}, "# Draft\n\nfrom the agent\n");
  EXPECT_EQ(read_file(vault / "Projects/Draft.md"), "# Draft\n\nfrom the agent\n");
  const json::value after = ok({"read", id, "Projects/Draft.md"});
  EXPECT_EQ(after.at("content"), "# Draft\n\nfrom the agent\n");
  EXPECT_EQ(after.at("dirty"), false);
  EXPECT_EQ(ok({"selection"}), nullptr);  // the text it pointed into is gone
  ok({"edit-active"}, "# Draft\n\nno buffer to lose now\n");
  ok({"append", id, "Projects/Draft.md"}, "end\n");
  EXPECT_EQ(ok({"active"}).at("content"), "# Draft\n\nno buffer to lose now\nend\n");
}

TEST_F(EndToEnd, UpdateWithForceDiscardsTheBuffer) {
  start({"--write", "--unsaved", "Welcome.md"});
  const std::string id = vault_id();
  ok({"update", id, "Welcome.md", "--force"}, "# New\n");
  EXPECT_EQ(ok({"read", id, "Welcome.md"}).at("dirty"), false);
  EXPECT_EQ(ok({"tabs"}).at(0).at("dirty"), false);
}

TEST_F(EndToEnd, HttpRefusals) {
  start({"--write", "--max-body-bytes", "1000", "--max-head-bytes", "2048"});
  const std::string target = "/v1/ping";
  EXPECT_EQ(status_of(http("GET", target, host() + auth())), 200);
  EXPECT_EQ(status_of(http("GET", target, host())), 401);
  EXPECT_EQ(status_of(http("GET", "/v1/nowhere", host())), 401);
  EXPECT_EQ(status_of(http("GET", target, host() + "Authorization: Bearer wrong\r\n")), 401);
  EXPECT_EQ(status_of(http("GET", target, "Host: evil.example:80\r\n" + auth())), 403);
  EXPECT_EQ(status_of(http("GET", target, "Host: localhost\r\n" + auth())), 200);
  EXPECT_EQ(status_of(http("GET", target, host() + auth() + "X-Pad: " + std::string(4000, 'a') + "\r\n")), 431);
  EXPECT_EQ(status_of(http("POST", "/v1/write", host() + auth(), std::string(5000, ' '))), 413);
  EXPECT_EQ(status_of(http("POST", "/v1/write", host() + auth(), "{")), 400);
  const std::string reply = http("OPTIONS", target, host() + auth() + "Origin: http://evil.example\r\n");
  EXPECT_EQ(status_of(reply), 405);
  EXPECT_EQ(reply.find("Access-Control"), std::string::npos);
  // Every reply, refusals included, is JSON with a message.
  const std::string unauthorized = http("GET", target, host());
  const json::value body = json::parse(unauthorized.substr(unauthorized.find("\r\n\r\n") + 4));
  EXPECT_TRUE(body.at("error").is_string());
}

TEST_F(EndToEnd, SlowClientsTimeOutAndConnectionsAreBounded) {
  start({"--head-timeout", "1", "--max-connections", "2"});
  // A client that never finishes its head is dropped after the timeout.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(server->port(), "GET /v1/ping HTTP/1.1\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);

  // Two silent connections fill the server; a client that comes takes the
  // place of the older one.
  ledrix::test::RawClient a(server->port());
  ledrix::test::RawClient b(server->port());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_of(http("GET", "/v1/ping", host() + auth())), 200);
  // Two clients that stay connected fill it for good: a third is answered
  // 503 at once, and once they are gone the server answers again.
  {
    ledrix::test::RawClient c(server->port());
    ledrix::test::RawClient d(server->port());
    for (ledrix::test::RawClient* client : {&c, &d}) {
      client->send("GET /v1/ping HTTP/1.1\r\n" + host() + auth() + "\r\n");
      EXPECT_EQ(status_of(client->read(2s, 1)), 200);
    }
    EXPECT_EQ(status_of(http("GET", "/v1/ping", host() + auth())), 503);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_of(http("GET", "/v1/ping", host() + auth())), 200);
  EXPECT_EQ(ok({"ping"}), "pong");
}

}  // namespace

// A server killed with SIGKILL at any moment of an update leaves the old note
// or the new one, whole, never a mix or a truncated file. One uninterrupted
// update gives the time a whole exchange takes; the kills are spread over it.
TEST_F(EndToEnd, KilledMidWriteLeavesAWholeNote) {
  const std::string a_text(4 << 20, 'a');
  const std::string b_text(4 << 20, 'b');
  write_file(vault / "big.md", a_text);
  start({"--write"});
  const std::string id = vault_id();
  const auto began = std::chrono::steady_clock::now();
  ok({"update", id, "big.md"}, b_text);
  const auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(read_file(vault / "big.md"), b_text);

  for (int step = 0; step <= 12; ++step) {
    if (step > 0) start({"--write"});
    const std::string input = read_file(vault / "big.md") == a_text ? b_text : a_text;
    std::thread writer([&] { (void)ledrix({"update", id, "big.md"}, input); });
    std::this_thread::sleep_for(whole * step / 10);
    server->stop(SIGKILL);
    writer.join();
    const std::string now = read_file(vault / "big.md");
    EXPECT_TRUE(now == a_text || now == b_text) << "killed at step " << step << ": " << now.size() << " bytes";
  }
  // The next start removes the temporary files that the killed writes left.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(vault)) {
    if (entry.path().filename().string().rfind(".ledrix-", 0) == 0) left.push_back(entry.path());
  }
  start({"--write"});
  for (const fs::path& temporary : left) EXPECT_FALSE(fs::exists(temporary)) << temporary;
}

// A second server leaves the discovery file of a live one alone unless told
// to replace it; the file of one that is gone is taken over.
TEST_F(EndToEnd, NeverTakesOverTheFileOfALiveServer) {
  Server& first = start();
  const std::string file = read_file(first.discovery_path());
  Server second(home, {"--vault", vault.string()}, "second");
  for (int i = 0; i < 1000 && second.err().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Once it has said why, it is on its way out; one that keeps running is
  // stopped instead (and does not exit with 1).
  EXPECT_EQ(second.err().empty() ? second.stop() : second.wait_exit(), 1);
  EXPECT_EQ(second.err(),
            "ledrix-headless: another Ledrix is serving agents on 127.0.0.1:" + std::to_string(first.port()) + " (" +
                first.discovery_path().string() + "); stop it first, or start with --replace\n");
  EXPECT_EQ(read_file(first.discovery_path()), file);
  EXPECT_EQ(ok({"ping"}), "pong");

  // Waits until a new server has written its own record.
  auto replaced = [&](Server& s) {
    for (int i = 0; i < 1000 && read_file(first.discovery_path()) == file; ++i) std::this_thread::sleep_for(10ms);
    return s.wait_ready();
  };
  Server replacing(home, {"--vault", vault.string(), "--replace"}, "replacing");
  ASSERT_TRUE(replaced(replacing)) << replacing.err();
  EXPECT_NE(replacing.port(), first.port());
  EXPECT_EQ(replacing.stop(), 0);

  // Killed, the first leaves its file behind, and nothing answers there.
  first.stop(SIGKILL);
  write_file(first.discovery_path(), file);
  ::chmod(first.discovery_path().c_str(), 0600);
  Server after(home, {"--vault", vault.string()}, "after");
  ASSERT_TRUE(replaced(after)) << after.err();
  EXPECT_NE(after.token(), first.token());
}

// The fields of /proc/<pid>/stat from the state on (the third field).
std::vector<std::string> stat_fields(const fs::path& process) {
  std::ifstream file(process / "stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return fields;
  std::istringstream in(stat.substr(name_end + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The processes whose parent is `pid` and that it has not yet waited for.
std::size_t children_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = stat_fields(entry.path());
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) ++count;
  }
  return count;
}

// The processor time of `pid` and of the children it has waited for, in
// clock ticks.
long cpu_ticks(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(fs::path("/proc") / std::to_string(pid));
  long ticks = 0;
  for (std::size_t i = 11; i < 15 && i < fields.size(); ++i) ticks += std::stol(fields[i]);  // utime to cstime
  return ticks;
}

// A search whose client hangs up stops even inside one long line that RE2
// must see whole (the pattern's matches have no bounded length) and on
// which its automaton gives up: the helper process that matches the line
// is killed, and the server uses no more processor time.
TEST_F(EndToEnd, AHungUpSearchStopsInsideOneLongLine) {
  std::string text(std::size_t{16} << 20, ' ');
  std::uint32_t state = 5;
  for (char& c : text) {
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>('a' + (state >> 16) % 30);
    if (c > 'z') c = ' ';
  }
  write_file(vault / "line.md", text);
  start();
  ledrix::test::SpawnOptions options;
  options.args = {"search", "[a-z].{60}q.*7", "--regex", "--case-sensitive"};
  options.env["HOME"] = home.string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.out = options.err = tmp.path() / "search.out";
  ledrix::test::Child client(LEDRIX_BINARY, options);
  const pid_t pid = server->pid();
  for (int i = 0; i < 1000 && children_of(pid) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(children_of(pid), 1U) << read_file(tmp.path() / "search.out");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.stop(SIGKILL), -1);
  for (int i = 0; i < 200 && children_of(pid) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(children_of(pid), 0U);
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(pid) - before, ::sysconf(_SC_CLK_TCK) / 2);
  EXPECT_EQ(ok({"ping"}), "pong");
}

// Searches that take long hold up neither cheap requests nor the end of the
// process on SIGTERM.
TEST_F(EndToEnd, LongSearchesStallNeitherOthersNorShutdown) {
  // Text on which the pattern below defeats the automaton and offers no
  // literal to look for first.
  std::string text(std::size_t{16} << 20, 'e');
  std::uint32_t state = 1;
  for (char& c : text) {
    state = state * 1664525U + 1013904223U;
    if (state >> 31) c = 'x';
  }
  write_file(vault / "big.md", text);
  start();
  const std::string id = vault_id();
  std::atomic<int> finished{0};
  std::vector<std::thread> searches;
  for (int i = 0; i < 2; ++i) {
    searches.emplace_back([&] {
      (void)ledrix({"search", "e.{30}e.{10}[^ex]", "--regex"});
      ++finished;
    });
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ok({"ping"}), "pong");
  EXPECT_EQ(ok({"read", id, "Welcome.md"}).at("content"), read_file(vault / "Welcome.md").c_str());
  EXPECT_EQ(finished.load(), 0);  // they still run

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_FALSE(fs::exists(server->discovery_path()));
  for (std::thread& t : searches) t.join();
}
