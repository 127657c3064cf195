// Replies sent in pieces: a real ledrix-headless whose resident size stays
// within --max-memory-bytes while many clients take a large note's reply
// slowly or not at all, replies in pieces byte for byte what Boost.JSON
// writes for them (through raw HTTP and through the ledrix command), and
// the blocks of a search's reply charged to the budget as they are mapped.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "headless/search_hits.hpp"
#include "headless_process.hpp"
#include "helpers.hpp"
#include "raw_client.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace {

// The thread sanitizer's shadow memory is part of the server's resident
// size; under it the readers run but their bound is not held to.
constexpr bool SHADOWED = ledrix::test::UNDER_THREAD_SANITIZER;

namespace fs = std::filesystem;
namespace json = boost::json;
using ledrix::test::RawClient;
using ledrix::test::TempDir;
using ledrix::test::write_file;
using namespace std::chrono_literals;

using Headless = ledrix::test::HeadlessProcess;

// The body of a whole reply: what follows the head, when the head says
// 200 and its Content-Length matches.
std::string body_of(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 ") || end == std::string::npos)
    return "not a 200 reply: " + reply.substr(0, 200);
  const std::string body = reply.substr(end + 4);
  if (reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n") > end) return "length mismatch";
  return body;
}

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    vault = tmp.path() / "v";
    fs::create_directories(home);
    fs::create_directories(vault);
  }

  std::unique_ptr<Headless> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--vault", vault.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Headless>(home, args);
    EXPECT_TRUE(server->wait_ready()) << server->err();
    return server;
  }

  ledrix::test::RunResult ledrix(std::vector<std::string> args) {
    ledrix::test::RunOptions options;
    options.args = std::move(args);
    options.env["HOME"] = home.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.timeout = 60s;
    return ledrix::test::run_program(LEDRIX_BINARY, options);
  }

  std::string vault_id(const Headless& server) {
    const std::string body = body_of(server.get("/v1/vaults"));
    return std::string(json::parse(body).at(0).at("id").as_string());
  }

  TempDir tmp;
  fs::path home;
  fs::path vault;
};

// A note text with every kind of byte that escaping treats apart: quotes,
// backslashes, control characters, line breaks and multibyte characters.
std::string escaped_kinds(std::size_t size) {
  const std::string line = "say \"hi\" \\ tab\there \x01 caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x9D end\r\n";
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  text.resize(size - size % line.size());
  return text;
}

TEST_F(Streamed, ResidentSizeStaysWithinTheBudgetUnderSlowReaders) {
  constexpr std::uint64_t MIB = 1 << 20;
  constexpr std::uint64_t BUDGET = 256 * MIB;
  write_file(vault / "big.md", escaped_kinds(100 * MIB));
  for (const int readers : {8, 32}) {
    // No cache: every read holds a text of its own.
    auto server =
        start({"--max-memory-bytes", std::to_string(BUDGET), "--cache-bytes", "0", "--max-connections", "64"});
    ASSERT_TRUE(server->ready());
    const std::string read = server->request("GET", "/v1/read?vault=" + vault_id(*server) + "&path=big.md");
    // Clients that send their request and read nothing, and some that take
    // a byte now and then.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < readers; ++i) {
      clients.push_back(std::make_unique<RawClient>(server->port(), 4096));
      clients.back()->send(read);
    }
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < clients.size(); i += 4) clients[i]->read(1ms, 1);
      std::this_thread::sleep_for(100ms);
    }
    const std::uint64_t peak = server->status_bytes("VmHWM");
    EXPECT_GT(peak, 0U);
    if (!SHADOWED) {
      EXPECT_LE(peak, BUDGET + 64 * MIB) << readers << " readers: " << peak / MIB << " MiB";
    }
    clients.clear();
    ASSERT_FALSE(server->ended());
    // What their replies held is given back: a new read fits.
    std::string got;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !got.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < until;) {
      RawClient client(server->port());
      client.send(read);
      got = client.read(30s, 12);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    std::cout << "[          ] " << readers << " slow readers of a 100 MiB note: peak resident " << peak / MIB
              << " MiB\n";
  }
}

