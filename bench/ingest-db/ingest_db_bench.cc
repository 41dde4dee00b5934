// SaveFeatureUsage throughput: W worker threads, each with its own
// io_context and one coroutine storing batches of B reports for S seconds
// through one shared pg::LicenseDB (pool of W connections). Prints
// "rows/s <n>". With --pgbench-script FILE it writes instead the pgbench
// script that inserts the same B rows in one multi-row INSERT; with
// --migrate it brings the database to the newest schema and exits.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/migrate/license_migrator.h"
#include "storage/pg/license_db.h"
#include "storage/pg/values.h"
#include "util/run_sync.h"

namespace {

using nalu::Context;
using nalu::Status;
using nalu::Time;
using nalu::records::FeatureReport;
namespace asio = boost::asio;

// Row i of every batch, for us and for pgbench alike.
FeatureReport Row(int i) {
  FeatureReport r;
  r.ClusterID = "cluster-1";
  // Row 74 gives instance-24, session-4 and feature bit 2 (74 % 24), so instances, sessions and
  // features repeat within a large batch. The time moves on one second per row and keeps the rows
  // of a batch distinct.
  r.AppInstanceID = "instance-" + std::to_string(i % 50);
  r.SessionID = "session-" + std::to_string(i % 10);
  r.Component = "viewer";
  r.Features = int64_t{1} << (i % 24);
  r.Time = Time::FromUnix(1'704'067'200 + i, 250'000'000);
  r.Stats = R"({"cpu": 0.5, "mem": 1024})";
  return r;
}

// Adds the quotes and escapes nothing. The double quotes inside Stats are ordinary characters in
// an SQL string literal.
std::string Quote(const std::string& s) { return "'" + s + "'"; }  // our rows hold no quote

int Usage() {
  std::fprintf(
      stderr,
      "usage: ingest_db_bench --dsn DSN [--batch B] [--seconds S] [--workers W]\n"
      "                       [--form auto|values|unnest] | --pgbench-script FILE | --migrate\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, form = "auto", script;
  int batch = 100, workers = 2;
  double seconds = 5;
  bool migrate = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last without its value yields an empty string. For --batch and --workers atoi
    // turns that into 0, which the range check after the loop answers with the usage text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dsn")
      dsn = next();
    else if (a == "--batch")
      batch = std::atoi(next().c_str());
    else if (a == "--seconds")
      seconds = std::atof(next().c_str());
    else if (a == "--workers")
      workers = std::atoi(next().c_str());
    else if (a == "--form")
      form = next();
    else if (a == "--pgbench-script")
      script = next();
    else if (a == "--migrate")
      migrate = true;
    else
      return Usage();
  }
  if (batch < 1 || workers < 1) return Usage();

  // Handled ahead of the --dsn check because writing the script needs no database.
  if (!script.empty()) {
    std::ofstream out(script);
    out << "INSERT INTO nalu.session_features (cluster_id, app_instance_id, session_id, component, "
           "feature_mask, time, stats) VALUES ";
    for (int i = 0; i < batch; ++i) {
      FeatureReport r = Row(i);
      // The comma goes before every tuple but the first, so the list ends cleanly for the closing
      // semicolon.
      out << (i ? "," : "") << "(" << Quote(r.ClusterID) << ", " << Quote(r.AppInstanceID) << ", "
          << Quote(r.SessionID) << ", " << Quote(r.Component) << ", " << r.Features.value << ", "
          << Quote(nalu::pg::TimestamptzText(r.Time)) << ", " << Quote(r.Stats) << ")";
    }
    out << ";\n";
    // A file that could not be opened leaves the stream failed through all the writes, so that
    // case also exits 1.
    return out.good() ? 0 : 1;
  }
  if (dsn.empty()) return Usage();

  if (migrate) {
    auto m =
        nalu::migrate::LicenseMigrator::New(Context::Background(), {.Enabled = true,
                                                                    .AdminConnectionString = dsn,
                                                                    .RuntimeConnectionString = "",
                                                                    .AdminUser = "postgres",
                                                                    .RuntimeUser = ""});
    if (!m.ok()) {
      std::fprintf(stderr, "migrator: %s\n", m.error().message().c_str());
      return 1;
    }
    Status st = (*m)->Migrate();
    // Close runs even when Migrate failed. If both fail, the migration error is the one printed.
    Status closed = (*m)->Close();
    if (!st.ok() || !closed.ok()) {
      std::fprintf(stderr, "migrate: %s\n", (st.ok() ? closed : st).error().message().c_str());
      return 1;
    }
    return 0;
  }

  nalu::pg::CancelSender cancels;  // outlives the LicenseDB below
  // Treats the DSN as a URI: with 2 workers, one without a query string gets "?pool_max_conns=2",
  // one that already has parameters gets "&pool_max_conns=2".
  std::string conn = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") +
                     "pool_max_conns=" + std::to_string(workers);
  auto db = nalu::pg::NewLicenseDB(Context::Background(), conn, cancels, workers);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  // Built once and used by every worker for every batch, so making the rows costs no measured
  // time.
  std::vector<FeatureReport> rows;
  for (int i = 0; i < batch; ++i) rows.push_back(Row(i));
  nalu::pg::LicenseDB& ldb = **db;
  // With "auto" SaveFeatureUsage picks the statement form itself and `chosen` is not used.
  bool forced = form != "auto";
  auto chosen = form == "values" ? nalu::pg::BatchForm::kValues : nalu::pg::BatchForm::kUnnest;

  // Open the connections before the clock starts, as pgbench does; idle
  // connections belong to no thread, so any worker may take either.
  {
    asio::io_context io;
    auto warm = nalu::RunSync(io, [&]() -> asio::awaitable<Status> {
      // All leases are held until the coroutine ends. If each were given back at once, the next
      // Acquire could get the same connection again and fewer than W would be open.
      std::vector<nalu::pg::Pool::Lease> leases;
      for (int w = 0; w < workers; ++w) {
        auto lease = co_await ldb.pool().Acquire(Context::Background());
        if (!lease.ok()) co_return lease.error();
        leases.push_back(std::move(*lease));
      }
      co_return Status();
    }());
    if (!warm.ok()) {
      std::fprintf(stderr, "connect: %s\n", warm.error().message().c_str());
      return 1;
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Each context is run by exactly one thread, hence the concurrency hint of 1.
  for (int w = 0; w < workers; ++w) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<int64_t> stored{0};
  std::atomic<int> failures{0};
  // Also publishes `end`, which is a plain variable: main writes it before setting `go`, and
  // workers read it only after seeing `go` true. Swapping those two steps would be a data race.
  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point end;
  for (int w = 0; w < workers; ++w) {
    // This only queues the coroutine; it starts when a thread runs the context. The captured
    // locals stay alive because main joins the threads before it returns.
    asio::co_spawn(
        *contexts[w],
        [&]() -> asio::awaitable<void> {
          auto ctx = Context::Background();
          while (!go) std::this_thread::yield();
          // The deadline is checked between batches only, so a batch begun just before it is
          // finished and counted.
          while (std::chrono::steady_clock::now() < end) {
            // Not a conditional expression: g++ 12 miscompiles co_await in
            // the arms of ?: (the result was garbage here).
            Status st;
            if (forced) {
              st = co_await ldb.SaveFeatureUsageAs(ctx, chosen, rows);
            } else {
              st = co_await ldb.SaveFeatureUsage(ctx, rows);
            }
            if (!st.ok()) {
              std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
              // A failed save ends this worker alone; the others go on until the deadline.
              ++failures;
              co_return;
            }
            stored += batch;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // run() returns once the context's coroutine has finished and no work is left, which is what
  // lets the join below complete.
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  auto start = std::chrono::steady_clock::now();
  end = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  go = true;
  for (auto& t : threads) t.join();
  // Measured after the join, so it includes batches that overran: if the last one ends at 5.03 s
  // of a 5 s run, the rows are divided by 5.03.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Any failure suppresses the rows/s line, so a partial run never reports a rate.
  if (failures) return 1;
  std::printf("rows/s %.0f\n", stored.load() / elapsed);
  (void)ldb.Close();
  return 0;
}
