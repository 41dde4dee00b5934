// A pool of PostgreSQL connections.
//
// Connections are opened lazily, up to `max_conns`, and handed to one
// caller at a time through a `Lease`, which gives the connection back when
// it ends. A connection that is broken or left inside a transaction is not
// reused. `Close` closes the idle connections once and makes later
// Acquire calls fail; connections still leased are closed when given back.
//
// Thread-safety: all methods may be called from any thread; Acquire may
// run on several coroutines at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/pg/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace nalu::pg {

struct PoolConfig {
  std::string conn_string;  // handed to libpq (pool settings removed)
  size_t max_conns = 4;
};

// Reads a URI or key=value connection string; the pool setting
// "pool_max_conns" is taken out, everything else is checked by libpq
// (PQconninfoParse). Errors carry no password.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  class Lease;

  // Creates the pool; opens no connection.
  static std::shared_ptr<Pool> Create(asio::any_io_executor ex, PoolConfig config);
  ~Pool();

  // A connection for the caller: an idle one, a new one while fewer than
  // max_conns are open, or the next one given back.
  asio::awaitable<Result<Lease>> Acquire(const Context& ctx);

  // Closes idle connections and refuses further Acquire calls. Idempotent.
  void Close();

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // Gives the connection back now.
    void Release();

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

 private:
  struct Waiter;
  Pool(asio::any_io_executor ex, PoolConfig config);
  void GiveBack(std::unique_ptr<Connection> conn);
  void Wake(const std::shared_ptr<Waiter>& w);

  asio::any_io_executor ex_;
  PoolConfig config_;
  std::mutex mu_;
  bool closed_ = false;                            // GUARDED_BY(mu_)
  size_t open_ = 0;                                // GUARDED_BY(mu_): idle + leased + connecting
  std::vector<std::unique_ptr<Connection>> idle_;  // GUARDED_BY(mu_)
  std::deque<std::shared_ptr<Waiter>> waiters_;    // GUARDED_BY(mu_)
};

}  // namespace nalu::pg
