/*
 * Turns the command line into an Options value and supplies the help text. Arguments are read from
 * left to right, and an option's value may be joined with "=" or follow as the next argument. Mode
 * values go through the same query parser and plan check as request queries, so both share one
 * syntax. The first bad argument ends parsing with a Failure.
 */
#include "options.hpp"

#include <charconv>

namespace drovik_tramet_ui::fake_tramet {

boost::system::result<Options, Failure> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool has_inline_value = false;
    // The split is at the first "=", so `--mode=fake=chunked` gives the option `--mode` and the
    // value `fake=chunked`.
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_inline_value = true;
    }
    // Without an inline value this advances the outer loop's `i` past the argument it consumes, so
    // a branch must call it no more than once.
    auto take_value = [&]() -> boost::system::result<std::string_view, Failure> {
      if (has_inline_value) return value;
      if (i + 1 >= args.size()) return Failure{"option " + std::string(arg) + " needs a value"};
      return args[++i];
    };

    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this flag, so a bad argument later in the line still fails.
      options.help = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--socket") {
      auto v = take_value();
      if (!v) return v.error();
      if (v->empty()) return Failure{"--socket needs a non-empty path"};
      options.socket_path = std::string(*v);
    } else if (arg == "--threads") {
      auto v = take_value();
      if (!v) return v.error();
      unsigned n = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // `from_chars` stops at the first character that is no digit, so the end is compared too:
      // "8x" is refused. Zero is refused as well, which keeps it free to mean the default.
      if (v->empty() || ec != std::errc{} || end != v->data() + v->size() || n < 1 || n > 1024) {
        return Failure{"--threads needs a number from 1 to 1024, got \"" + std::string(*v) + "\""};
      }
      options.threads = n;
    } else if (arg == "--mode") {
      auto v = take_value();
      if (!v) return v.error();
      // A bare name is widened to a query: "echo" becomes "fake=echo", while
      // "fake=chunked&delay_ms=20" stays as it is.
      const std::string text = v->find('=') == std::string_view::npos
                                   ? "fake=" + std::string(*v)
                                   : std::string(*v);
      QueryParams params = parse_query(text);
      // This plan is thrown away; it serves to validate the parameters, which are stored
      // unapplied.
      Plan check;
      if (auto applied = apply_params(params, check); !applied) {
        return Failure{"--mode: " + applied.error().description};
      }
      // Repeated --mode options accumulate in order, so for a key that overrides, the last one
      // wins.
      options.default_mode.insert(options.default_mode.end(), params.begin(), params.end());
    } else {
      // `args[i]` is quoted because `arg` may have lost its inline value.
      return Failure{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  return options;
}

std::string usage() {
  return R"(Usage: fake_tramet [--socket PATH] [--threads N] [--mode MODE] [--verbose]

A substitute Tramet server for development, demos, tests and benchmarks. It serves
OpenAI-shaped answers over HTTP/1.1 on a Unix socket.

  --socket PATH   listen here instead of $DROVIK_SOCKET_DIR/drovik_tramet/rest.sock
                  (or ~/drovik/var/sockets/drovik_tramet/rest.sock)
  --threads N     worker threads (default: one per processor)
  --mode MODE     default plan for every request: a fake name such as "echo" or "close",
                  or a query such as "fake=chunked&delay_ms=20"; a request's own query
                  comes after it and wins. /_fake/* routes ignore it.
  --verbose, -v   print one line per answered request
  --help, -h      show this text

Routes: GET /v1/models[?owned_by=OWNER], POST /v1/chat/completions, POST /v1/embeddings,
POST /v1/audio/speech, POST /v1/audio/transcriptions, GET /metrics, GET /_fake/stats.

Query keys on any request:
  fake=echo|close|malformed|broken_body|close_after_head|partial_head|bad_chunk|eof_body
  fake=chunked, fake=interim (combinable with each other and with the above: fake=a,b)
  delay_ms=N  chunk_delay_ms=N  status=N  body=TEXT  ctype=TYPE  size=N  header=Name:%20value

Prints "fake_tramet: listening on unix:PATH" once bound. SIGINT or SIGTERM removes the
socket file and exits 0.
)";
}

}  // namespace drovik_tramet_ui::fake_tramet
