// Database preparation at start and the backend it yields.
//
// Runs once, on the start-up thread, before the HTTP server exists.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/options.h"
#include "storage/pg/cancel_sender.h"
#include "usage/lila.h"
#include "util/result.h"

namespace nalu::frame {

// Builds the administrative and service connection strings, migrates (when
// `migrate` is on) and checks that the database has the newest schema; then
// opens the storage (service connection string, 5-second deadline), wraps
// it in the timing decorator and builds the backend, whose summary updater
// is then running on `updater` (kept running by the caller until the
// backend's Close has returned); the storage's cancel requests go through
// `cancels`, which must outlive the backend. Never returns a null backend.
// The first error is returned; start-up makes it fatal.
Result<std::shared_ptr<usage::Lila>> SetupLila(const config::Options& options,
                                               boost::asio::any_io_executor updater,
                                               pg::CancelSender& cancels);

}  // namespace nalu::frame
