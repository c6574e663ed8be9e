// The listener over real Unix sockets: connections dealt out to the worker loops and handed over
// in one batch per loop and round (and per batch limit), none lost or doubled; transient accept
// errors survived, others ending accepting with their errno; and descriptors that no loop took
// closed when the pool goes.
#include "http/listener.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/unix_address.hpp"
#include "log/log.hpp"

namespace drovik_tramet_ui::http {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "listener-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool has_flag(int fd, int get, int flag) { return (::fcntl(fd, get) & flag) != 0; }

// A connected client of the socket at `path` (blocking), or -1.
int connect_client(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until `fd`'s peer closes its end or sends something; true when it closed.
bool peer_closed(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// True when `fd`'s peer has closed its end already.
bool peer_closed_already(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

struct BindCase {
  const char* name;
  std::string (*path)(const std::string& dir);
  const char* error;  // nullptr: binds
};

const BindCase kBindCases[] = {
    {"InADirectory", [](const std::string& dir) { return dir + "/ui.sock"; }, nullptr},
    {"MissingDirectory", [](const std::string& dir) { return dir + "/missing/ui.sock"; },
     "No such file or directory (os error 2)"},
    {"TakenPath",
     [](const std::string& dir) {
       std::filesystem::create_directory(dir + "/taken");
       return dir + "/taken";
     },
     "Address already in use (os error 98)"},
    {"PathTooLong",
     [](const std::string& dir) { return dir + "/" + std::string(108, 's'); },
     "path must be shorter than SUN_LEN"},
};

class BindListener : public testing::TestWithParam<BindCase> {};

TEST_P(BindListener, BindsAListeningSocketOrSaysWhy) {
  const BindCase& c = GetParam();
  TempDir dir;
  const std::string path = c.path(dir.path());
  auto fd = bind_listener(path);
  if (c.error != nullptr) {
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), c.error);
    return;
  }
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(has_flag(*fd, F_GETFL, O_NONBLOCK));
  EXPECT_TRUE(has_flag(*fd, F_GETFD, FD_CLOEXEC));
  int listening = 0;
  socklen_t size = sizeof listening;
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
  EXPECT_NE(listening, 0);
  const int client = connect_client(path);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(*fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, BindListener, testing::ValuesIn(kBindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Connections are packed onto the first loops, `kConnectionsPacked` each, and a loop whose
// connections end takes new ones again; once every loop has its share, the one with the
// fewest takes the next.
TEST(WorkerPool, PacksConnectionsOntoTheFirstLoopsUntilEachHasItsShare) {
  WorkerPool pool(3);
  auto deal = [&](std::size_t count) {
    std::vector<std::size_t> counts(pool.size());
    for (std::size_t i = 0; i < count; ++i) ++counts.at(pool.next());
    return counts;
  };
  EXPECT_EQ(deal(kConnectionsPacked), (std::vector<std::size_t>{kConnectionsPacked, 0, 0}));
  EXPECT_EQ(deal(1), (std::vector<std::size_t>{0, 1, 0}));
  pool.ended(0).add_one();
  pool.ended(0).add_one();
  EXPECT_EQ(deal(2), (std::vector<std::size_t>{2, 0, 0})) << "room made on the first loop";
  EXPECT_EQ(deal(2 * kConnectionsPacked - 1), (std::vector<std::size_t>{0, kConnectionsPacked - 1, kConnectionsPacked}));
  // Every loop has its share now: the fewest, the first of equals, takes each next one.
  pool.ended(1).add_one();
  EXPECT_EQ(deal(4), (std::vector<std::size_t>{1, 2, 1}));
}

// Packed one to a loop, each connection goes to the loop with the fewest open, the first of
// equals: connections that each keep a processor busy never share a loop while one is idle.
TEST(WorkerPool, PackedOneToALoopDealsEachConnectionToTheLoopWithTheFewest) {
  WorkerPool pool(3, 1);
  auto deal = [&](std::size_t count) {
    std::vector<std::size_t> counts(pool.size());
    for (std::size_t i = 0; i < count; ++i) ++counts.at(pool.next());
    return counts;
  };
  EXPECT_EQ(deal(3), (std::vector<std::size_t>{1, 1, 1}));
  pool.ended(1).add_one();
  EXPECT_EQ(deal(1), (std::vector<std::size_t>{0, 1, 0})) << "the loop that had one end";
  EXPECT_EQ(deal(4), (std::vector<std::size_t>{2, 1, 1}));
}

TEST(WorkerPool, RunsEachLoopOnItsOwnThread) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    net::post(pool.loop(i), [&] {
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return threads.size() == pool.size(); });
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// What the worker loops were handed: for each loop, the size of each batch in order, and the
// number each connection's client sent before it was accepted.
class Handed {
 public:
  explicit Handed(WorkerPool& pool) : pool_(pool), batches_(pool.size()) {}

  std::shared_ptr<const StartConnections> recorder() {
    return std::make_shared<const StartConnections>(
        [this](net::io_context& loop, std::vector<Socket>& sockets, EndedConnections&) {
          std::size_t index = 0;
          while (&pool_.loop(index) != &loop) ++index;
          EXPECT_TRUE(loop.get_executor().running_in_this_thread());
          const std::lock_guard lock(mutex_);
          batches_[index].push_back(sockets.size());
          for (Socket& socket : sockets) {
            int number = -1;
            EXPECT_EQ(::recv(socket.native_handle(), &number, sizeof number, 0),
                      static_cast<ssize_t>(sizeof number));
            numbers_.push_back(number);
          }
          changed_.notify_all();
        });
  }

  // Waits until `count` connections were handed over in all, or `give_up` was called.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return given_up_ || numbers_.size() >= count; });
  }
  void give_up() {
    const std::lock_guard lock(mutex_);
    given_up_ = true;
    changed_.notify_all();
  }

  std::vector<std::vector<std::size_t>> batches() {
    const std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<int> numbers() {
    const std::lock_guard lock(mutex_);
    return numbers_;
  }

 private:
  WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::size_t>> batches_;
  std::vector<int> numbers_;
  bool given_up_ = false;
};

// A listening socket in a temporary directory, with an acceptor for it on `main`.
struct Listening {
  TempDir dir;
  std::string path = dir.path() + "/ui.sock";
  net::io_context main{1};
  net::local::stream_protocol::acceptor acceptor{main};

  Listening() {
    auto fd = bind_listener(path);
    EXPECT_TRUE(fd);
    if (fd) acceptor.assign(net::local::stream_protocol(), *fd);
  }

  // Runs `accept_loop` on `main` until the acceptor is closed or accepting fails; returns the
  // errno it ended with. `until_handed` closes the acceptor once that many were handed over.
  std::optional<int> run(WorkerPool& pool, Handed& handed, std::size_t until_handed) {
    std::optional<int> ended;
    net::co_spawn(main, accept_loop(acceptor, pool, handed.recorder()),
                  [&](std::exception_ptr failure, int error) {
                    EXPECT_FALSE(failure);
                    ended = error;
                    handed.give_up();
                  });
    std::thread closer([&] {
      handed.wait_for(until_handed);
      net::post(main, [&] { acceptor.close(); });
    });
    main.run();
    closer.join();
    return ended;
  }
};

struct BatchCase {
  const char* name;
  std::size_t loops;
  int connections;
  std::vector<std::vector<std::size_t>> batches;  // per loop, the batch sizes in order
};

const BatchCase kBatchCases[] = {
    {"OneConnection", 2, 1, {{1}, {}}},
    {"FewConnectionsAllToTheFirstLoop", 2, 5, {{5}, {}}},
    {"PastTheFirstLoopsShareOneBatchPerLoop", 2, kConnectionsPacked + 3,
     {{kConnectionsPacked}, {3}}},
    {"ExactlyTheBatchLimit", 1, 64, {{64}}},
    {"OnePastTheBatchLimit", 1, 65, {{64, 1}}},
    {"EveryLimitHandsOverToEachLoop", 2, 150, {{32, 32, 11}, {32, 32, 11}}},
};

class AcceptBatches : public testing::TestWithParam<BatchCase> {};

// Every client connects (and sends its number) before accepting begins, so all of them are
// taken in one round.
TEST_P(AcceptBatches, OneBatchPerLoopAndRound) {
  const BatchCase& c = GetParam();
  Listening listening;
  std::vector<int> clients;
  for (int i = 0; i < c.connections; ++i) {
    const int fd = connect_client(listening.path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, &i, sizeof i, 0), static_cast<ssize_t>(sizeof i));
    clients.push_back(fd);
  }
  WorkerPool pool(c.loops);
  Handed handed(pool);
  EXPECT_EQ(listening.run(pool, handed, clients.size()), ECANCELED);
  EXPECT_EQ(handed.batches(), c.batches);
  std::vector<int> numbers = handed.numbers();
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> want(clients.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
  EXPECT_EQ(numbers, want) << "every connection handed over exactly once";
  // The loops' sockets were closed after `start`: each client sees the end of its connection.
  for (const int fd : clients) {
    EXPECT_TRUE(peer_closed(fd));
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptBatches, testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptErrors, TransientOnesAreRetriedOthersEndAccepting) {
  struct Case {
    int error;
    bool transient;
  };
  const Case cases[] = {{EMFILE, true},       {ENFILE, true},      {ENOBUFS, true},
                        {ENOMEM, true},       {ECONNABORTED, true}, {EPROTO, true},
                        {EPERM, true},        {EINVAL, false},     {EBADF, false},
                        {ENOTSOCK, false},    {EOPNOTSUPP, false}, {EFAULT, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_accept_error(c.error), c.transient) << std::strerror(c.error);
  }
}

// A socket that is not listening makes accept fail with EINVAL, which is no passing condition:
// accepting ends with it.
TEST(AcceptErrors, AnErrorThatIsNotTransientEndsAcceptingWithIt) {
  net::io_context main(1);
  net::local::stream_protocol::acceptor acceptor(main);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  acceptor.assign(net::local::stream_protocol(), fd);
  WorkerPool pool(1);
  Handed handed(pool);
  std::optional<int> ended;
  net::co_spawn(main, accept_loop(acceptor, pool, handed.recorder()),
                [&](std::exception_ptr, int error) { ended = error; });
  main.run();
  EXPECT_EQ(ended, EINVAL);
  EXPECT_TRUE(handed.batches()[0].empty());
}

// Answers every request at once, with a body of `kHeavyExchange` bytes for "/heavy" and a short
// one otherwise, and records the thread that answered each request in order.
class ThreadRecordingRouter : public Router {
 public:
  ThreadRecordingRouter()
      : handler_(AnswerNow([this](Request& request) {
          {
            const std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
          }
          Response res;
          res.result(beast::http::status::ok);
          res.body() = request.target == "/heavy" ? std::string(kHeavyExchange, 'h')
                                                  : std::string("light");
          return res;
        })) {}

  const Handler* select(Request&, Response&) const override { return &handler_; }

  std::thread::id last_thread() const {
    const std::lock_guard lock(mutex_);
    return threads_.back();
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// Sends one GET of `target` on the blocking client `fd` and reads the whole answer; returns the
// length of its body, or -1 when the answer did not come whole.
long exchange_get(int fd, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return -1;
  }
  std::string answer;
  std::size_t head_end = std::string::npos;
  long length = -1;
  char chunk[65536];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = answer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = answer.find("content-length: ");
        if (at == std::string::npos || at > head_end) return -1;
        length = std::stol(answer.substr(at + 16));
      }
    }
    if (head_end != std::string::npos &&
        answer.size() >= head_end + 4 + static_cast<std::size_t>(length)) {
      return answer.size() == head_end + 4 + static_cast<std::size_t>(length) ? length : -1;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Two connections packed onto the first loop: once one of them has had a heavy exchange, its
// requests are answered on the other loop, the other's still on the first. Alone on its loop, a
// heavy connection stays; and the bytes of every answer arrive whole on the way.
TEST(MovingConnections, AHeavyConnectionLeavesItsSharedLoopForALighterOne) {
  Listening listening;
  WorkerPool pool(2);
  auto router = std::make_shared<ThreadRecordingRouter>();
  std::optional<int> ended;
  net::co_spawn(listening.main,
                accept_loop(listening.acceptor, pool,
                            std::make_shared<const StartConnections>(serve_through(router, &pool))),
                [&](std::exception_ptr, int error) { ended = error; });
  std::thread main_thread([&] { listening.main.run(); });

  const int heavy = connect_client(listening.path);
  const int light = connect_client(listening.path);
  ASSERT_GE(heavy, 0);
  ASSERT_GE(light, 0);
  ASSERT_EQ(exchange_get(heavy, "/light"), 5);
  const std::thread::id first_loop = router->last_thread();
  ASSERT_EQ(exchange_get(light, "/light"), 5);
  EXPECT_EQ(router->last_thread(), first_loop) << "both connections packed onto one loop";

  ASSERT_EQ(exchange_get(heavy, "/heavy"), static_cast<long>(kHeavyExchange));
  EXPECT_EQ(router->last_thread(), first_loop) << "the heavy exchange itself stays where it was";
  ASSERT_EQ(exchange_get(heavy, "/light"), 5);
  const std::thread::id second_loop = router->last_thread();
  EXPECT_NE(second_loop, first_loop) << "moved to the lighter loop";
  ASSERT_EQ(exchange_get(light, "/light"), 5);
  EXPECT_EQ(router->last_thread(), first_loop) << "the light connection stays";
  EXPECT_EQ(pool.open(0), 1u);
  EXPECT_EQ(pool.open(1), 1u);

  ASSERT_EQ(exchange_get(heavy, "/heavy"), static_cast<long>(kHeavyExchange));
  ASSERT_EQ(exchange_get(heavy, "/light"), 5);
  EXPECT_EQ(router->last_thread(), second_loop) << "alone on its loop, it stays";

  ::close(heavy);
  ::close(light);
  net::post(listening.main, [&] { listening.acceptor.close(); });
  main_thread.join();
  EXPECT_EQ(ended, ECANCELED);
}

// A connection moves only where it leaves the two loops more even: to the loop with the fewest,
// at least two fewer than its own, which counts it on its way (the task it leaves ends on its
// own loop afterwards, done here by hand).
TEST(MovingConnections, ALighterLoopIsClaimedOnlyWhileTheMoveEvensTheLoopsOut) {
  WorkerPool pool(3);
  for (int i = 0; i < 4; ++i) pool.next();
  auto open = [&] { return std::vector<std::size_t>{pool.open(0), pool.open(1), pool.open(2)}; };
  ASSERT_EQ(open(), (std::vector<std::size_t>{4, 0, 0}));
  EXPECT_EQ(pool.claim_lighter_loop(0), std::optional<std::size_t>(1));
  EXPECT_EQ(open(), (std::vector<std::size_t>{4, 1, 0}));
  pool.ended(0).add_one();
  EXPECT_EQ(pool.claim_lighter_loop(0), std::optional<std::size_t>(2)) << "the one with fewest";
  pool.ended(0).add_one();
  EXPECT_EQ(open(), (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(pool.claim_lighter_loop(0), std::nullopt) << "1 + 1 would be no more even";
  EXPECT_EQ(pool.claim_lighter_loop(1), std::nullopt) << "no loop has fewer";
  EXPECT_EQ(open(), (std::vector<std::size_t>{2, 1, 1})) << "nothing counted when none is claimed";
}

// The log, installed once for this process into a pipe that the test reads line by line (and
// may write a line of its own to).
class LogPipe {
 public:
  static LogPipe& get() {
    static LogPipe pipe;
    return pipe;
  }

  void write_line(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    EXPECT_EQ(::write(writer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Reads lines until one contains any of `texts`; returns that line.
  std::string wait_for_line(std::initializer_list<std::string_view> texts) {
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        for (const std::string_view text : texts) {
          if (line.find(text) != std::string::npos) return line;
        }
        continue;
      }
      char chunk[512];
      const ssize_t n = ::read(reader_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  LogPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader_ = fds[0];
    writer_ = fds[1];
    EXPECT_EQ(log::install_for_test(writer_, false), "");
  }

  int reader_ = -1;
  int writer_ = -1;
  std::string buffered_;
};

// Takes every descriptor the process may still open, and gives them back.
class Exhausted {
 public:
  Exhausted() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(base, 0);
    held_.push_back(base);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(base) + 8;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~Exhausted() { release(); }

  void release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// With no descriptor left, a pending connection cannot be taken: the listener says so once and
// keeps trying, and takes the connection once descriptors are free again.
TEST(AcceptErrors, RunningOutOfDescriptorsIsWaitedOut) {
  LogPipe& log = LogPipe::get();
  Listening listening;
  WorkerPool pool(1);
  Handed handed(pool);
  const int client = connect_client(listening.path);
  ASSERT_GE(client, 0);
  const int number = 7;
  ASSERT_EQ(::send(client, &number, sizeof number, 0), static_cast<ssize_t>(sizeof number));

  Exhausted exhausted;
  std::optional<int> ended;
  constexpr std::string_view kEnded = "(accepting ended)";
  std::thread main_thread([&] {
    ended = listening.run(pool, handed, 1);
    // If accepting ended without a warning, the wait below ends with this line.
    log.write_line(kEnded);
  });
  const std::string warning = log.wait_for_line({"Accepting a connection failed", kEnded});
  exhausted.release();
  main_thread.join();
  if (warning.find(kEnded) == std::string::npos) (void)log.wait_for_line({kEnded});

  EXPECT_NE(warning.find("  WARN drovik_tramet_ui: Accepting a connection failed, retrying "
                         "shortly: Too many open files (os error 24)"),
            std::string::npos)
      << warning;
  EXPECT_EQ(ended, ECANCELED);
  EXPECT_EQ(handed.numbers(), std::vector<int>{number});
  EXPECT_TRUE(peer_closed(client));
  ::close(client);
}

// Sockets on their way to a loop are closed, not leaked, when no loop takes them: handed to a
// stopped loop, or never handed over at all. Taken ones are the taker's.
TEST(AcceptedBatch, ClosesWhatWasNeverTaken) {
  enum class Fate { handed_to_a_stopped_loop, never_handed_over, taken };
  struct Case {
    const char* name;
    Fate fate;
  };
  const Case cases[] = {{"HandedToAStoppedLoop", Fate::handed_to_a_stopped_loop},
                        {"NeverHandedOver", Fate::never_handed_over},
                        {"Taken", Fate::taken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> clients;
    std::vector<int> taken;
    std::optional<WorkerPool> pool(std::in_place, 2);
    Handed handed(*pool);
    {
      std::vector<AcceptedBatch> batches(pool->size());
      for (int i = 0; i < 4; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        clients.push_back(fds[1]);
        batches[pool->next()].add(fds[0]);
      }
      pool->stop();
      if (c.fate == Fate::handed_to_a_stopped_loop) {
        hand_over(batches, *pool, handed.recorder());
        for (const AcceptedBatch& batch : batches) EXPECT_TRUE(batch.empty());
      } else if (c.fate == Fate::taken) {
        for (AcceptedBatch& batch : batches) {
          for (const int fd : batch.take()) taken.push_back(fd);
        }
      }
    }
    pool.reset();
    EXPECT_TRUE(handed.numbers().empty());
    // Whatever was not taken is closed by the time the pool is gone.
    for (const int fd : clients) {
      EXPECT_EQ(peer_closed_already(fd), c.fate != Fate::taken);
      ::close(fd);
    }
    for (const int fd : taken) ::close(fd);
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::http
