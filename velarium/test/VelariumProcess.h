#pragma once
// Velarium in a child process on a free port of 127.0.0.1, as the effects
// addon starts it; a test that crashes or hangs it fails instead of taking the
// test program with it.
#include <sys/types.h>

#include <string>

namespace velarium::testing {

class VelariumProcess {
 public:
  // Starts the program and returns once it accepts connections.
  VelariumProcess();
  // Ends it with SIGKILL unless stop() already ended it.
  ~VelariumProcess();
  VelariumProcess(const VelariumProcess&) = delete;
  VelariumProcess& operator=(const VelariumProcess&) = delete;

  int port() const { return listeningPort; }
  bool running();
  // Sends the quit request `signal` and returns the exit code (-1 when it did
  // not end within 20 s or ended by a signal).
  int stop(int signal);

 private:
  // One try on listeningPort: false when the program ended before it
  // listened (the port was taken).
  bool start();

  pid_t pid = -1;
  int listeningPort = 0;
};

}  // namespace velarium::testing
