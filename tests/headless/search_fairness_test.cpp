// Searches share the search threads in turns: a real ledrix-headless over a
// vault whose notes make a pattern slow and a tiny one answers a light search
// while heavy searches of the other vault run, before any of them ends.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "headless_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string body_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST(SearchFairness, ALightSearchAnswersWhileHeavyOnesRun) {
  ledrix::test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  // Lines of letters on which the pattern below defeats RE2's automaton:
  // about 1.5 MB a second, so a search of these 8 MiB outlasts its limit.
  std::uint32_t state = 7;
  for (int n = 0; n < 4; ++n) {
    std::string text;
    while (text.size() < (std::size_t{2} << 20)) {
      for (int i = 0; i < 80; ++i) {
        state = state * 1664525U + 1013904223U;
        text += "abcdefghijklm "[(state >> 16) % 14];
      }
      text += '\n';
    }
    ledrix::test::write_file(tmp.path() / "heavy" / ("n" + std::to_string(n) + ".md"), text);
  }
  ledrix::test::write_file(tmp.path() / "tiny/a.md", "a lantern\n");
  ledrix::test::write_file(tmp.path() / "tiny/b.md", "nothing\n");
  ledrix::test::HeadlessProcess server(home, {"--vault", (tmp.path() / "heavy").string(), "--vault",
                                              (tmp.path() / "tiny").string(), "--search-timeout", "3"});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  std::string heavy;
  std::string tiny;
  const boost::json::value vaults = boost::json::parse(body_of(server.get("/v1/vaults", 10s)));
  for (const boost::json::value& v : vaults.as_array()) {
    (v.at("name") == "heavy" ? heavy : tiny) = v.at("id").as_string();
  }
  ASSERT_FALSE(heavy.empty() || tiny.empty());

  std::atomic<int> heavy_done{0};
  std::vector<std::thread> heavies;
  for (int i = 0; i < 8; ++i) {
    heavies.emplace_back([&] {
      (void)server.get("/v1/search?regex=true&vault=" + heavy + "&q=%28%3Fi%29%5Ba-m%5D.%7B30%7D%5Bn-z%5D%5Cd", 60s);
      ++heavy_done;
    });
  }
  std::this_thread::sleep_for(300ms);
  const std::string light = server.get("/v1/search?q=lantern&vault=" + tiny, 30s);
  const int heavy_done_then = heavy_done.load();
  for (std::thread& t : heavies) t.join();

  EXPECT_EQ(light.rfind("HTTP/1.1 200", 0), 0U) << light;
  EXPECT_NE(body_of(light).find("\"content\":\"a lantern\""), std::string::npos) << light;
  EXPECT_EQ(heavy_done_then, 0) << "the light search waited for heavy ones";
  EXPECT_EQ(heavy_done.load(), 8);
}

}  // namespace
