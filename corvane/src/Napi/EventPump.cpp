#include "EventPump.h"

#include <juce_events/juce_events.h>
// The framework's interface for hosts that drive its Linux loop themselves.
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <poll.h>

#include <atomic>
#include <exception>
#include <vector>

#include "CorvaneTexts.h"
#include "LogStatement.h"

namespace {

constexpr int maximumWaitMs = 1;

// The framework's loop must never be dispatched from two threads at once
// (the message thread moves when another environment initialises the addon),
// nor from a callback of its own that calls back into the host.
std::atomic<bool> pumping{false};

struct PumpTurn {
  const bool entered = !pumping.exchange(true);
  ~PumpTurn() {
    if (entered) pumping = false;
  }
};

void dispatch(int fd) {
  try {
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
  } catch (const std::exception& error) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::postedMessageFailed + juce::String::fromUTF8(error.what()));
  }
}

}  // namespace

void handleEvents() {
  if (!juce::MessageManager::existsAndIsCurrentThread()) return;
  const PumpTurn turn;
  if (!turn.entered) return;

  // Sources come and go (windows open the display, plug-ins register their
  // own), so the set is read every turn; it is a handful of descriptors.
  const std::vector<int> fds = juce::LinuxEventLoopInternal::getRegisteredFds();
  thread_local std::vector<pollfd> pfds;
  pfds.clear();
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  if (pfds.empty()) return;
  if (poll(pfds.data(), static_cast<nfds_t>(pfds.size()), maximumWaitMs) <= 0) return;
  for (const auto& pfd : pfds) {
    if (pfd.revents != 0) dispatch(pfd.fd);
  }
}
