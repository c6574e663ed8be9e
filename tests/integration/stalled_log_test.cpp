// The service with a standard output that nobody reads: a pipe that the test holds and
// fills. Every forward fails (there is no backend), so every forward logs a WARN line.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace drovik_tramet_ui::testing_support {
namespace {

constexpr const char* kLostNotice =
    "[drovik_tramet_ui log] Unable to write an event to the output. Error: Resource "
    "temporarily unavailable (os error 11)\n\n";

// The read end of a pipe whose write end is the service's standard output.
class LogPipe {
 public:
  LogPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  ~LogPipe() {
    if (read_end_ >= 0) ::close(read_end_);
    close_write_end();
  }
  int write_end() const { return write_end_; }
  void close_write_end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  // Fills what room is left in the pipe, through a non-blocking description of the test's
  // own, so that the next line the service writes finds no room at all. Returns the bytes
  // written: whole "filler" lines, then single line feeds for the last bytes of room.
  std::size_t fill() {
    const std::string path = "/proc/self/fd/" + std::to_string(read_end_);
    const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) throw std::runtime_error("cannot open the pipe for filling");
    std::size_t total = 0;
    const std::string line = "filler\n";
    for (const std::string& piece : {line, std::string("\n")}) {
      for (;;) {
        const ssize_t n = ::write(filler, piece.data(), piece.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
    }
    ::close(filler);
    return total;
  }

  // Reads everything the pipe holds now, without waiting.
  std::string drain() {
    ::fcntl(read_end_, F_SETFL, ::fcntl(read_end_, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// Every line of `text` is a filler line, an empty line, or one whole log line.
void expect_whole_lines(const std::string& text) {
  static const std::regex kLogLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  (INFO|WARN) drovik_tramet_ui(::api)?: .+)");
  ASSERT_TRUE(text.empty() || text.back() == '\n') << "the output ends inside a line";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line == "filler") continue;
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << "not a whole log line: " << line;
  }
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StalledLog, ServingGoesOnAndLostLinesAreCountedUntilTheOutputDrains) {
  LogPipe log;
  Service service({.stdout_fd = log.write_end()});
  log.close_write_end();  // the service holds the only write end now
  const std::string sock = service.socket_path();
  ASSERT_GT(log.fill(), 0u);

  // Each failed forward logs a line the full pipe cannot take. The first waits for room
  // until the log gives up on it; the others are dropped at once. All get their answer.
  constexpr int kForwards = 20;
  for (int i = 0; i < kForwards; ++i) {
    auto r = get(sock, "/v1/models");
    ASSERT_TRUE(r) << "forward " << i << " got no answer";
    EXPECT_EQ(r->status, 502);
  }
  std::string err = service.process().stderr_text();
  EXPECT_EQ(count(err, kLostNotice), 1) << "one notice for the stall, not one per line:\n" << err;

  // With the pipe still full, probes on every worker loop are answered, and so is the page.
  std::vector<std::future<std::optional<Response>>> probes;
  for (int i = 0; i < 16; ++i) {
    probes.push_back(std::async(std::launch::async, [&] { return get(sock, "/health"); }));
  }
  for (auto& probe : probes) {
    auto r = probe.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto page = get(sock, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Everything in the pipe so far: the start-up lines, whole, then the filler.
  const std::string before = log.drain();
  EXPECT_NE(before.find("INFO drovik_tramet_ui: Tramet UI: unix:"), std::string::npos);
  EXPECT_EQ(before.find("REST proxy error"), std::string::npos);
  expect_whole_lines(before);

  // The pipe has room again: the next line goes out, and one notice counts the lost ones.
  auto r = get(sock, "/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  err = service.process().stderr_text();
  EXPECT_NE(err.find("[drovik_tramet_ui log] " + std::to_string(kForwards) +
                     " events were not written to the output while it took nothing.\n\n"),
            std::string::npos)
      << err;
  const std::string after = log.drain();
  EXPECT_EQ(count(after, "WARN drovik_tramet_ui::api: REST proxy error: "), 1) << after;
  expect_whole_lines(after);

  // Full again, and then the shutdown's own lines find no room: the service still stops
  // at once, with status 0, and removes its socket.
  ASSERT_GT(log.fill(), 0u);
  EXPECT_EQ(service.process().stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
  err = service.process().stderr_text();
  EXPECT_EQ(count(err, kLostNotice), 2) << err;
  expect_whole_lines(log.drain());
}

}  // namespace
}  // namespace drovik_tramet_ui::testing_support
