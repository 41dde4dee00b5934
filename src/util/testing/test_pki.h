// Test helper: certificates made with the openssl command line in a
// directory of the caller's: self-signed CAs and client certificates signed
// by one of them, each <name>.crt with its key <name>.key (P-256, valid for
// a day). Header-only; each call runs openssl and waits for it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "util/testing/shell.h"

namespace nalu::testing {

class TestPKI {
 public:
  explicit TestPKI(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed CA certificate for the common name `name`. On failure
  // returns false and openssl's output in `*out`.
  bool MakeCA(const std::string& name, std::string* out) const {
    return Run("openssl req -x509 " + std::string(kKey) + " -nodes -days 1 -subj /CN=" + name +
                   " -addext basicConstraints=critical,CA:TRUE" +
                   " -addext keyUsage=critical,keyCertSign -keyout " + key(name) + " -out " +
                   crt(name),
               out);
  }

  // A certificate for client authentication with the common name `name`,
  // signed by the CA `ca` made before.
  bool MakeClient(const std::string& name, const std::string& ca, std::string* out) const {
    const std::string ext = dir_ + "/client.ext";
    return Run("printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n' > " + ext +
                   " && openssl req -new " + kKey + " -nodes -subj /CN=" + name + " -keyout " +
                   key(name) + " -out " + dir_ + "/" + name + ".csr" +
                   " && openssl x509 -req -days 1 -in " + dir_ + "/" + name + ".csr -CA " +
                   crt(ca) + " -CAkey " + key(ca) + " -CAcreateserial -extfile " + ext + " -out " +
                   crt(name),
               out);
  }

  std::string crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  static constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";

  // Runs `cmd` in a shell with its output (standard error too) in `*out`.
  static bool Run(const std::string& cmd, std::string* out) {
    ShellResult r = Shell("(" + cmd + ") 2>&1");
    *out = std::move(r.output);
    return r.ok();
  }

  std::string dir_;
};

}  // namespace nalu::testing
