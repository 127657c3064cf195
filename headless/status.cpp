/*
 * Finds the HTTP status for an error code by scanning a constant table from the top, so `stale`
 * gives 412.
 */
#include "headless/status.hpp"

#include <array>
#include <utility>

namespace ledrix::headless {
namespace {

// The length must match the rows: a missing one would leave a zeroed pair with status 0.
constexpr std::array<std::pair<ErrorCode, unsigned>, 15> STATUSES{{
    {ErrorCode::other, 500},
    {ErrorCode::bad_request, 400},
    {ErrorCode::bad_path, 400},
    {ErrorCode::outside_vault, 400},
    {ErrorCode::not_found, 404},
    {ErrorCode::conflict, 409},
    {ErrorCode::forbidden, 403},
    {ErrorCode::too_large, 413},
    {ErrorCode::not_text, 415},
    {ErrorCode::unavailable, 503},
    {ErrorCode::no_space, 507},
    {ErrorCode::io, 500},
    {ErrorCode::internal, 500},
    {ErrorCode::unprocessable, 422},
    {ErrorCode::stale, 412},
}};

}  // namespace

unsigned http_status(ErrorCode code) {
  for (const auto& [c, status] : STATUSES) {
    if (c == code) return status;
  }
  // A code without a row ends here; nothing at compile time reports it.
  return 500;
}

}  // namespace ledrix::headless
