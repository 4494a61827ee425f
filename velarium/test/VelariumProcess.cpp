/*
 * Spawns the Velarium binary and follows it to its end by polling. start() connects to the port
 * again and again until it is accepted or the child has ended. running() collects the child's wait
 * status without blocking and keeps it, because the system hands it out only once; signal(),
 * stop() and waitForEnd() build on that record, so a process id that was already collected is not
 * signalled again.
 */
#include "VelariumProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the child runs with the test's own environment.
extern char** environ;

namespace velarium::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 lets the system choose, and getsockname() then writes the chosen port into the
// address.
int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  socklen_t size = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

// A successful probe is a real connection, which the program sees open and close without a
// message.
bool accepts(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto address = loopback(port);
  const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

}  // namespace

VelariumProcess::VelariumProcess() {
  // Another program may take the probed port before Velarium binds it (any
  // connect() on the machine draws from the same range): Velarium then ends
  // at once, and a fresh port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    listeningPort = freePort();
    if (start()) return;
  }
  throw std::runtime_error("Velarium ended before it listened, on five free ports in a row");
}

VelariumProcess::VelariumProcess(int port) : listeningPort(port) { start(); }

bool VelariumProcess::start() {
  pid = -1;
  ended = false;
  listening = false;
  std::string portArgument = "--port=" + std::to_string(listeningPort);
  std::string binary = VELARIUM_BINARY;
  // posix_spawn takes writable char pointers and a closing null, so both strings are locals that
  // live past the call.
  std::vector<char*> argv{binary.data(), portArgument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its log echo would only fill the test's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int failed = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + binary);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(listeningPort)) {
    if (!running()) return false;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Velarium never listened on " + portArgument);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listening = true;
  return true;
}

VelariumProcess::~VelariumProcess() {
  if (pid <= 0 || ended) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool VelariumProcess::running() {
  if (pid <= 0 || ended) return false;
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) == pid) {
    ended = true;
    status = raw;
  }
  return !ended;
}

void VelariumProcess::signal(int number) {
  // While nothing was spawned pid is -1, and kill() with -1 would signal every process the user
  // may reach.
  if (pid > 0 && !ended) ::kill(pid, number);
}

int VelariumProcess::stop(int number) {
  signal(number);
  const int raw = waitForEnd(20);
  // Only a normal exit yields a code: on Linux a raw status of 512 becomes 2, while an end by
  // SIGKILL gives -1.
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int VelariumProcess::waitForEnd(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // running() comes before the clock, so a child that has already ended is noticed even with
  // seconds at 0.
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ended ? status : -1;
}

bool VelariumProcess::waitUntilStopped() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces and parentheses, so the last one counts: in
    // "812 (a) b) T 1" it is at index 9 and the state letter at 11.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace velarium::testing
