#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velarium {
namespace {

int wakePipe[2] = {-1, -1};

// Only a write is safe inside a signal handler; the message loop watches the
// pipe's other end and quits on the message thread. No thread of our own
// posts the quit: one still inside the framework's message queue when the
// loop ends would meet the queue being destroyed.
void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
}

void quitOnRequest(int descriptor) {
  char byte;
  if (::read(descriptor, &byte, 1) == 1) juce::JUCEApplicationBase::quit();
}

}  // namespace

void installQuitSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  if (wakePipe[0] >= 0 || ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  juce::LinuxEventLoop::registerFdCallback(wakePipe[0], quitOnRequest);
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace velarium
