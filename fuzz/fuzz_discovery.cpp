// Discovery-file decoding: never crashes, and a decoded record survives a
// round trip through the encoder.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ledrix_lib/mcp/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::mcp::discovery;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = decode_cli_json(text);
  if (!record) return 0;
  if (decode_cli_json(encode_cli_json(*record)) != record) std::abort();
  return 0;
}
