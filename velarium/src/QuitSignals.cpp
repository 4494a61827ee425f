#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace velarium {
namespace {

int wakePipe[2] = {-1, -1};

// Only a write is safe inside a signal handler; the watcher thread below
// turns it into a quit posted to the message thread.
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
}

void watchForQuit() {
  char byte;
  while (true) {
    const auto got = ::read(wakePipe[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  juce::MessageManager::callAsync([] { juce::JUCEApplicationBase::quit(); });
}

}  // namespace

void installQuitSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  if (wakePipe[0] >= 0 || ::pipe2(wakePipe, O_CLOEXEC) != 0) return;
  // The watcher lives as long as the process; it blocks in read and holds nothing.
  std::thread(watchForQuit).detach();
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace velarium
