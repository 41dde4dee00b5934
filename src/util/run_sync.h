// Runs a coroutine to completion from code that is not a coroutine itself
// (start-up, the migration engine, tests): on a caller's io_context, or on a
// private one. An exception the coroutine throws is rethrown here.
//
// The io_context must not be run by any other thread at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace nalu {

template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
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
}

template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return RunSync(io, std::move(task));
}

}  // namespace nalu
