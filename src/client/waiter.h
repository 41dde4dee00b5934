// A coroutine waiting for a result that code on a strand will produce: the
// strand side gets a Waiter and completes it once; the coroutine resumes on
// its own executor. Internal to the client.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "util/result.h"

namespace nalu::client::internal {

template <class T>
class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(Result<T>)>;

  Waiter(Handler handler, boost::asio::any_io_executor work)
      : handler_(std::move(handler)), work_(std::move(work)) {}

  // Resumes the waiter with `v` on its executor; call once.
  void Complete(Result<T> v) {
    boost::asio::any_io_executor ex = work_;
    boost::asio::post(ex, [h = std::move(handler_), v = std::move(v),
                           w = std::move(work_)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;  // keeps the waiter's context running
};

// Runs fn(Waiter<T>) on `strand` and awaits the result it completes.
template <class T, class Strand, class Fn>
boost::asio::awaitable<Result<T>> OnStrand(Strand strand, Fn fn) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      [strand](auto handler, Fn fn) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        Waiter<T> w(std::move(handler),
                    boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
        boost::asio::post(strand,
                          [fn = std::move(fn), w = std::move(w)]() mutable { fn(std::move(w)); });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace nalu::client::internal
