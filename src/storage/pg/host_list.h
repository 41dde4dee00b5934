// The hosts of a connection string, one connection attempt each.
//
// A string may list several servers (URI "postgresql://h1:p1,h2:p2/db",
// key=value "host=h1,h2 port=p1,p2"); libpq tries them in the given order
// until one accepts the session that target_session_attrs asks for. In
// non-blocking mode (PQconnectStart + PQconnectPoll) libpq leaves
// connect_timeout to the caller, and the caller cannot tell libpq to give up
// on one host and go on to the next: a host that accepts TCP and never
// answers would hold up the whole list. So a connection tries the hosts
// itself, one single-host attempt after the other, each with its own
// time-out, and libpq checks each host's session (read-write, read-only,
// primary, standby) as it would in the list.
//
// The list is read as libpq reads it: host, hostaddr and port hold
// comma-separated lists, hostaddr as long as host, port either one value for
// every host or one per host; without host and hostaddr in the string, the
// environment's PGHOST, PGHOSTADDR and PGPORT apply. "prefer-standby" becomes
// two rounds, every host as a standby first, then every host as any server.
// A string with one host (or none) gives one attempt with all its settings,
// so libpq sees it unchanged. Pure functions (they read the environment).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nalu::pg {

struct ConnAttempt {
  // libpq keywords and values for PQconnectStartParams (no dbname expansion).
  std::vector<std::pair<std::string, std::string>> settings;
  // Where the attempt goes, "host:port" as written ("" parts: libpq's
  // defaults), for messages.
  std::string where;
};

// The attempts for `conn_string` (URI or key=value form), in order. Fails
// with libpq's message when the string does not parse (it may quote the
// string: scrub it before showing it), and when the lists do not match.
Result<std::vector<ConnAttempt>> ConnAttempts(std::string_view conn_string);

}  // namespace nalu::pg
