// Discovery-file decoding: never crashes, and a decoded record survives a
// round trip through the object form.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "ledrix_lib/mcp/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ledrix::mcp::discovery::decode_cli_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = decode_cli_json(text);
  if (!record) return 0;
  const std::string again = "{\"port\":" + std::to_string(record->port) +
                            ",\"token\":" + boost::json::serialize(boost::json::string(record->token)) +
                            ",\"version\":" + boost::json::serialize(boost::json::string(record->version)) +
                            ",\"appIdentifier\":" +
                            boost::json::serialize(boost::json::string(record->appIdentifier)) + "}";
  if (decode_cli_json(again) != record) std::abort();
  return 0;
}
