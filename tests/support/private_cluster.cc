/*
 * Drives a throwaway PostgreSQL cluster through an external script. Start makes the directory,
 * picks the port and reads the password from a file there; Stop and Restart rerun the script with
 * the same directory and port, so a URI handed out earlier does not change.
 */
#include "support/private_cluster.h"

#include <stdlib.h>

#include <fstream>

#include "support/server_process.h"

namespace nalu::testing {

Result<std::unique_ptr<PrivateCluster>> PrivateCluster::Start(const std::string& scripts_dir) {
  std::unique_ptr<PrivateCluster> c(new PrivateCluster);
  c->script_ = scripts_dir + "/pg";
  char tmpl[] = "/tmp/nalu-private-pg.XXXXXX";
  if (!mkdtemp(tmpl)) return Error("mkdtemp failed");
  c->dir_ = tmpl;
  c->port_ = FreePort();
  // From here on, an early return destroys c, whose destructor stops the cluster and removes the
  // directory.
  if (Status st = c->Run("start " + c->dir_ + " " + std::to_string(c->port_)); !st.ok()) {
    return st.error();
  }
  std::ifstream in(c->dir_ + "/password");
  std::getline(in, c->password_);
  if (c->password_.empty()) return Error("no password in " + c->dir_);
  return c;
}

PrivateCluster::~PrivateCluster() {
  // Empty when mkdtemp failed in Start: there is nothing to stop or remove.
  if (dir_.empty()) return;
  (void)Run("stop " + dir_);
  RunCommand("rm -rf '" + dir_ + "'");
}

Status PrivateCluster::Run(const std::string& args) {
  int code = -1;
  std::string out = RunCommand(script_ + " " + args + " 2>&1", &code);
  if (code != 0)
    return Error("scripts/pg " + args + " failed (" + std::to_string(code) + "): " + out);
  return Status{};
}

Status PrivateCluster::Stop() { return Run("stop " + dir_); }

Status PrivateCluster::Restart() { return Run("start " + dir_ + " " + std::to_string(port_)); }

std::string PrivateCluster::Uri(std::string_view db) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(db) + "?sslmode=disable";
}

}  // namespace nalu::testing
