#include "LaterRoundRelease.h"

#include <juce_events/juce_events.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace mixloom {

namespace {

// An event descriptor of its own among the message loop's descriptors: one
// written during a round is seen by the next round's poll at the earliest.
class LaterRoundRelease : private juce::DeletedAtShutdown {
 public:
  LaterRoundRelease() : descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (descriptor >= 0) juce::LinuxEventLoop::registerFdCallback(descriptor, [this](int) { releaseHeld(); });
  }

  ~LaterRoundRelease() override {
    if (descriptor >= 0) {
      juce::LinuxEventLoop::unregisterFdCallback(descriptor);
      ::close(descriptor);
    }
    clearSingletonInstance();
  }

  LaterRoundRelease(const LaterRoundRelease&) = delete;
  LaterRoundRelease& operator=(const LaterRoundRelease&) = delete;

  void hold(std::shared_ptr<void> object) {
    const std::uint64_t one = 1;
    if (descriptor < 0 || ::write(descriptor, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return;
    held.push_back(std::move(object));
  }

  JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL(LaterRoundRelease)

 private:
  void releaseHeld() {
    std::uint64_t count = 0;
    if (::read(descriptor, &count, sizeof count) < 0) return;
    // Moved out first: a destructor may hand over further objects.
    std::vector<std::shared_ptr<void>> leaving;
    leaving.swap(held);
  }

  int descriptor;
  std::vector<std::shared_ptr<void>> held;
};

JUCE_IMPLEMENT_SINGLETON(LaterRoundRelease)

}  // namespace

void releaseInLaterRound(std::shared_ptr<void> object) {
  // Once the loop has been told to stop there may be no later round: the
  // object goes now, while the plug-in modules it may need are still loaded.
  auto* manager = juce::MessageManager::getInstanceWithoutCreating();
  if (object == nullptr || manager == nullptr || manager->hasStopMessageBeenSent()) return;
  LaterRoundRelease::getInstance()->hold(std::move(object));
}

}  // namespace mixloom
