// Runs a coroutine to completion on a private io_context, for callers that
// are not coroutines themselves (start-up, the migration engine, tests).
//
// The io_context must not be run by any other thread at the same time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace nalu::pg {

template <class T>
T RunBlocking(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(t));
      },
      [&failure](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace nalu::pg
