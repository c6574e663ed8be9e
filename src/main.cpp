// Process entry: the start-up steps in their order, the serving loop on the main thread, and
// shutdown.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/result.hpp>

#include "api/create_router.hpp"
#include "api/route_table.hpp"
#include "api/ui_state.hpp"
#include "http/listener.hpp"
#include "http/net.hpp"
#include "http/os_error.hpp"
#include "log/log.hpp"
#include "routes/identity.hpp"
#include "socket_paths.hpp"
#include "templates/template_set.hpp"
#include "text.hpp"

namespace drovik_tramet_ui {
namespace {

using http::os_error_text;
using log::kTargetMain;

constexpr int kFatalStatus = 101;

// A forwarded call holds its caller's body whole, up to 2 MiB. With the allocator's defaults a
// block that size is mapped for the call and given back at its end (or the heap top it leaves
// is returned to the system), so every upload faults its pages in afresh: on a virtual machine
// that cost several times the call's own work. Blocks below `kMappedAllocation` come from the
// heap, and up to `kKeptHeapTop` of free heap top stays with the process for the next call.
// What is kept after a burst of uploads is a few megabytes per worker thread at most; larger
// answers are still mapped and given back whole.
constexpr int kMappedAllocation = 4 << 20;
constexpr int kKeptHeapTop = 8 << 20;

void keep_call_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
  ::mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
}

// How start-up or the serving loop ended.
struct ProcessEnd {
  int status = 0;        // 0, 1 or 101
  std::string message;  // "Error: " text for 1, the fatal message for 101
};

ProcessEnd error_outcome(std::string text) { return {1, std::move(text)}; }
ProcessEnd fatal_outcome(std::string text) { return {kFatalStatus, std::move(text)}; }

// Installs the SIGINT and SIGTERM handlers and waits for the first of the two signals.
// Returns the signal's number, or the fatal message when a handler could not be installed.
net::awaitable<boost::system::result<int, std::string>> wait_for_signal(net::signal_set& signals) {
  beast::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return "failed to install Ctrl+C handler";
  signals.add(SIGTERM, ec);
  if (ec) co_return "failed to install SIGTERM handler";
  for (;;) {
    auto [wait_ec, number] = co_await signals.async_wait(use_tuple);
    if (wait_ec) continue;
    if (number == SIGINT) {
      TRAMET_INFO(kTargetMain, "Received SIGINT, shutting down...");
    } else {
      TRAMET_INFO(kTargetMain, "Received SIGTERM, shutting down...");
    }
    co_return number;
  }
}

// The listening socket bound at `socket_path`, its directories created first and an old entry
// removed, ready for the main loop.
boost::system::result<net::local::stream_protocol::acceptor, ProcessEnd> open_listener(
    net::io_context& main_context, const std::string& socket_path) {
  const std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return error_outcome(os_error_text(ec.value()));
  }
  (void)::unlink(socket_path.c_str());
  auto listener = http::bind_listener(socket_path);
  if (!listener) return error_outcome(listener.error());
  net::local::stream_protocol::acceptor acceptor(main_context);
  beast::error_code assign_ec;
  acceptor.assign(net::local::stream_protocol(), *listener, assign_ec);
  if (assign_ec) {
    ::close(*listener);
    return error_outcome(http::error_text(assign_ec));
  }
  return acceptor;
}

