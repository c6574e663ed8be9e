// The direct transfers: every byte of every part arrives in order when the socket takes only a
// little at a time, and the end of the stream is reported as such.
#include "http/socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::http {
namespace {

struct Pair {
  net::io_context loop;
  Socket near{loop};
  int far = -1;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer, so that a large send is taken in many pieces.
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_FALSE(near.adopt(fds[0]));
    far = fds[1];
  }
  ~Pair() {
    if (far >= 0) ::close(far);
  }

  // Everything `far` receives until `near` is closed, read on another thread.
  std::string drain_far() {
    std::string got;
    char chunk[1000];  // smaller than most parts: pieces end inside parts
    for (;;) {
      const ssize_t n = ::recv(far, chunk, sizeof chunk, 0);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return got;
      } else {
        pollfd readable{far, POLLIN, 0};
        ::poll(&readable, 1, -1);
      }
    }
  }

  // Runs `send()`, a coroutine sending from `near`, on the loop while another thread drains
  // `far`, and closes `near` when it is done: what `far` received, and what `send` yielded.
  template <typename Send>
  std::pair<std::string, beast::error_code> sent_through(Send send) {
    std::string received;
    std::thread reader([&] { received = drain_far(); });
    beast::error_code result = net::error::would_block;
    net::co_spawn(loop, [&]() -> net::awaitable<void> {
      result = co_await send();
      near.close();
    }, net::detached);
    loop.run();
    reader.join();
    return {received, result};
  }
};

TEST(SendAll, EveryPartArrivesInOrderThroughASmallSendBuffer) {
  Pair pair;
  // Parts of uneven sizes, an empty one among them, and more parts than one sendmsg takes.
  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    texts.push_back(std::string(static_cast<std::size_t>((i * 7919) % 3000), static_cast<char>('a' + i % 26)));
    expected += texts.back();
  }
  std::vector<net::const_buffer> parts;
  for (const std::string& t : texts) parts.push_back(net::buffer(t));

  const auto [received, result] = pair.sent_through([&] { return send_all(pair.near, parts); });
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(SendAll, PeerThatHasGoneIsAnErrorNotASignal) {
  Pair pair;
  ::close(pair.far);
  pair.far = -1;
  const std::string text(100000, 'x');
  const std::array<net::const_buffer, 1> parts{net::buffer(text)};
  beast::error_code result;
  net::co_spawn(pair.loop, [&]() -> net::awaitable<void> {
    result = co_await send_all(pair.near, parts);
  }, net::detached);
  pair.loop.run();
  EXPECT_EQ(result, net::error::broken_pipe);
}

// The first step alone sends what the socket takes now and never waits: everything when there
// is room, a part when the socket fills up, nothing when the socket's turn is used up (that is
// the second step's to give back). The second step then delivers the rest, in order.
struct AtOnce {
  const char* name;
  std::size_t size;         // bytes to send
  bool turn_used_up;        // the socket has moved a whole turn since it last waited
  bool all_sent_at_once;    // what the first step leaves
  bool some_sent_at_once;
};

std::ostream& operator<<(std::ostream& out, const AtOnce& c) { return out << c.name; }

class SendAtOnce : public testing::TestWithParam<AtOnce> {};

