#pragma once
// The remote client's tests talk to a plug-in host in a child process: the
// test plug-in host (faults switched on through its standard input) or an
// independent peer written in Python. A child that hangs or crashes shows as
// a failed test instead of taking the test program with it, and a child whose
// standard input closes ends by itself.
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testing {

class HostProcess {
 public:
  // Starts `argv` and reads its first line, "port <n>".
  explicit HostProcess(const std::vector<std::string>& argv);
  // Closes its standard input and waits for it to end (killed after 10 s).
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return listeningPort; }
  // Writes one command line and returns the answer line ("" after 10 s).
  std::string command(const std::string& line);
  // The next line the child writes ("" after `ms`).
  std::string readLine(int ms = 10000);
  // Ends the child at once with SIGKILL.
  void kill();
  // Closes its standard input, then its exit status (-1 when it did not end in `ms`).
  int finish(int ms = 10000);

 private:
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  int listeningPort = 0;
  std::string pending;
  int status = -1;
  bool reaped = false;
};

// The test plug-in host, with its log written to `logFile` when given.
std::vector<std::string> testPluginHost(const std::string& logFile = {});

}  // namespace corvane::testing
