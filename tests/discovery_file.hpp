#pragma once

// The discovery file as tests write it: where the command looks for it under
// a temporary HOME, a well-formed record naming a port and token, and
// writing any text there with a given mode.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ledrix_build_config.hpp"

namespace ledrix::test {

// The file under `home` when XDG_CONFIG_HOME is unset.
inline std::filesystem::path discovery_path(const std::filesystem::path& home) {
  return home / ".config" / build::APP_IDENTIFIER / "cli.json";
}

inline std::string discovery_record(std::uint16_t port, const std::string& token = "tok") {
  return R"({"port":)" + std::to_string(port) + R"(,"token":")" + token + R"(","version":"1","appIdentifier":"x"})";
}

// Writes `text` to `path` (creating its parents) with `mode`; gives `path`.
inline std::filesystem::path write_discovery(const std::filesystem::path& path, const std::string& text,
                                             mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

}  // namespace ledrix::test
