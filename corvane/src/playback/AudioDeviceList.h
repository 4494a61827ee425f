#pragma once
// The input and output devices that one device manager can open, each type's
// default first within that type, and a notification when a rescan finds
// either list changed.
//
// Threads: the message thread only; nothing here locks.
#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <optional>
#include <vector>

#include "AudioDevice.h"

class AudioDeviceList {
 public:
  // Called after an update replaced the lists; empty until the owner sets it.
  std::function<void()> onListChanged;

  // Does not scan: the owner calls updateAudioDeviceList() once afterwards.
  // The manager is not owned and outlives the list.
  explicit AudioDeviceList(juce::AudioDeviceManager& deviceManager);

  // Rescans both directions (every type rescans once per direction) and,
  // when either list differs, replaces both and calls onListChanged.
  void updateAudioDeviceList();
  // A fresh list for one direction (true for inputs), not stored.
  std::vector<AudioDevice> scanDevices(bool inputs);

  std::vector<AudioDevice> getInputDevices() const { return inputDevices; }
  std::vector<AudioDevice> getOutputDevices() const { return outputDevices; }
  // The first stored record marked default; never rescans.
  std::optional<AudioDevice> getDefaultInputDevice() const;
  std::optional<AudioDevice> getDefaultOutputDevice() const;

 private:
  juce::AudioDeviceManager& deviceManager;
  std::vector<AudioDevice> inputDevices;
  std::vector<AudioDevice> outputDevices;
};
