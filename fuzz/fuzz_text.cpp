// UTF-8 repair and trimming: the repaired text is always valid, valid text
// is left alone, and trimming returns a valid slice of its input.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ledrix_lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::text;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = decode_utf8_lossy(input);
  if (!is_valid_utf8(repaired)) std::abort();
  if (is_valid_utf8(input) && repaired != input) std::abort();
  const std::string_view trimmed = trim_white_space(repaired);
  if (!is_valid_utf8(trimmed)) std::abort();
  if (trim_white_space(trimmed) != trimmed) std::abort();
  if (repaired.find(trimmed) == std::string::npos) std::abort();
  return 0;
}
