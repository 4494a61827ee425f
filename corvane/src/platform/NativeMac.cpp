#include "NativeMac.h"

#include <mutex>

#include "LogStatement.h"

namespace {

std::mutex audioDeviceCallbackMutex;
std::function<void()> audioDeviceCallbackFunction;

}  // namespace

void registerDefaultAudioDeviceCallback(std::function<void()> fn) {
  // The previous function is destroyed outside the lock, after the swap, so a
  // function being replaced never runs while it is destroyed and never runs
  // under a lock its destructor might want.
  std::function<void()> previous;
  {
    const std::lock_guard<std::mutex> lock(audioDeviceCallbackMutex);
    previous = std::exchange(audioDeviceCallbackFunction, std::move(fn));
  }
}

int audioDeviceCallback(std::uint32_t, std::uint32_t numberAddresses, const AudioDeviceProperty* addresses, void*) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  for (std::uint32_t i = 0; i < numberAddresses; ++i) {
    if (addresses[i] == AudioDeviceProperty::DefaultOutputDevice ||
        addresses[i] == AudioDeviceProperty::DefaultInputDevice) {
      const std::lock_guard<std::mutex> lock(audioDeviceCallbackMutex);
      if (audioDeviceCallbackFunction) audioDeviceCallbackFunction();
      return 0;
    }
  }
  return 0;
}
