// fake_tramet: a substitute Tramet server that answers the REST calls the UI forwards.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "http/net.hpp"
#include "options.hpp"
#include "socket_paths.hpp"

namespace {

namespace fake = drovik_tramet_ui::fake_tramet;
namespace net = drovik_tramet_ui::net;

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
  net::io_context ioc(static_cast<int>(threads));

  fake::Acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(net::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(net::local::stream_protocol::endpoint(path), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + path + ": " + ec.message());

  auto state = std::make_shared<fake::ServerState>();
  state->default_mode = options->default_mode;
  state->verbose = options->verbose;

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ioc.stop();
  });
  net::co_spawn(ioc, fake::accept_loop(acceptor, state), net::detached);

  std::cout << "fake_tramet: listening on unix:" << path << std::endl;

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();

  std::filesystem::remove(path, fs_error);
  return 0;
}
