#include "storage/pg/cancel_sender.h"

#include <system_error>
#include <utility>

namespace nalu::pg {

CancelSender::CancelSender() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    MutexLock lock(mu_);
    closed_ = true;  // a connection then gives its cancelled statement up
  }
}

CancelSender::~CancelSender() { Close(); }

bool CancelSender::Send(std::shared_ptr<PGcancel> cancel, Done done) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(Request{std::move(cancel), std::move(done)});
  }
  wake_.NotifyAll();
  return true;
}

void CancelSender::Close() {
  std::deque<Request> dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  wake_.NotifyAll();
  for (auto& r : dropped) r.done(false);
  MutexLock join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

size_t CancelSender::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void CancelSender::Run() {
  while (true) {
    Request r;
    {
      MutexLock lock(mu_);
      while (!closed_ && queue_.empty()) wake_.Wait(mu_);
      if (closed_) return;  // Close hands what is queued back as dropped
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    char errbuf[256];
    // The result is not needed: a request the server did not take leaves
    // the statement running, and the connection's grace timer gives it up.
    PQcancel(r.cancel.get(), errbuf, sizeof errbuf);
    r.done(true);
  }
}

}  // namespace nalu::pg
