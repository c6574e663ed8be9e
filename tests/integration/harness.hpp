// Running the built service as a process and talking raw HTTP/1.x to it over its socket.
#ifndef TRAMET_UI_TESTS_INTEGRATION_HARNESS_HPP_
#define TRAMET_UI_TESTS_INTEGRATION_HARNESS_HPP_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::testing_support {

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ProcessOptions {
  std::string binary;
  std::vector<std::string> args;
  // Variables to set (value) or unset (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;           // empty: the test's working directory
  long nofile_limit = 0;     // >0: soft and hard RLIMIT_NOFILE of the child
  bool close_stdout = false;  // start with standard output closed
  int stdout_fd = -1;         // >=0: this descriptor of the test is the child's standard output
};

// A child process whose standard output and error are collected into files.
class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until standard output contains `text`, or the process exits, or `timeout` passes.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` (when non-zero) and waits for the exit. Returns the exit status, or
  // 128 + the signal number when the child was killed by a signal, or -1 on time-out.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the child to exit by itself.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();

 private:
  std::string out_path_;
  std::string err_path_;
  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The service started on a temporary socket directory, ready once its socket is bound.
class Service {
 public:
  struct Options {
    std::map<std::string, std::optional<std::string>> env;
    std::string binary;  // empty: the default build of the service
    long nofile_limit = 0;
    bool close_stdout = false;
    // >=0: the service's standard output is this descriptor (for example a pipe that the test
    // holds), and its log cannot be watched for readiness.
    int stdout_fd = -1;
  };
  Service();
  explicit Service(Options options);
  // Stops the service with SIGTERM if it still runs; a sanitizer report on its standard
  // error fails the current test.
  ~Service();

  const std::string& socket_dir() const { return dir_.path(); }
  std::string socket_path() const;
  std::string rest_socket_path() const;
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// A test suite whose tests share one service process, started before the first test of the
// suite and stopped after the last. `Suite` is the deriving fixture (each gets its own
// process); `Base` is testing::Test or a testing::TestWithParam<...>.
template <typename Suite, typename Base = ::testing::Test>
class SharedService : public Base {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static inline Service* service_ = nullptr;
};

// The substitute Tramet server on a given REST socket path.
class FakeTramet {
 public:
  explicit FakeTramet(const std::string& socket_path, std::vector<std::string> args = {});
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
};

// A backend on a Unix socket that records every request it receives, raw, and answers each
// connection with the bytes `answer` returns for it (then closes the connection). An empty
// answer closes without a word.
class ScriptedBackend {
 public:
  using Answer = std::function<std::string(const std::string& raw_request)>;
  ScriptedBackend(const std::string& socket_path, Answer answer);
  ~ScriptedBackend();
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  // An answer of exactly this text holds the connection open, without answering, until the
  // caller of the backend closes it.
  static constexpr const char* kHold = "<hold>";

  int connections() const { return connections_.load(); }
  // How many held connections the other side has closed.
  int closed_while_held() const { return closed_while_held_.load(); }
  // The raw bytes of every request received so far, in arrival order.
  std::vector<std::string> requests() const;
  // Waits until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the other side has closed `n` held connections.
  bool wait_for_closed_while_held(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  std::string path_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_while_held_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// One raw client connection.
class Client {
 public:
  explicit Client(const std::string& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // Reads until the peer closes (or `timeout`), returning everything received.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads whatever arrives within `timeout`; empty when nothing came.
  std::string read_some(std::chrono::milliseconds timeout);
  // True when the peer closed the connection (reads end of stream) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the peer has read every byte sent so far (nothing of it is left queued in the
  // socket), so that what it does next follows from those bytes alone.
  bool wait_until_read_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close();

  // Buffered bytes received but not yet consumed by `read_response`.
  std::string pending;

 private:
  int fd_ = -1;
};

// A parsed response.
struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  int count(const std::string& name) const;
};

// Reads one complete response from `client` (using and refilling `client.pending`). For an
// answer to HEAD pass `head_request`. Returns nullopt when the connection closed first or the
// bytes are not a valid response.
std::optional<Response> read_response(Client& client, bool head_request = false,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends `request` on a new connection and reads one response.
std::optional<Response> round_trip(const std::string& socket_path, const std::string& request,
                                 bool head_request = false);

// GET `target` with HTTP/1.1 and "connection: close".
std::optional<Response> get(const std::string& socket_path, const std::string& target,
                            const std::string& extra_headers = "");

// The paths of the built programs.
std::string service_binary();
std::string linked_templates_binary();
std::string linked_templates_dir();
std::string fake_tramet_binary();
std::string source_dir();

// True when `text` (a process's standard error) holds a sanitizer report.
bool has_sanitizer_report(const std::string& text);

// Counts the open file descriptors of `pid`.
int open_descriptors(pid_t pid);

}  // namespace drovik_tramet_ui::testing_support

#endif  // TRAMET_UI_TESTS_INTEGRATION_HARNESS_HPP_
