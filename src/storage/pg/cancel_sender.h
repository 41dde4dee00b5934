// Sends PostgreSQL cancel requests (PQcancel) on one thread of its own.
//
// PQcancel opens a new connection to the server and blocks until the
// server has taken the request, which a hung server never does; so it
// never runs on a worker or on whoever cancels a context. A connection
// queues its request here with a callback, and the sender's one thread
// sends the requests in order and reports each one's end through its
// callback (a connection's callback posts to a channel its coroutine
// waits on).
//
// Lifetime: one sender serves every connection of the pools its owner
// creates, and must outlive all of them (a connection may queue a request
// until it is destroyed). Close() stops accepting requests, drops the ones
// still queued (their callbacks run with sent = false, on the thread that
// calls Close), waits for the one being sent to end, and joins the thread.
// A request being sent to a hung server holds Close up until the network
// gives up on it. The destructor calls Close().
//
// Thread-safety: Send and Close may be called from any thread; callbacks
// run on the sender's thread, or on Close's caller for dropped requests,
// and must not call back into the sender.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "util/mutex.h"

namespace nalu::pg {

class CancelSender {
 public:
  // Called once when a request ends: `sent` is true when PQcancel ran
  // (whatever the server made of it), false when the request was dropped.
  using Done = std::function<void(bool sent)>;

  // Starts the thread. Without a thread to be had (the system refuses one),
  // the sender starts closed and Send refuses every request.
  CancelSender();
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Queues a cancel request for the connection `cancel` belongs to; `done`
  // runs when it ends. Returns false, without calling `done`, once the
  // sender is closed.
  bool Send(std::shared_ptr<PGcancel> cancel, Done done);

  // Stops accepting, drops what is queued, finishes the request being sent
  // and joins the thread. Idempotent.
  void Close();

  // Requests queued and not yet being sent (for tests).
  size_t queued() const;

 private:
  struct Request {
    std::shared_ptr<PGcancel> cancel;
    Done done;
  };

  void Run();

  mutable Mutex mu_;
  CondVar wake_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<Request> queue_ GUARDED_BY(mu_);
  std::thread thread_;  // started by the constructor, joined by Close
  Mutex join_mu_;       // one Close joins; the others wait for it
};

}  // namespace nalu::pg
