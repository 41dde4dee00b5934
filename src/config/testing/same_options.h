// Comparing two Options field by field (the record has no equality of its
// own: nothing in the product compares them). For tests and fuzz targets.
#pragma once

#include "config/options.h"

namespace nalu::config::testing {

inline bool SamePostgres(const PostgresConnection& a, const PostgresConnection& b) {
  return a.host == b.host && a.port == b.port && a.db_name == b.db_name && a.user == b.user &&
         a.password == b.password && a.ssl_mode == b.ssl_mode &&
         a.connection_string == b.connection_string && a.runtime_user == b.runtime_user &&
         a.runtime_password == b.runtime_password && a.connect_timeout == b.connect_timeout &&
         a.statement_timeout == b.statement_timeout && a.stream_conns == b.stream_conns &&
         a.acquire_timeout == b.acquire_timeout;
}

inline bool SameOptions(const Options& a, const Options& b) {
  return a.address == b.address && a.log_level == b.log_level && a.tls_cert == b.tls_cert &&
         a.tls_key == b.tls_key && a.summary_update_interval == b.summary_update_interval &&
         a.migrate == b.migrate && a.header_timeout == b.header_timeout &&
         a.idle_timeout == b.idle_timeout && a.send_timeout == b.send_timeout &&
         a.max_connections == b.max_connections && a.max_reports == b.max_reports &&
         SamePostgres(a.postgres, b.postgres) && a.entitlement == b.entitlement &&
         a.costs == b.costs;
}

}  // namespace nalu::config::testing
