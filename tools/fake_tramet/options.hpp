// The command line of the substitute server.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_OPTIONS_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_OPTIONS_HPP_

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "failure.hpp"
#include "plan.hpp"

namespace drovik_tramet_ui::fake_tramet {

struct Options {
  std::string socket_path;   // empty: the family's REST socket location
  unsigned threads = 0;      // 0: one per processor
  QueryParams default_mode;  // applied to every request before its own query
  bool verbose = false;
  bool help = false;
};

// Parses the arguments after the program name. --mode takes a fake name ("echo") or a whole
// query ("fake=chunked&delay_ms=20"); both are checked here so that a typo fails at start-up.
boost::system::result<Options, Failure> parse_options(const std::vector<std::string_view>& args);

// Returns the --help text.
std::string usage();

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_OPTIONS_HPP_
