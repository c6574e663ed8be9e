// The waits for sockets kept out of the epoll set: each completes with what happened on its
// socket, and while one waits, everything else on the loop goes on: handlers posted from
// another thread, timers, registered sockets, and handlers queued behind the reactor's turn.
#include "http/poll_waits.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "http/socket.hpp"

namespace drovik_tramet_ui::http {
namespace {

// Only keeps a broken build from hanging the run; nothing is timed.
constexpr auto kHangGuard = std::chrono::seconds(60);

struct SocketPair {
  int near = -1;
  int far = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~SocketPair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  void write_far(std::string_view bytes) const {
    ASSERT_EQ(::send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void close_far() {
    ::close(far);
    far = -1;
  }
};

// Threads that act from outside while a loop runs, joined before what they use goes.
struct Helpers {
  std::vector<std::thread> threads;
  void start(std::function<void()> act) { threads.emplace_back(std::move(act)); }
  ~Helpers() {
    for (auto& t : threads) t.join();
  }
};

// Runs `loop` on a thread of its own until it runs out of work; true when it did.
bool runs_to_the_end(net::io_context& loop) {
  std::packaged_task<void()> run([&loop] { loop.run(); });
  std::future<void> done = run.get_future();
  std::thread thread(std::move(run));
  const bool ended = done.wait_for(kHangGuard) == std::future_status::ready;
  if (!ended) loop.stop();
  thread.join();
  return ended;
}

TEST(PollWaits, AreOnlyForLoopsOfOneThread) {
  net::io_context one(1);
  net::io_context unsafe_io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  net::io_context many;
  EXPECT_NE(PollWaits::of(one.get_executor()), nullptr);
  EXPECT_NE(PollWaits::of(unsafe_io.get_executor()), nullptr);
  EXPECT_EQ(PollWaits::of(many.get_executor()), nullptr);
}

struct WaitCase {
  std::string name;
  short events;
  // What happens to the far end: before the wait starts, or from another thread once the
  // loop runs.
  std::function<void(SocketPair&)> before;
  std::function<void(SocketPair&)> meanwhile;
  short expected;  // all of these must be among the events seen
};

std::ostream& operator<<(std::ostream& out, const WaitCase& c) { return out << c.name; }

class PollWaitsTable : public testing::TestWithParam<WaitCase> {};

TEST_P(PollWaitsTable, CompletesWithWhatHappened) {
  const WaitCase& c = GetParam();
  SocketPair pair;
  if (c.before) c.before(pair);
  net::io_context loop(1);
  PollWaits* waits = PollWaits::of(loop.get_executor());
  ASSERT_NE(waits, nullptr);
  std::optional<std::tuple<beast::error_code, short>> seen;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> { seen = co_await waits->wait(pair.near, c.events); },
      net::detached);
  std::optional<std::thread> peer;
  if (c.meanwhile) {
    // Once the wait is queued: the peer acts from a handler that runs before it, on a thread of
    // its own, so the look may already sleep or not; either must end the same.
    net::post(loop, [&] { peer.emplace([&] { c.meanwhile(pair); }); });
  }
  EXPECT_TRUE(runs_to_the_end(loop));
  if (peer) peer->join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(std::get<0>(*seen));
  EXPECT_EQ(std::get<1>(*seen) & c.expected, c.expected) << std::get<1>(*seen);
  EXPECT_EQ(waits->waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollWaitsTable,
    testing::Values(
        WaitCase{"BytesThereBefore", POLLIN, [](SocketPair& p) { p.write_far("x"); }, {}, POLLIN},
        WaitCase{"BytesArriveDuring", POLLIN, {}, [](SocketPair& p) { p.write_far("x"); }, POLLIN},
        WaitCase{"PeerHangsUp", POLLIN, {}, [](SocketPair& p) { p.close_far(); }, POLLHUP},
        WaitCase{"RoomToWrite", POLLOUT, {}, {}, POLLOUT}),
    [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(PollWaits, CancelEndsTheWaitThroughTheLoop) {
  SocketPair pair;
  net::io_context loop(1);
  PollWaits* waits = PollWaits::of(loop.get_executor());
  std::optional<std::tuple<beast::error_code, short>> seen;
  net::co_spawn(
      loop, [&]() -> net::awaitable<void> { seen = co_await waits->wait(pair.near, POLLIN); },
      net::detached);
  bool resumed_inside_cancel = false;
  net::post(loop, [&] {
    waits->cancel(pair.far);  // no wait: nothing happens
    waits->cancel(pair.near);
    resumed_inside_cancel = seen.has_value();
  });
  EXPECT_TRUE(runs_to_the_end(loop));
  EXPECT_FALSE(resumed_inside_cancel);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(std::get<0>(*seen), net::error::operation_aborted);
}

// A wait that never completes must not keep anything else on its loop from running. Each row
// starts one other piece of work while the wait is in progress; the loop is stopped only once
// that work has run, so a loop held by the wait never ends.
struct OtherWork {
  std::string name;
  // Starts the work on `loop`; it calls `done` on the loop's thread when it has run.
  std::function<void(net::io_context& loop, SocketPair& other, std::function<void()> done,
                     Helpers& helpers)>
      start;
};

std::ostream& operator<<(std::ostream& out, const OtherWork& c) { return out << c.name; }

class PollWaitsLoopGoesOn : public testing::TestWithParam<OtherWork> {};

TEST_P(PollWaitsLoopGoesOn, WhileAWaitIsInProgress) {
  SocketPair never;  // nothing ever happens on it
  SocketPair other;
  net::io_context loop(1);
  PollWaits* waits = PollWaits::of(loop.get_executor());
  std::optional<beast::error_code> ended;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        auto [ec, events] = co_await waits->wait(never.near, POLLIN);
        ended = ec;
      },
      net::detached);
  bool ran = false;
  Helpers helpers;
  GetParam().start(
      loop, other,
      [&] {
        ran = true;
        waits->cancel(never.near);  // the last work: the loop then runs out of it and ends
      },
      helpers);
  EXPECT_TRUE(runs_to_the_end(loop));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ended, net::error::operation_aborted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollWaitsLoopGoesOn,
    testing::Values(
        OtherWork{"PostedFromAnotherThread",
                  [](net::io_context& loop, SocketPair&, std::function<void()> done,
                     Helpers& helpers) {
                    // Posted once the loop is past its first look, from outside.
                    net::post(loop, [&loop, done, &helpers] {
                      helpers.start([&loop, done] { net::post(loop, done); });
                    });
                  }},
        OtherWork{"TimerExpires",
                  [](net::io_context& loop, SocketPair&, std::function<void()> done, Helpers&) {
                    auto timer = std::make_shared<net::steady_timer>(loop);
                    timer->expires_after(std::chrono::milliseconds(1));
                    timer->async_wait([timer, done](const beast::error_code&) { done(); });
                  }},
        OtherWork{"RegisteredSocketReads",
                  [](net::io_context& loop, SocketPair& other, std::function<void()> done,
                     Helpers& helpers) {
                    auto socket = std::make_shared<Socket>(loop);
                    ASSERT_FALSE(socket->adopt(other.near));
                    other.near = -1;  // the socket's now
                    auto byte = std::make_shared<char>();
                    socket->async_read_some(net::buffer(byte.get(), 1),
                                            [socket, byte, done](const beast::error_code&,
                                                                 std::size_t) { done(); });
                    helpers.start([fd = other.far] { (void)!::send(fd, "x", 1, MSG_NOSIGNAL); });
                  }},
        OtherWork{"HandlersQueuedBehindTheReactor",
                  // A chain that posts itself keeps the queue busy behind the reactor's turn; a
                  // timer must still expire, so the reactor still gets its turns.
                  [](net::io_context& loop, SocketPair&, std::function<void()> done, Helpers&) {
                    auto timer = std::make_shared<net::steady_timer>(loop);
                    auto expired = std::make_shared<bool>(false);
                    timer->expires_after(std::chrono::milliseconds(1));
                    timer->async_wait(
                        [timer, expired](const beast::error_code&) { *expired = true; });
                    auto chain = std::make_shared<std::function<void()>>();
                    *chain = [&loop, chain, expired, done] {
                      if (*expired) {
                        done();
                        *chain = nullptr;  // ends the cycle of the chain owning itself
                        return;
                      }
                      net::post(loop, *chain);
                    };
                    net::post(loop, *chain);
                  }}),
    [](const testing::TestParamInfo<OtherWork>& info) { return info.param.name; });

// The caller watched with a call's wait: a hang-up ends the wait, bytes or a half-close do not
// (and are then no longer looked for), and the look that completes the wait tells whether the
// caller had anything to read.
struct CallerCase {
  std::string name;
  std::function<void(SocketPair& caller)> caller_does;  // before the wait starts
  beast::error_code ended_with;
  bool gone;
  bool quiet;
};

std::ostream& operator<<(std::ostream& out, const CallerCase& c) { return out << c.name; }

class PollWaitsCaller : public testing::TestWithParam<CallerCase> {};

TEST_P(PollWaitsCaller, IsWatchedWithTheCall) {
  const CallerCase& c = GetParam();
  SocketPair server;
  SocketPair caller;
  if (c.caller_does) c.caller_does(caller);
  net::io_context loop(1);
  PollWaits* waits = PollWaits::of(loop.get_executor());
  WatchedCaller watched;
  watched.fd = caller.near;
  Helpers helpers;
  std::optional<beast::error_code> ended;
  bool quiet_while_resumed = false;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        auto [ec, events] = co_await waits->wait(server.near, POLLIN, &watched);
        ended = ec;
        quiet_while_resumed = watched.quiet && watched.quiet_at == waits->resuming();
      },
      net::detached);
  // The server answers only after the first look, from another thread: a wait that a caller's
  // bytes or half-close ended would have ended before.
  net::post(loop, [&] { helpers.start([&] { server.write_far("answer"); }); });
  EXPECT_TRUE(runs_to_the_end(loop));
  EXPECT_EQ(ended, c.ended_with);
  EXPECT_EQ(watched.gone, c.gone);
  EXPECT_EQ(quiet_while_resumed, c.quiet);
  EXPECT_EQ(waits->resuming(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollWaitsCaller,
    testing::Values(
        CallerCase{"Quiet", {}, {}, false, true},
        CallerCase{"SentMore", [](SocketPair& p) { p.write_far("GET / HTTP/1.1\r\n"); }, {},
                   false, false},
        CallerCase{"HalfClosed", [](SocketPair& p) { ::shutdown(p.far, SHUT_WR); }, {}, false,
                   false},
        CallerCase{"HungUp", [](SocketPair& p) { p.close_far(); }, net::error::connection_aborted,
                   true, false},
        CallerCase{"HalfClosedThenHungUp",
                   [](SocketPair& p) {
                     ::shutdown(p.far, SHUT_WR);
                     p.close_far();
                   },
                   net::error::connection_aborted, true, false}),
    [](const testing::TestParamInfo<CallerCase>& info) { return info.param.name; });

TEST(PollWaits, ALoopTornDownWithAWaitDropsIt) {
  SocketPair pair;
  bool frame_gone = false;
  {
    net::io_context loop(1);
    PollWaits* waits = PollWaits::of(loop.get_executor());
    // Like the server connection of a call, the frame cancels its wait as it goes.
    struct Marks {
      bool& gone;
      PollWaits& waits;
      int fd;
      ~Marks() {
        waits.cancel(fd);
        gone = true;
      }
    };
    net::co_spawn(
        loop,
        [&]() -> net::awaitable<void> {
          Marks marks{frame_gone, *waits, pair.near};
          co_await waits->wait(pair.near, POLLIN);
        },
        net::detached);
    loop.run_one();  // the coroutine starts and waits
    EXPECT_EQ(waits->waiting(), 1u);
  }
  EXPECT_TRUE(frame_gone);
}

}  // namespace
}  // namespace drovik_tramet_ui::http
