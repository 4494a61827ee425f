#pragma once
// One handler, on the message thread, for the two sources of device changes:
// a device manager's change broadcasts and the system's default-device
// notifications, each tagged with its reason.
//
// Threads: construction, destruction and onChange on the message thread;
// handleChange may be called from any thread (off the message thread it posts
// the change there, and the post does nothing once the listener has gone).
#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <functional>

#include "DefaultPlaybackDeviceListener.h"

class AudioDeviceChangeListener : private juce::ChangeListener {
 public:
  enum class ChangeReason : std::int32_t { DeviceManagerChanged = 0, DefaultDeviceChanged = 1 };

  std::function<void(ChangeReason)> onChange;

  // Listens to the manager, which is not owned and outlives the listener.
  explicit AudioDeviceChangeListener(juce::AudioDeviceManager& manager);
  ~AudioDeviceChangeListener() override;

  void handleChange(ChangeReason reason);

 private:
  void changeListenerCallback(juce::ChangeBroadcaster* source) override;

  juce::AudioDeviceManager& manager;
  DefaultPlaybackDeviceListener defaultDeviceListener;
  JUCE_DECLARE_WEAK_REFERENCEABLE(AudioDeviceChangeListener)
};