TEST_P(SendAtOnce, SendsWhatTheSocketTakesNowAndTheRestLater) {
  const AtOnce& c = GetParam();
  Pair pair;
  const std::string text(c.size, 'y');
  const std::array<net::const_buffer, 2> parts{net::buffer(text.data(), 10),
                                               net::buffer(text.data() + 10, text.size() - 10)};
  if (c.turn_used_up) pair.near.spent(kTurnBytes);

  GatheredSend unsent(parts);
  EXPECT_FALSE(send_at_once(pair.near, unsent));
  EXPECT_EQ(unsent.empty(), c.all_sent_at_once);
  pollfd arrived{pair.far, POLLIN, 0};
  EXPECT_EQ(::poll(&arrived, 1, 0) == 1, c.some_sent_at_once);

  const auto [received, rest] = pair.sent_through([&] { return send_rest(pair.near, unsent); });
  EXPECT_FALSE(rest) << rest.message();
  EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendAtOnce,
    testing::Values(AtOnce{"RoomForAll", 100, false, true, true},
                    AtOnce{"SocketFillsUp", 1 << 20, false, false, true},
                    AtOnce{"TurnUsedUp", 100, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendAtOnce, PeerThatHasGoneIsAnError) {
  Pair pair;
  ::close(pair.far);
  pair.far = -1;
  const std::string text(100, 'x');
  const std::array<net::const_buffer, 1> parts{net::buffer(text)};
  GatheredSend unsent(parts);
  EXPECT_EQ(send_at_once(pair.near, unsent), net::error::broken_pipe);
}

// Each step of the far side is posted from the reader, so it runs only once the reader waits
// again: the bytes and the end both come to a read that has had to wait for them.
TEST(ReceiveSome, WaitsForBytesThenReportsTheEnd) {
  Pair pair;
  std::vector<std::string> pieces;
  beast::error_code last;
  net::co_spawn(pair.loop, [&]() -> net::awaitable<void> {
    std::array<char, 64> into{};
    net::post(pair.loop, [&] { EXPECT_EQ(::send(pair.far, "hello", 5, 0), 5); });
    for (;;) {
      auto [ec, n] = co_await receive_some(pair.near, net::buffer(into));
      if (ec) {
        last = ec;
        co_return;
      }
      pieces.emplace_back(into.data(), n);
      net::post(pair.loop, [&] { ::shutdown(pair.far, SHUT_WR); });
    }
  }, net::detached);
  pair.loop.run();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "hello");
  EXPECT_EQ(last, net::error::eof);
}

// A socket that always has more to move must not keep its event loop: work queued behind a long
// transfer runs before the transfer ends. The bytes are all there before the transfer starts,
// so without the turn nothing would ever make it wait.
struct LongTransfer {
  const char* name;
  bool receiving;
};

std::ostream& operator<<(std::ostream& out, const LongTransfer& t) { return out << t.name; }

class GivesTheLoopBack : public testing::TestWithParam<LongTransfer> {};

TEST_P(GivesTheLoopBack, WorkQueuedBehindALongTransferRunsBeforeItEnds) {
  const bool receiving = GetParam().receiving;
  Pair pair;
  const int sender = receiving ? pair.far : pair.near.native_handle();
  // Room for three turns' worth in the sending socket, so that nothing ever waits.
  const std::size_t total = 3 * kTurnBytes;
  const int room = static_cast<int>(2 * total);
  ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  int granted = 0;
  socklen_t size = sizeof granted;
  ::getsockopt(sender, SOL_SOCKET, SO_SNDBUF, &granted, &size);
  if (static_cast<std::size_t>(granted) < 2 * total) {
    GTEST_SKIP() << "the system grants a send buffer of only " << granted << " bytes";
  }
  const std::string piece(total / 3, 'x');

  std::vector<std::string> events;
  if (receiving) {
    std::size_t written = 0;
    while (written < total) {
      const ssize_t n = ::send(pair.far, piece.data(), std::min(piece.size(), total - written), 0);
      ASSERT_GT(n, 0);
      written += static_cast<std::size_t>(n);
    }
  }
  net::co_spawn(pair.loop, [&]() -> net::awaitable<void> {
    if (receiving) {
      std::vector<char> into(65536);
      std::size_t got = 0;
      while (got < total) {
        auto [ec, n] = co_await receive_some(pair.near, net::buffer(into));
        if (ec) break;
        got += n;
      }
    } else {
      // One answer after another on the same connection, each taken at once.
      for (int i = 0; i < 3; ++i) {
        const std::array<net::const_buffer, 1> parts{net::buffer(piece)};
        if (co_await send_all(pair.near, parts)) break;
      }
    }
    events.push_back("transfer done");
  }, net::detached);
  net::post(pair.loop, [&] { events.push_back("other work"); });
  pair.loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"other work", "transfer done"}));
}

INSTANTIATE_TEST_SUITE_P(Table, GivesTheLoopBack,
                         testing::Values(LongTransfer{"Receiving", true}, LongTransfer{"Sending", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read queued without trying first, on a socket told it has nothing to read yet: it completes
// with whatever the peer sent after the socket was adopted, even when that arrived before the
// read was queued, as long as the loop did not run in between. One turn of the loop (`poll`)
// takes what is ready without waiting, so a read that was left waiting shows at once.
struct QueuedRead {
  const char* name;
  bool sent_before_queuing;  // the peer's bytes were there before the read was queued
  bool closes;               // the peer then hangs up instead of sending
  bool loop_ran_between;     // the loop turned after the arrival, with no read queued
  bool completes;            // the read completes in that one turn
};

std::ostream& operator<<(std::ostream& out, const QueuedRead& q) { return out << q.name; }

class NothingToReadYet : public testing::TestWithParam<QueuedRead> {};

TEST_P(NothingToReadYet, QueuedReadCompletesWithWhatArrivesAfterAdopting) {
  const QueuedRead& row = GetParam();
  Pair pair;
  auto peer_acts = [&] {
    if (row.closes) {
      ::close(pair.far);
      pair.far = -1;
    } else {
      EXPECT_EQ(::send(pair.far, "answer", 6, 0), 6);
    }
  };
  if (row.sent_before_queuing) peer_acts();
  net::steady_timer other_work(pair.loop, std::chrono::hours(1));
  if (row.loop_ran_between) {
    // With other work waiting, a turn of the loop collects the events: it takes the socket's,
    // and keeps nothing of it but Asio's note that the next read should try first.
    other_work.async_wait([](beast::error_code) {});
    pair.loop.poll();
  }
  ASSERT_FALSE(pair.near.loop_ran());
  pair.near.nothing_to_read_yet();
  std::array<char, 64> into{};
  std::optional<std::tuple<beast::error_code, std::size_t>> got;
  pair.near.async_read_some(net::buffer(into), [&](beast::error_code ec, std::size_t n) {
    got.emplace(ec, n);
  });
  if (!row.sent_before_queuing) peer_acts();
  pair.loop.poll();
  ASSERT_EQ(got.has_value(), row.completes);
  if (!got) return;
  const auto [ec, n] = *got;
  if (row.closes) {
    EXPECT_EQ(ec, net::error::eof);
  } else {
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(into.data(), n), "answer");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NothingToReadYet,
    testing::Values(QueuedRead{"BytesAfterQueuing", false, false, false, true},
                    QueuedRead{"BytesBeforeQueuing", true, false, false, true},
                    QueuedRead{"HangUpAfterQueuing", false, true, false, true},
                    QueuedRead{"HangUpBeforeQueuing", true, true, false, true},
                    // Why the loop must not have run: the read would wait for an arrival that
                    // has already been reported. (Were this to complete, the note would no
                    // longer be what Asio goes by, and the read would cost a system call again.)
                    QueuedRead{"LoopRanInBetweenTheReadWaits", true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovik_tramet_ui::http
