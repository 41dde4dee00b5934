// Test helpers: run a coroutine to completion on a private io_context, and
// build a request as the server would. Not thread-safe; each call owns its
// io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>

#include "http/request.h"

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

// A request as the server would build it for `method` and an origin-form
// `target` (path decoded, query raw).
inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  PercentDecode(std::string_view(target).substr(0, q), r.path, false);
  return r;
}

}  // namespace nalu::http::testing
