// Entry point of the ledrix command.

#include <malloc.h>

#include <csignal>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "ledrix_lib/cli.hpp"
#include "ledrix_lib/ledrix.hpp"
#include "ledrix_lib/output.hpp"
#include "ledrix_lib/text.hpp"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Everything after this point works on text, so a byte string that is
    // not UTF-8 is refused here, before anything runs.
    if (!ledrix::text::is_valid_utf8(arg)) {
      return ledrix::output::error_line("argument " + std::to_string(i) + " is not valid UTF-8", 2);
    }
    args.push_back(std::move(arg));
  }
  return ledrix::run_cli_invocation(ledrix::cli::classify_args(args));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must show up as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A run lives for one request, so memory it frees is not handed back to
  // the system: trimming the heap costs a system call and a TLB flush when
  // the reply's read buffer goes, and nothing would use what it gives back.
  (void)mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  // The layers below report failures as values; what is thrown all the same
  // (memory running out, say) still ends the run with one line.
  // The messages are fixed texts, so reporting needs no memory.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return ledrix::output::to_stderr("ledrix: out of memory\n", 1);
  } catch (...) {
    return ledrix::output::to_stderr("ledrix: unexpected internal failure\n", 1);
  }
}
