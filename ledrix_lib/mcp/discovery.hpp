#pragma once

// The discovery file cli.json that the running app leaves in its per-user
// directory: where it is, whether it can be trusted, and what it says.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ledrix_lib/result.hpp"

namespace ledrix::mcp::discovery {

struct CliJson {
  std::uint16_t port = 0;
  std::string token;
  std::string version;
  std::string appIdentifier;
  bool operator==(const CliJson&) const = default;
};

inline constexpr std::string_view NO_CONFIG_DIR_MESSAGE = "could not resolve the OS config dir";

// {config dir}/{application identifier}/cli.json, from the platform's
// directory lookup alone; touches nothing on disk.
Result<std::filesystem::path> cli_json_path_standalone();

// The record in the file at `path`, when the file is private to its owner
// (no group or other permission bits), a regular file reached without a final
// symbolic link, valid UTF-8 and a well-formed record. No value otherwise.
std::optional<CliJson> read_trusted_cli_json(const std::filesystem::path& path);

// Decodes the text of a discovery file: one JSON object with exactly one
// each of "port", "token", "version" and "appIdentifier" (other members
// ignored), or a four-element array in that order.
std::optional<CliJson> decode_cli_json(std::string_view text);

// The text of a discovery file for `record`: one JSON object with the four
// members in the order above, and a line feed. decode_cli_json reads it back.
std::string encode_cli_json(const CliJson& record);

}  // namespace ledrix::mcp::discovery
