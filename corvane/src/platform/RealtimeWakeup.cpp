/*
 * Carries a wake-up to the message loop through an eventfd, with pending marking one as
 * outstanding. signal writes just when it turns pending from 0 to 1, and deliver turns it back
 * before it calls the handler.
 */
#include "RealtimeWakeup.h"

#include <juce_events/juce_events.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

RealtimeWakeup::RealtimeWakeup(std::function<void()> onWake) : handler(std::move(onWake)) {
  descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (descriptor >= 0) juce::LinuxEventLoop::registerFdCallback(descriptor, [this](int) { deliver(); });
}

RealtimeWakeup::~RealtimeWakeup() {
  if (descriptor < 0) return;
  // Unregistered first, so that the loop does not watch a closed descriptor.
  juce::LinuxEventLoop::unregisterFdCallback(descriptor);
  close(descriptor);
}

void RealtimeWakeup::signal() noexcept {
  int expected = 0;
  if (!pending.compare_exchange_strong(expected, 1)) return;
  const std::uint64_t one = 1;
  // Without a descriptor, or when the write fails, nothing will be
  // delivered: the mark is cleared so a later signal tries again.
  if (descriptor < 0 || write(descriptor, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) pending = 0;
}

void RealtimeWakeup::cancel() noexcept { pending = 0; }

void RealtimeWakeup::deliver() {
  std::uint64_t count = 0;
  while (read(descriptor, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
  // After a cancel the descriptor is still readable, but pending is 0 and the handler is skipped.
  int expected = 1;
  if (!pending.compare_exchange_strong(expected, 0)) return;
  if (handler) handler();
}
