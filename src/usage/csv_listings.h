// The CSV listings of stored rows: the pings (feature usage), the grant
// use (license usage) and the active-session curve. Each writes its column
// record, then one record per row while the rows are read, straight into
// the buffer of a CSVOutput: a 4096-byte block buffer in front of a sink
// (the HTTP listings), or the export archive's staging buffer. The
// functions are safe to call concurrently, each with its own output.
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

// Where the listings write: each record is appended to text(), then Spill
// is called, which may hand on what has gathered; Flush hands on the rest
// at the end. Neither is called before the first row has been read or the
// rows ended well. One writer at a time.
class CSVOutput {
 public:
  virtual ~CSVOutput() = default;
  // The buffer records are appended to; what Spill or Flush hands on
  // leaves it.
  virtual std::string& text() = 0;
  // Called after each record.
  virtual boost::asio::awaitable<Status> Spill() = 0;
  // Called once, after the last record.
  virtual boost::asio::awaitable<Status> Flush() = 0;
};

// A 4096-byte block buffer in front of a sink: the text goes out whenever a
// full block has gathered, and on Flush.
class BlockBuffer final : public CSVOutput {
 public:
  static constexpr size_t kBlock = 4096;

  explicit BlockBuffer(CSVSink sink);

  std::string& text() override { return buf_; }
  boost::asio::awaitable<Status> Spill() override;
  boost::asio::awaitable<Status> Flush() override;

 private:
  CSVSink sink_;
  std::string buf_;
};

// The feature-usage listing of `lila` for `start`..`end` and `cluster_id`
// (empty: every cluster), into `output` or through a block buffer into a
// sink. The output hands on nothing before the first row has been read or
// the rows ended well, so that a caller can still answer a failure with an
// error status; a failure before then leaves text() as it was. A failed
// Spill or Flush ends the iteration with "failed to write csv line: %v"; a
// storage error is returned unchanged.
boost::asio::awaitable<Status> WriteFeatureUsageCSV(Lila& lila, const Context& ctx, CSVSink output,
                                                    std::string cluster_id, Time start, Time end);
boost::asio::awaitable<Status> WriteFeatureUsageCSV(Lila& lila, const Context& ctx,
                                                    CSVOutput& output, std::string cluster_id,
                                                    Time start, Time end);
// The grant-use listing of `lila` for `start`..`end`, with the same rules.
boost::asio::awaitable<Status> WriteLicenseUsageCSV(Lila& lila, const Context& ctx,
                                                    CSVOutput& output, Time start, Time end);
// The active-session curve as "count,time" records, with the same rules.
boost::asio::awaitable<Status> WriteActiveSessionsCSV(
    const std::vector<records::ActiveSessionEntry>& sessions, CSVSink output);

}  // namespace nalu::usage
