// Runs the real SOCKS5 server danted as a child process for loopback tests: writes a
// configuration for a free port on 127.0.0.1 (internal and external address 127.0.0.1,
// UDP associate and replies allowed from and to loopback), starts it in its own process
// group, waits until it accepts connections and stops it again on destruction. Started by
// root it works as "nobody"; started by any other user, as that user.
//
// Threading: one thread owns the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "testing/temp_dir/temp_dir.h"

namespace miravo::testing_socks5 {

class DantedProcess {
 public:
  // `socks_method` is the danted "socksmethod" value ("none" or "username"). Null with a
  // readable reason in `error` when danted is missing or does not come up.
  static std::unique_ptr<DantedProcess> Start(const std::string& socks_method, std::string* error);
  ~DantedProcess();
  DantedProcess(const DantedProcess&) = delete;
  DantedProcess& operator=(const DantedProcess&) = delete;

  uint16_t port() const { return port_; }
  // What danted wrote so far (its log goes to a file in the work folder).
  std::string Log() const;

 private:
  DantedProcess() = default;
  void Stop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  TempDir dir_{"miravo-danted"};  // the work folder: configuration, log, pid file
};

// The danted program, or the empty text when it is not installed.
std::string FindDanted();

}  // namespace miravo::testing_socks5
