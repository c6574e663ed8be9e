#include "http/poll_waits.hpp"

#include <cerrno>
#include <ctime>
#include <type_traits>
#include <utility>

namespace drovik_tramet_ui::http {

// The look at the waits, as an operation queued on the loop like a ready handler.
struct PollWaits::Look : LoopOperation {
  explicit Look(PollWaits& owner) : LoopOperation(&Look::run), waits(owner) {}

  static void run(void* loop, LoopOperation* base, const boost::system::error_code&, std::size_t) {
    Look* self = static_cast<Look*>(base);
    self->queued = false;
    // Without a loop, the loop is being torn down and only drops what it still holds.
    if (loop != nullptr) self->waits.look();
  }

  PollWaits& waits;
  bool queued = false;
};

PollWaits::PollWaits(net::execution_context& context)
    : service(context),
      scheduler_(net::use_service<Scheduler>(context)),
      reactor_fd_(reactor_descriptor(context)),
      usable_(runs_on_one_thread(scheduler_)),
      look_(std::make_unique<Look>(*this)) {}

PollWaits::~PollWaits() = default;

PollWaits* PollWaits::of(const net::any_io_executor& executor) {
  net::execution_context& loop = net::query(executor, net::execution::context);
  if (!net::has_service<Scheduler>(loop)) return nullptr;
  PollWaits& waits = net::use_service<PollWaits>(loop);
  if (!waits.usable_) return nullptr;
  if (!waits.executor_) waits.executor_.emplace(executor);
  return &waits;
}

void PollWaits::shutdown() {
  // The handlers still waiting own the coroutines that wait; they go with the loop. (Asio
  // unwinds such a coroutine later, through the loop's queue; were it unwound at once, what it
  // destroys would cancel its wait, so the waits are taken out before they go.)
  std::vector<std::unique_ptr<Wait>> going = std::move(waits_);
  waits_.clear();
  going.clear();
  going = std::move(ready_);
  ready_.clear();
  going.clear();
  spare_.clear();
}

net::awaitable<std::tuple<beast::error_code, short>> PollWaits::wait(int fd, short events,
                                                                      WatchedCaller* caller) {
  return net::async_initiate<decltype(use_tuple), void(beast::error_code, short)>(
      [this, fd, events, caller](auto handler) {
        static_assert(std::is_same_v<decltype(handler), Resume>,
                      "a wait is awaited by a coroutine, and by nothing else");
        std::unique_ptr<Wait> wait;
        if (spare_.empty()) {
          wait = std::make_unique<Wait>();
        } else {
          wait = std::move(spare_.back());
          spare_.pop_back();
        }
        wait->fd = fd;
        wait->events = events;
        wait->caller = caller;
        wait->resume.emplace(std::move(handler));
        waits_.push_back(std::move(wait));
        if (!look_->queued) queue_look(true);
      },
      use_tuple);
}

void PollWaits::cancel(int fd) {
  for (std::size_t i = 0; i < waits_.size(); ++i) {
    if (waits_[i]->fd != fd) continue;
    std::unique_ptr<Wait> wait = std::move(waits_[i]);
    waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(i));
    Resume resume(std::move(*wait->resume));
    wait->resume.reset();
    spare_.push_back(std::move(wait));
    // Through the loop: the wait's coroutine must not resume inside whoever cancels it.
    net::post(*executor_, [resume = std::move(resume)]() mutable {
      std::move(resume)(net::error::operation_aborted, 0);
    });
    return;
  }
}

void PollWaits::queue_look(bool before_reactor_turn) {
  look_->queued = true;
  if (before_reactor_turn) {
    queue_before_reactor_turn(scheduler_, look_.get());
  } else {
    scheduler_.post_immediate_completion(look_.get(), false);
  }
}

void PollWaits::look() {
  if (waits_.empty()) return;
  // Sleeping is right only when nothing else is ready; then anything that happens on the loop
  // makes the reactor's descriptor readable, and ends the sleep.
  const bool may_sleep = only_reactor_turn_queued(scheduler_);
  polled_.clear();
  for (const auto& wait : waits_) {
    polled_.push_back({wait->fd, wait->events, 0});
    // A caller that has bytes waiting, or has shut its sending side, would be reported at
    // every look: after that only a hang-up (always reported) is looked for.
    const WatchedCaller* caller = wait->caller;
    polled_.push_back({caller != nullptr ? caller->fd : -1,
                       static_cast<short>(caller != nullptr && !caller->readable ? POLLIN | POLLRDHUP : 0),
                       0});
  }
  polled_.push_back({reactor_fd_, POLLIN, 0});
  const timespec no_time{0, 0};
  int ready;
  do {
    ready = ::ppoll(polled_.data(), polled_.size(), may_sleep ? nullptr : &no_time, nullptr);
  } while (ready < 0 && errno == EINTR);
  // A look that fails (the kernel out of memory) ends every wait with its error rather than
  // trying again at once.
  const beast::error_code failed =
      ready < 0 ? beast::error_code{errno, net::error::get_system_category()} : beast::error_code{};
  const bool loop_has_work = ready > 0 && polled_.back().revents != 0;
  const std::uint64_t this_look = ++looks_;

  ready_.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waits_.size(); ++i) {
    const short events = polled_[2 * i].revents;
    const short caller_events = polled_[2 * i + 1].revents;
    beast::error_code ec = failed;
    if (WatchedCaller* caller = waits_[i]->caller) {
      if ((caller_events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        caller->gone = true;
        ec = net::error::connection_aborted;
      } else if ((caller_events & (POLLIN | POLLRDHUP)) != 0) {
        caller->readable = true;
      }
      if (!ec && events != 0) {
        caller->quiet = !caller->readable;
        caller->quiet_at = this_look;
      }
    }
    if (ec || events != 0) {
      waits_[i]->result = ec;
      waits_[i]->seen = events;
      ready_.push_back(std::move(waits_[i]));
    } else {
      waits_[kept++] = std::move(waits_[i]);
    }
  }
  waits_.resize(kept);
  // Resuming a call may add waits (and queue the next look) or cancel others.
  struct Resuming {
    std::uint64_t& now;
    ~Resuming() { now = 0; }
  } resuming{resuming_};
  resuming_ = this_look;
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    std::unique_ptr<Wait> wait = std::move(ready_[i]);
    Resume resume(std::move(*wait->resume));
    wait->resume.reset();
    const beast::error_code result = wait->result;
    const short seen = wait->seen;
    spare_.push_back(std::move(wait));
    std::move(resume)(result, seen);
  }
  ready_.clear();
  // The next look comes after everything queued now, the reactor's turn included: a look
  // that only looked must not keep the loop from what is queued behind the reactor's turn.
  // Only after a sleep that ended for a wait alone is nothing else queued yet, and the next
  // look may come first again.
  if (!waits_.empty() && !look_->queued) queue_look(may_sleep && !loop_has_work);
}

}  // namespace drovik_tramet_ui::http