TEST_F(Streamed, RepliesInPiecesAreWhatBoostJsonWrites) {
  // A note of several pieces, and enough notes for a listing of several
  // pieces and a search reply of several blocks.
  const std::string text = escaped_kinds(std::size_t{3} << 20);
  const std::string hit_line = "x needle \"q\" " + std::string(200, 'p');
  write_file(vault / "big \"one\".md", text);
  json::array paths;
  for (int i = 0; i < 6000; ++i) {
    const std::string path = "folder \xC3\xA9/" + std::to_string(100000 + i) + " \"n\".md";
    write_file(vault / path, hit_line + "\nnone\nneedle\n");
  }
  auto server = start();
  ASSERT_TRUE(server->ready());
  const std::string id = vault_id(*server);

  // read: raw HTTP and the command.
  const std::string target = "/v1/read?vault=" + id + "&path=big%20%22one%22.md";
  const std::string body = body_of(server->get(target));
  json::error_code ec;
  const json::value reply = json::parse(body, ec);
  ASSERT_FALSE(ec) << body.substr(0, 200);
  const json::object expected{{"vaultId", id},  {"relativePath", "big \"one\".md"}, {"content", text}, {"live", false},
                              {"dirty", false}, {"revision", reply.at("revision")}};
  EXPECT_TRUE(body == json::serialize(expected));
  const auto command = ledrix({"read", id, "big \"one\".md"});
  EXPECT_EQ(command.exit_code, 0) << command.err;
  EXPECT_TRUE(command.out == body + "\n");

  // notes: every path in order.
  for (int i = 0; i < 6000; ++i) paths.emplace_back("folder \xC3\xA9/" + std::to_string(100000 + i) + " \"n\".md");
  json::array all{"big \"one\".md"};
  for (const auto& p : paths) all.push_back(p);
  std::sort(all.begin(), all.end(),
            [](const json::value& a, const json::value& b) { return a.as_string() < b.as_string(); });
  const std::string notes = body_of(server->get("/v1/notes?vault=" + id));
  EXPECT_TRUE(notes == json::serialize(all)) << notes.substr(0, 200);

  // search: each note with its two hits, in path order.
  json::array found;
  for (const auto& p : all) {
    if (p.as_string() == "big \"one\".md") continue;
    json::array hits{json::object{{"line", 1}, {"content", hit_line}, {"start", 2}, {"end", 8}},
                     json::object{{"line", 3}, {"content", "needle"}, {"start", 0}, {"end", 6}}};
    found.push_back(json::object{{"vaultId", id}, {"relativePath", p}, {"hits", std::move(hits)}});
  }
  const std::string search = body_of(server->get("/v1/search?q=needle"));
  EXPECT_GT(search.size(), ledrix::headless::ReplyBlocks::BLOCK);
  EXPECT_TRUE(search == json::serialize(found)) << search.substr(0, 300);
  const auto searched = ledrix({"search", "needle"});
  EXPECT_EQ(searched.exit_code, 0) << searched.err;
  EXPECT_TRUE(searched.out == search + "\n");
}

// The blocks of a search's reply: charged as they are mapped, given back as
// they are written, and the reply in pieces is the reply whole.
TEST(ArrayReplyBlocks, ArePiecesOfTheWholeAndChargedAsMapped) {
  using ledrix::headless::ArrayReply;
  using ledrix::headless::Hit;
  using ledrix::headless::MemoryBudget;
  using ledrix::headless::OrderedReply;
  using ledrix::headless::PieceHits;
  constexpr std::size_t BLOCK = ledrix::headless::ReplyBlocks::BLOCK;
  // Note `i` as a piece of its own, with one hit: its one line.
  const auto commit_note = [](OrderedReply& reply, std::size_t i, const std::string& line) {
    std::string path = std::to_string(i);
    path += ".md";
    PieceHits piece;
    piece.begin("v", path, line);
    Hit hit;
    hit.text = line;
    hit.line = 1;
    hit.content = line;
    hit.end = std::min<std::size_t>(line.size(), 6);
    piece.take(hit);
    piece.end();
    reply.commit(i, 0, true, piece);
  };
  for (const std::size_t notes : {std::size_t{0}, std::size_t{1}, std::size_t{40000}}) {
    MemoryBudget budget(8 * BLOCK);
    OrderedReply whole;
    OrderedReply pieces(&budget);
    for (std::size_t i = 0; i < notes; ++i) {
      std::string line = "needle ";
      line.append(i % 97, 'p');
      commit_note(whole, i, line);
      commit_note(pieces, i, line);
    }
    const std::string expected = whole.take().text();
    EXPECT_TRUE(json::parse(expected).is_array()) << notes;
    ArrayReply reply = pieces.take();
    EXPECT_FALSE(reply.spent());
    EXPECT_EQ(reply.size(), expected.size());
    const std::uint64_t mapped = budget.used();
    EXPECT_EQ(mapped, notes == 0 ? 0 : (expected.size() + BLOCK - 2) / BLOCK * BLOCK) << notes;
    std::string joined;
    for (std::string_view piece = reply.next(); !piece.empty(); piece = reply.next()) {
      joined += piece;
      EXPECT_LE(budget.used(), mapped);
    }
    EXPECT_TRUE(joined == expected) << notes;
    EXPECT_EQ(budget.used(), 0U);
  }
  // A reply beyond the budget is known to be spent, and holds nothing.
  MemoryBudget budget(BLOCK);
  {
    OrderedReply reply(&budget);
    commit_note(reply, 0, std::string(BLOCK + 1, 'x'));
    const ArrayReply taken = reply.take();
    EXPECT_TRUE(taken.spent());
    EXPECT_EQ(budget.used(), BLOCK);
  }
  EXPECT_EQ(budget.used(), 0U);
}

}  // namespace
