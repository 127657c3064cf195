#pragma once

// Runs the built ledrix binary in a temporary HOME against a scripted peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "discovery_file.hpp"
#include "foreign_listener.hpp"
#include "mock_server.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace ledrix::test {

inline const std::string UNREACHABLE =
    "ledrix: Ledrix is not running, or agent access is disabled in Settings. Launch Ledrix and enable agent "
    "access.\n";

class CommandTest : public ::testing::Test {
 protected:
  TempDir home;
  MockServer server;

  std::filesystem::path discovery_path() const { return test::discovery_path(home.path()); }

  void write_discovery(const std::string& text, mode_t mode = 0600) {
    test::write_discovery(discovery_path(), text, mode);
  }

  void write_discovery_for(std::uint16_t port, const std::string& token = "tok") {
    write_discovery(discovery_record(port, token));
  }

  // Options that run ledrix with `args` in the temporary HOME.
  RunOptions in_home(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    return options;
  }

  RunResult ledrix(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options = in_home(std::move(args));
    options.stdin_text = std::move(input);
    for (auto& [k, v] : env) options.env[k] = v;
    return run_program(LEDRIX_BINARY, options);
  }

  // Runs ledrix with a file holding `input` as standard input. Gives the
  // result and how many bytes of the file the command read.
  std::pair<RunResult, off_t> ledrix_reading_file(std::vector<std::string> args, const std::string& input) {
    TempDir dir;
    const auto path = dir.path() / "input";
    std::ofstream(path, std::ios::binary) << input;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    RunOptions options = in_home(std::move(args));
    options.stdin_fd = fd;
    RunResult r = run_program(LEDRIX_BINARY, options);
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    return {std::move(r), offset};
  }
};

}  // namespace ledrix::test
