#include "ledrix_lib/cli_skill.hpp"

namespace ledrix::cli_skill {

int run_skill(std::span<const std::string>) { return 2; }

Result<std::filesystem::path> install_skill_to(const std::optional<std::filesystem::path>&) {
  return Error{"not built yet"};
}

}  // namespace ledrix::cli_skill
