// The CSV listings of stored rows: the pings (feature usage), the grant
// use (license usage) and the active-session curve. Each writes its column
// record, then one record per row while the rows are read, through a
// 4096-byte block buffer into a sink. Stateless; the functions are safe to
// call concurrently (each call has its own buffer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/active_session_entry.h"
#include "usage/lila.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::usage {

// Where CSV text goes: the response, or an entry of the export archive.
using CSVSink = std::function<boost::asio::awaitable<Status>(std::string_view)>;

// The feature-usage listing of `lila` for `start`..`end` and `cluster_id`
// (empty: every cluster). The sink sees nothing before the first row has
// been read or the rows ended well, so that a caller can still answer a
// failure with an error status. A failed write ends the iteration with
// "failed to write csv line: %v"; a storage error is returned unchanged.
boost::asio::awaitable<Status> WriteFeatureUsageCSV(Lila& lila, const Context& ctx, CSVSink output,
                                                    std::string cluster_id, Time start, Time end);
// The grant-use listing of `lila` for `start`..`end`, with the same rules.
boost::asio::awaitable<Status> WriteLicenseUsageCSV(Lila& lila, const Context& ctx, CSVSink output,
                                                    Time start, Time end);
// The active-session curve as "count,time" records, with the same rules.
boost::asio::awaitable<Status> WriteActiveSessionsCSV(
    const std::vector<records::ActiveSessionEntry>& sessions, CSVSink output);

}  // namespace nalu::usage
