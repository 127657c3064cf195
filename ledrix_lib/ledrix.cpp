#include "ledrix_lib/ledrix.hpp"

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/cli_skill.hpp"
#include "ledrix_lib/output.hpp"

namespace ledrix {

int run_cli_invocation(cli::Invocation invocation) {
  struct Dispatch {
    int operator()(const cli::Launch&) const { return output::to_stderr(USAGE_TEXT, 2); }
    int operator()(const cli::Open&) const { return output::to_stderr(USAGE_TEXT, 2); }
    int operator()(const cli::HelpOrVersion& h) const {
      return output::to_stdout(h.help ? USAGE_TEXT : VERSION_TEXT, 0);
    }
    int operator()(const cli::Skill& s) const { return cli_skill::run_skill(s.args); }
    int operator()(const cli::Agent& a) const { return cli_client::run_agent(a.name, a.args); }
  };
  return std::visit(Dispatch{}, invocation);
}

}  // namespace ledrix
