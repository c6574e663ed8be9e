#include "http/asio_internals.hpp"

#include <type_traits>

namespace drovik_tramet_ui::http {
namespace {

static_assert(std::is_same_v<net::detail::reactor, Reactor>,
              "the event loop is expected to run on Asio's epoll reactor");
using DescriptorState = Reactor::descriptor_state;
using Mutex = net::detail::conditionally_enabled_mutex;

// Each tag stands for one private member; `Expose` defines the function that returns a pointer
// to it. (The return types are deduced: some members' types are private as well.)
struct TryFirst {
  friend auto member(TryFirst);
};
struct StateMutex {
  friend auto member(StateMutex);
};
struct EpollDescriptor {
  friend auto member(EpollDescriptor);
};
struct OneThread {
  friend auto member(OneThread);
};
struct QueueMutex {
  friend auto member(QueueMutex);
};
struct Queue {
  friend auto member(Queue);
};
struct ReactorTurn {
  friend auto member(ReactorTurn);
};
struct ReactorInterrupted {
  friend auto member(ReactorInterrupted);
};
template <typename Tag, auto Member>
struct Expose {
  friend auto member(Tag) { return Member; }
};
template struct Expose<TryFirst, &DescriptorState::try_speculative_>;
template struct Expose<StateMutex, &DescriptorState::mutex_>;
template struct Expose<EpollDescriptor, &Reactor::epoll_fd_>;
template struct Expose<OneThread, &Scheduler::one_thread_>;
template struct Expose<QueueMutex, &Scheduler::mutex_>;
template struct Expose<Queue, &Scheduler::op_queue_>;
template struct Expose<ReactorTurn, &Scheduler::task_operation_>;
template struct Expose<ReactorInterrupted, &Scheduler::task_interrupted_>;

static_assert(std::is_same_v<decltype(member(QueueMutex{})), Mutex Scheduler::*>);
static_assert(std::is_same_v<decltype(member(Queue{})),
                             net::detail::op_queue<LoopOperation> Scheduler::*>);
static_assert(std::is_same_v<decltype(member(ReactorInterrupted{})), bool Scheduler::*>);

LoopOperation* reactor_turn(Scheduler& scheduler) { return &(scheduler.*member(ReactorTurn{})); }

}  // namespace

void skip_first_read_attempt(Reactor::per_descriptor_data state) noexcept {
  if (state == nullptr) return;
  Mutex::scoped_lock lock(state->*member(StateMutex{}));
  (state->*member(TryFirst{}))[Reactor::read_op] = false;
}

int reactor_descriptor(net::execution_context& context) {
  return net::use_service<Reactor>(context).*member(EpollDescriptor{});
}

bool runs_on_one_thread(const Scheduler& scheduler) noexcept {
  return scheduler.*member(OneThread{});
}

void queue_before_reactor_turn(Scheduler& scheduler, LoopOperation* op) {
  scheduler.work_started();
  Mutex::scoped_lock lock(scheduler.*member(QueueMutex{}));
  auto& queue = scheduler.*member(Queue{});
  LoopOperation* const turn = reactor_turn(scheduler);
  // The queue links its operations one way only: it is taken apart up to the reactor's turn
  // and put together again with `op` in front of it. Rarely more than a few are ready.
  net::detail::op_queue<LoopOperation> front;
  while (!queue.empty() && queue.front() != turn) {
    LoopOperation* ready = queue.front();
    queue.pop();
    front.push(ready);
  }
  front.push(op);
  front.push(queue);
  queue.push(front);
}

bool only_reactor_turn_queued(Scheduler& scheduler) {
  Mutex::scoped_lock lock(scheduler.*member(QueueMutex{}));
  auto& queue = scheduler.*member(Queue{});
  LoopOperation* const turn = reactor_turn(scheduler);
  if (queue.front() != turn || net::detail::op_queue_access::next(turn) != nullptr) return false;
  // The reactor is not running (its turn is queued), so nothing is lost: a post from another
  // thread now interrupts it instead of relying on a turn that will look anyway.
  scheduler.*member(ReactorInterrupted{}) = false;
  return true;
}

}  // namespace drovik_tramet_ui::http
