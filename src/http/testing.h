// Test helpers: run a coroutine to completion on a private io_context.
// Not thread-safe; each call owns its io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace nalu::http::testing {

template <class T>
T RunSync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

inline void RunSync(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  fut.get();
}

}  // namespace nalu::http::testing
