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
#include <stdexcept>
#include <thread>
#include <vector>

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

int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  socklen_t size = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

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
    pid = -1;  // reaped by running()
  }
  throw std::runtime_error("Velarium ended before it listened, on five free ports in a row");
}

bool VelariumProcess::start() {
  std::string portArgument = "--port=" + std::to_string(listeningPort);
  std::string binary = VELARIUM_BINARY;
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
  return true;
}

VelariumProcess::~VelariumProcess() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool VelariumProcess::running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

int VelariumProcess::stop(int signal) {
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velarium::testing
