/*
 * Implements cancellation as shared state holding a list of callbacks. A derived cancellable
 * context gets its own state and registers a callback in its parent's, so cancelling runs down the
 * tree and never up. Cancel takes the list under the lock but runs the callbacks outside it, while
 * `running` and `runner` let a dropped registration tell whether to wait. Deadlines are only
 * compared with the clock when asked; passing one runs no callback.
 */
#include "util/context.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "util/hex.h"
#include "util/mutex.h"

namespace nalu {

struct CancelState {
  Mutex mu;
  bool cancelled GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);
  // Callbacks that Cancel took and has not yet run and destroyed, and the
  // thread that runs them: a registration dropped on another thread waits
  // for its callback, so nothing the callback holds outlives it.
  std::vector<uint64_t> running GUARDED_BY(mu);
  std::thread::id runner GUARDED_BY(mu);
  CondVar ran;
  // Registration in the parent; dropped with this state.
  Context::Registration parent_reg;

  bool IsRunning(uint64_t id) REQUIRES(mu) {
    return std::find(running.begin(), running.end(), id) != running.end();
  }
  // An id may already be gone, when a callback dropped its own registration, so a miss is fine.
  void Done(uint64_t id) REQUIRES(mu) {
    if (auto it = std::find(running.begin(), running.end(), id); it != running.end())
      running.erase(it);
  }

  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> todo;
    {
      MutexLock lock(mu);
      // A second call returns at once, even while the first is still running callbacks.
      if (cancelled) return;
      cancelled = true;
      todo.swap(callbacks);
      // Recorded under the same lock as the swap, so Reset finds an id in one list or the other,
      // with no gap between.
      for (const auto& [id, fn] : todo) running.push_back(id);
      runner = std::this_thread::get_id();
    }
    for (auto& [id, fn] : todo) {
      {
        MutexLock lock(mu);
        if (!IsRunning(id)) continue;  // withdrawn by an earlier callback
      }
      // Runs unlocked, so the callback may use this context or drop registrations.
      fn();
      // Destroys the captures before the id is marked done; waiters rely on that order.
      fn = nullptr;
      {
        MutexLock lock(mu);
        Done(id);
      }
      ran.NotifyAll();
    }
  }
};

bool SpanContext::HasTraceID() const {
  for (auto b : trace_id)
    if (b) return true;
  return false;
}

bool SpanContext::HasSpanID() const {
  for (auto b : span_id)
    if (b) return true;
  return false;
}

std::string SpanContext::TraceIDHex() const {
  return HexEncode(
      std::string_view(reinterpret_cast<const char*>(trace_id.data()), trace_id.size()));
}

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kTimedOut); }

Context::Context() = default;

Context Context::Background() { return Context(); }

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context child = *this;
  auto state = std::make_shared<CancelState>();
  if (state_) {
    // Weak, so the parent's callback list does not keep an abandoned child alive.
    std::weak_ptr<CancelState> weak = state;
    // If the parent is already cancelled, this runs at once and the child starts out cancelled.
    state->parent_reg = OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  child.state_ = state;
  return {child, [state] { state->Cancel(); }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = *this;
  // Only ever shortens: with 5 s left, asking for 10 s keeps the 5 s.
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

Context Context::WithSpan(const SpanContext& span) const {
  Context child = *this;
  child.span_ = span;
  return child;
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  if (state_) {
    MutexLock lock(state_->mu);
    // Checked before the deadline, so a context both cancelled and expired reports cancellation.
    if (state_->cancelled) return CancelledError();
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineError();
  return {};
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  // Nothing can cancel such a context, so `fn` is dropped without running.
  if (!state_) return reg;
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Reached only when already cancelled, and after the lock is released: `fn` may call back into
  // this context, which would otherwise deadlock.
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Gives up the old registration first, which may wait for its callback.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::function<void()> withdrawn;  // destroyed after the lock is released
  {
    CancelState& s = *state_;
    MutexLock lock(s.mu);
    auto& cbs = s.callbacks;
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
      if (it->first == id_) {
        withdrawn = std::move(it->second);
        cbs.erase(it);
        break;
      }
    }
    // Also true for a callback taken by Cancel but not yet started; another thread then waits for
    // it to run.
    if (s.IsRunning(id_)) {
      if (s.runner == std::this_thread::get_id()) {
        s.Done(id_);  // from a callback: waiting would never end
      } else {
        while (s.IsRunning(id_)) s.ran.Wait(s.mu);
      }
    }
  }
  state_.reset();
}

}  // namespace nalu
