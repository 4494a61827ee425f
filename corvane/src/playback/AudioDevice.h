#pragma once
// One input or output device as a device type lists it.
#include <juce_core/juce_core.h>

struct AudioDevice {
  // The name of the device type that lists the device, as the type reports it.
  juce::String deviceType;
  // The device's name as the type lists it for the direction.
  juce::String deviceName;
  // The device is its type's default device for that direction.
  bool isDefault = false;

  // Exact comparison of all three fields: gaining or losing the default mark
  // makes a different record.
  bool operator==(const AudioDevice& other) const {
    return deviceType == other.deviceType && deviceName == other.deviceName && isDefault == other.isDefault;
  }
  bool operator!=(const AudioDevice& other) const { return !(*this == other); }
};
