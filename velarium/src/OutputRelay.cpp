#include "OutputRelay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace velarium {

namespace {

struct Relay {
  int target = -1;        // 1 or 2
  int original = -1;      // the host's pipe, kept for restoring
  int passOn = -1;        // where the relay writes: never waits
  bool isSocket = false;
  int readEnd = -1;
};

std::vector<Relay> relays;
std::thread drainer;
int stopRead = -1, stopWrite = -1;

// A descriptor of the same pipe in a file description of our own, so that
// it can be made non-blocking without touching the host's (or any other
// program's) use of that pipe.
int nonBlockingCopyOf(int fd, bool isSocket) {
  if (isSocket) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void passOn(const Relay& relay, const char* bytes, std::size_t size) {
  while (size > 0) {
    const auto written = relay.isSocket ? ::send(relay.passOn, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::write(relay.passOn, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // full, or nobody reads: dropped
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void drain() {
  // A reader that has gone raises SIGPIPE for this thread only; it is held
  // back here and the write fails instead.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  std::vector<pollfd> watched;
  for (const auto& relay : relays) watched.push_back({relay.readEnd, POLLIN, 0});
  watched.push_back({stopRead, POLLIN, 0});
  char buffer[PIPE_BUF];
  std::size_t open = relays.size();
  while (open > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const bool stopping = watched.back().revents != 0;
    for (std::size_t i = 0; i < relays.size(); ++i) {
      if (watched[i].fd < 0 || (watched[i].revents == 0 && !stopping)) continue;
      // Once stopping, every pipe is read to its end without waiting.
      for (;;) {
        const auto got = ::read(relays[i].readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
          passOn(relays[i], buffer, static_cast<std::size_t>(got));
          if (!stopping) break;
          continue;
        }
        if (got == 0 || stopping) {
          watched[i].fd = -1;
          --open;
        }
        break;
      }
    }
    if (stopping) return;
  }
}

}  // namespace

void startOutputRelay() {
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat info {};
    if (::fstat(target, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) continue;
    Relay relay;
    relay.target = target;
    relay.isSocket = S_ISSOCK(info.st_mode);
    relay.original = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
    relay.passOn = nonBlockingCopyOf(target, relay.isSocket);
    int pipe[2];
    if (relay.original < 0 || relay.passOn < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
      if (relay.original >= 0) ::close(relay.original);
      if (relay.passOn >= 0) ::close(relay.passOn);
      continue;
    }
    // The relay's end must never fill either: it reads as fast as anyone writes.
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    std::fflush(target == STDOUT_FILENO ? stdout : stderr);
    // Children that plug-ins start inherit the pipe as their output too.
    ::dup2(pipe[1], target);
    ::close(pipe[1]);
    relay.readEnd = pipe[0];
    relays.push_back(relay);
  }
  if (relays.empty()) return;
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return;
  stopRead = stop[0];
  stopWrite = stop[1];
  drainer = std::thread(drain);
}

void finishOutputRelay() {
  if (!drainer.joinable()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  for (const auto& relay : relays) ::dup2(relay.original, relay.target);
  const char stop = 1;
  while (::write(stopWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  drainer.join();
  for (auto& relay : relays) {
    ::close(relay.original);
    ::close(relay.passOn);
    ::close(relay.readEnd);
  }
  relays.clear();
  ::close(stopRead);
  ::close(stopWrite);
}

}  // namespace velarium
