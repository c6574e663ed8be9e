// What the service needs of Asio's event loop beyond its public interface, in one place.
//
// Asio keeps some of the loop's state private: whether a descriptor's next read should first
// try the system call, the reactor's epoll descriptor, and the scheduler's queue of ready
// handlers. An explicit instantiation, which checks no access, names those members here. A
// Boost whose loop differs fails to compile here rather than misbehave.
#ifndef TRAMET_UI_HTTP_ASIO_INTERNALS_HPP_
#define TRAMET_UI_HTTP_ASIO_INTERNALS_HPP_

#include "http/net.hpp"

// After Asio itself: these headers are not meant to come first.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>

namespace drovik_tramet_ui::http {

using Reactor = net::detail::epoll_reactor;
using Scheduler = net::detail::scheduler;
using LoopOperation = net::detail::scheduler_operation;

// Marks the descriptor's next read as one to queue at once, without trying the system call
// first (as the reactor itself does after a read that found the end). Does nothing for a
// descriptor that is not registered.
void skip_first_read_attempt(Reactor::per_descriptor_data state) noexcept;

// The epoll descriptor of the reactor of `context` (made if it has none yet): readable
// whenever the reactor has events to collect, a timer has expired, or the reactor was
// interrupted, as work posted from another thread does.
int reactor_descriptor(net::execution_context& context);

// True when the scheduler is meant for one thread (a concurrency hint of 1, or one that turns
// off the reactor's locking), so that only that thread runs its handlers.
bool runs_on_one_thread(const Scheduler& scheduler) noexcept;

// Queues `op` to run after the handlers that are ready now and before the reactor's next turn
// (at the end, if the reactor has no turn queued); it counts as the loop's work until it runs.
// On the loop's own thread only.
void queue_before_reactor_turn(Scheduler& scheduler, LoopOperation* op);

// True when nothing but the reactor's turn is queued, so that the calling handler may sleep
// instead of the reactor: work posted from another thread from now on interrupts the reactor,
// which makes its epoll descriptor readable. On the loop's own thread only.
bool only_reactor_turn_queued(Scheduler& scheduler);

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_ASIO_INTERNALS_HPP_
