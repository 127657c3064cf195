#pragma once

// The HTTP status that answers each kind of error: the one place where the
// server turns the codes of the layers below into statuses.

#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

unsigned http_status(ErrorCode code);

}  // namespace ledrix::headless
