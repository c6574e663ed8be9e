// fake_tramet: a substitute Tramet server that answers the REST calls the UI forwards.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "http/listener.hpp"
#include "http/net.hpp"
#include "options.hpp"
#include "socket_paths.hpp"

namespace {

namespace fake = drovik_tramet_ui::fake_tramet;
namespace net = drovik_tramet_ui::net;
namespace http = drovik_tramet_ui::http;

// Allocations up to this size come from the heap, not from a mapping of their own.
constexpr int kHeldAllocation = 64 << 20;

int fail(const std::string& message) {
  std::cerr << "fake_tramet: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = fake::parse_options(args);
  if (!options) {
    std::cerr << "fake_tramet: " << options.error().description << "\n\n" << fake::usage();
    return 2;
  }
  if (options->help) {
    std::cout << fake::usage();
    return 0;
  }

  std::signal(SIGPIPE, SIG_IGN);
  // A call's request and answer are held whole, megabytes for an upload. Left to the allocator's
  // defaults, each such buffer is mapped afresh and given back when the call ends, so every
  // call faults its pages in again, which costs more than the call's own work. Kept on the
  // heap instead, the next call reuses them.
  ::mallopt(M_MMAP_THRESHOLD, kHeldAllocation);
  ::mallopt(M_TRIM_THRESHOLD, 4 * kHeldAllocation);
  const std::string path = options->socket_path.empty()
                               ? drovik_tramet_ui::server_rest_socket_path()
                               : options->socket_path;

  std::error_code fs_error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, fs_error);
    if (fs_error) return fail("cannot create " + parent.string() + ": " + fs_error.message());
  }
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, fs_error))) {
    std::filesystem::remove(path, fs_error);
    if (fs_error) return fail("cannot remove the old socket " + path + ": " + fs_error.message());
  }

  const unsigned threads =
      options->threads > 0 ? options->threads : std::max(1u, std::thread::hardware_concurrency());

  // The main thread accepts and deals each connection to the worker loop with the fewest;
  // every loop runs on a thread of its own and serves its connections without locks. One
  // context shared by all the threads would hand every event from thread to thread, and spend
  // more processor time on that than on the answers.
  auto listener = http::bind_listener(path);
  if (!listener) return fail("cannot listen on " + path + ": " + listener.error());
  net::io_context main_context(1);
  net::local::stream_protocol::acceptor acceptor(main_context);
  boost::system::error_code ec;
  acceptor.assign(net::local::stream_protocol(), *listener, ec);
  if (ec) {
    ::close(*listener);
    std::filesystem::remove(path, fs_error);
    return fail("cannot listen on " + path + ": " + ec.message());
  }

  auto state = std::make_shared<fake::ServerState>();
  state->default_mode = options->default_mode;
  state->verbose = options->verbose;

  std::optional<http::WorkerPool> pool;
  try {
    pool.emplace(threads, 1);
  } catch (const std::exception& e) {
    std::filesystem::remove(path, fs_error);
    return fail(std::string("cannot start the worker threads: ") + e.what());
  }

  net::signal_set signals(main_context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  int accept_error = 0;
  net::co_spawn(main_context,
                http::accept_loop(acceptor, *pool,
                                  std::make_shared<const http::StartConnections>(
                                      fake::serve_substitute(state))),
                [&](std::exception_ptr, int error) {
                  accept_error = error;
                  main_context.stop();
                });

  std::cout << "fake_tramet: listening on unix:" << path << std::endl;
  main_context.run();
  pool->stop();
  pool.reset();

  std::filesystem::remove(path, fs_error);
  if (accept_error != 0 && accept_error != ECANCELED) {
    return fail("accepting failed: " + std::string(std::strerror(accept_error)));
  }
  return 0;
}
