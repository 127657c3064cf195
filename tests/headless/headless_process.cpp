/*
 * Runs the server binary as a child process whose output goes to files, and talks to it over a raw
 * socket. Readiness is learned by polling the output file; the port and token then come from the
 * discovery record. Requests use both, so wait_ready has to succeed before request or get is
 * called.
 */
#include "headless_process.hpp"

#include <fstream>
#include <thread>

#include "discovery_file.hpp"
#include "files.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "raw_client.hpp"

namespace ledrix::test {
namespace {

SpawnOptions spawn_options(const std::filesystem::path& home, const std::vector<std::string>& args,
                           const std::filesystem::path& out, const std::filesystem::path& err) {
  SpawnOptions options;
  options.args = args;
  options.env["HOME"] = home.string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.out = out;
  options.err = err;
  return options;
}

}  // namespace

// Members are initialised in the order of their declaration, so child_ must stay declared after
// out_ and err_, which it reads here.
HeadlessProcess::HeadlessProcess(const std::filesystem::path& home, const std::vector<std::string>& args,
                                 const std::string& name)
    : home_(home),
      out_(home / (name + ".out")),
      err_(home / (name + ".err")),
      child_(LEDRIX_HEADLESS_BINARY, spawn_options(home, args, out_, err_)) {}

// The leading line break ties the match to the start of a line, and means that some output must
// come before it.
bool HeadlessProcess::serving() const { return out().find("\nledrix-headless: discovery file ") != std::string::npos; }

bool HeadlessProcess::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!serving()) {
    // Checked after serving(), so a server already serving is accepted even with a limit of zero.
    if (ended() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto record = mcp::discovery::read_trusted_cli_json(discovery_path());
  // Port and token stay unset, so ready() remains false.
  if (!record) return false;
  port_ = record->port;
  token_ = record->token;
  return true;
}

std::filesystem::path HeadlessProcess::discovery_path() const { return test::discovery_path(home_); }

std::string HeadlessProcess::out() const { return read_file(out_); }

std::string HeadlessProcess::err() const { return read_file(err_); }

std::string HeadlessProcess::request(const std::string& method, const std::string& target) const {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nAuthorization: Bearer " + token_ + "\r\nConnection: close\r\n\r\n";
}

std::string HeadlessProcess::get(const std::string& target, std::chrono::milliseconds limit) const {
  RawClient client(port_);
  client.send(request("GET", target));
  return client.read(limit);
}

std::uint64_t HeadlessProcess::status_bytes(const std::string& key) const {
  if (child_.pid() <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon stops a key from matching a longer name. For "VmRSS:   1234 kB", stoull skips the
    // blanks and stops at " kB", giving 1234 * 1024 = 1263616 bytes; the key must name a line
    // counted in kB.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace ledrix::test
