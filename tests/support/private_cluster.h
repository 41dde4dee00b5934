// A PostgreSQL cluster of a test's own, run through scripts/pg, for faults
// that a shared server must not see: stopping and starting the database
// under a running service. The directory lives under /tmp and is removed
// with the object. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu::testing {

class PrivateCluster {
 public:
  // Initialises and starts a cluster on a free port with `scripts_dir`/pg;
  // fails when that script fails (no PostgreSQL binaries, no postgres user).
  static Result<std::unique_ptr<PrivateCluster>> Start(const std::string& scripts_dir);
  ~PrivateCluster();  // stops the cluster and removes its directory
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Fast shutdown: sessions are ended, new connections refused.
  Status Stop();
  // Starts it again on the same port.
  Status Restart();

  // Superuser URI of database `db`.
  std::string Uri(std::string_view db = "postgres") const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  PrivateCluster() = default;
  Status Run(const std::string& args);

  std::string script_;
  std::string dir_;
  std::string password_;
  int port_ = 0;
};

}  // namespace nalu::testing
