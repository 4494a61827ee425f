#pragma once
// Velarium in a child process on a port of 127.0.0.1, as the effects addon
// starts it; a test that crashes, stops or hangs it fails instead of taking
// the test program with it.
#include <sys/types.h>

#include <string>

namespace velarium::testing {

class VelariumProcess {
 public:
  // On a free port; returns once it accepts connections.
  VelariumProcess();
  // On the given port (a restart where the lanes expect it); isListening()
  // tells whether it got there.
  explicit VelariumProcess(int port);
  // Ends it with SIGKILL unless it has already ended.
  ~VelariumProcess();
  VelariumProcess(const VelariumProcess&) = delete;
  VelariumProcess& operator=(const VelariumProcess&) = delete;

  int port() const { return listeningPort; }
  // False when it ended or never listened, e.g. because another program took
  // the port first.
  bool isListening() const { return listening; }
  bool running();
  void signal(int number);
  // Sends the quit request `signal` and returns the exit code (-1 when it did
  // not end within 20 s or ended by a signal).
  int stop(int signal);
  // The raw wait status once it has ended (-1 when it did not within 10 s).
  int waitForEnd(int seconds = 10);
  // kill() returns before a SIGSTOP has taken hold, and a request sent at
  // once may still be answered: true once the kernel shows it stopped.
  bool waitUntilStopped();

 private:
  // One try on listeningPort: false when the program ended before it
  // listened (the port was taken).
  bool start();

  pid_t pid = -1;
  int listeningPort = 0;
  bool listening = false;
  bool ended = false;
  int status = 0;
};

}  // namespace velarium::testing