// Accepts connections and waits for a signal, both at once on the main thread, until either
// ends; then stops accepting.
ProcessEnd serve(net::io_context& main_context, net::local::stream_protocol::acceptor& acceptor,
              const std::string& socket_path, http::WorkerPool& pool,
              std::shared_ptr<const http::StartConnections> start, net::signal_set& signals) {
  using SignalResult = boost::system::result<int, std::string>;
  using net::experimental::awaitable_operators::operator||;
  std::optional<std::variant<int, SignalResult>> ended;
  net::co_spawn(main_context,
                http::accept_loop(acceptor, pool, std::move(start)) || wait_for_signal(signals),
                [&](std::exception_ptr failure, std::variant<int, SignalResult> result) {
                  if (!failure) ended = std::move(result);
                });
  main_context.run();

  beast::error_code ignored;
  if (!ended) {
    acceptor.close(ignored);
    return error_outcome("the serving loop ended unexpectedly");
  }
  if (ended->index() == 0) {
    acceptor.close(ignored);
    return error_outcome(os_error_text(std::get<0>(*ended)));
  }
  const SignalResult& signal = std::get<1>(*ended);
  if (!signal) return fatal_outcome(signal.error());
  TRAMET_INFO(kTargetMain, "Shutting down, cleaning up socket...");
  (void)::unlink(socket_path.c_str());
  acceptor.close(ignored);
  return {};
}

// The start-up steps in their order, ending in the serving loop.
ProcessEnd start_and_serve(net::io_context& main_context, http::WorkerPool& pool,
                        net::signal_set& signals) {
  if (std::string error = log::install(); !error.empty()) return error_outcome(error);
  TRAMET_INFO(kTargetMain, "Starting Drovik Tramet UI");

  auto loaded = templates::load_templates(TRAMET_UI_TEMPLATE_DIR);
  if (loaded.error) return fatal_outcome("Failed to load templates: " + *loaded.error);
  auto template_set = std::make_shared<const templates::TemplateSet>(std::move(loaded.templates));
  TRAMET_INFO(kTargetMain, "Loaded ", template_set->size(), " templates");

  auto rest_path = std::make_shared<const std::string>(utf8_lossy(server_rest_socket_path()));
  api::UiState state{std::move(template_set), std::move(rest_path)};
  api::RouteTable table = api::create_router(std::move(state));
  table.add_route("/health", api::MethodTable().get(api::plain(&routes::health_handler)));
  table.add_route("/.well-known/drovikservice.json",
                  api::MethodTable().get(api::plain(&routes::discovery_handler)));
  auto start = std::make_shared<const http::StartConnections>(
      http::serve_through(std::make_shared<const api::RouteTable>(std::move(table)), &pool));

  const std::string socket_path = ui_socket_path();
  auto acceptor = open_listener(main_context, socket_path);
  if (!acceptor) return acceptor.error();
  TRAMET_INFO(kTargetMain, "Tramet UI: unix:", utf8_lossy(socket_path));

  return serve(main_context, *acceptor, socket_path, pool, std::move(start), signals);
}

// Builds the runtime, runs start-up and the serving loop, shuts the runtime down and reports
// how it all ended. Returns the exit status.
int run() {
  http::raise_descriptor_limit();
  keep_call_buffers();
  std::optional<http::WorkerPool> pool;
  // The main loop and the signal set open descriptors of their own (epoll, the signal pipe).
  std::optional<net::io_context> main_context;
  std::optional<net::signal_set> signals;
  try {
    pool.emplace(http::available_processors());
    main_context.emplace(1);
    signals.emplace(*main_context);
  } catch (const std::exception&) {
    std::fputs("drovik_tramet_ui: fatal: Failed building the Runtime\n", stderr);
    return kFatalStatus;
  }

  const ProcessEnd outcome = start_and_serve(*main_context, *pool, *signals);

  // Connection tasks still running are dropped at their next pause; their sockets close as the
  // pool goes away, without an answer.
  pool->stop();
  pool.reset();

  // The handlers stay in place until the process ends: block both signals before the signal
  // set restores their default action on its way out.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);

  if (outcome.status == 1) {
    std::fprintf(stderr, "Error: %s\n", outcome.message.c_str());
  } else if (outcome.status == kFatalStatus) {
    std::fprintf(stderr, "drovik_tramet_ui: fatal: %s\n", outcome.message.c_str());
  }
  return outcome.status;
}

}  // namespace
}  // namespace drovik_tramet_ui

int main() {
  // Writing to a connection whose peer has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  drovik_tramet_ui::http::hold_standard_descriptors();
  return drovik_tramet_ui::run();
}
