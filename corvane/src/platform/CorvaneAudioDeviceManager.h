#pragma once
// The device manager of playback: the framework's device types of this
// platform (ALSA) and, beside them, the Virtual type of VirtualAudioDevices.h.
//
// With CORVANE_VIRTUAL_AUDIO_ONLY set to a value other than "0" in the
// environment, only the Virtual type is offered, so tests never open, scan or
// hear the machine's sound devices. The setting is read when the manager
// first creates its types.
#include <juce_audio_devices/juce_audio_devices.h>

class CorvaneAudioDeviceManager : public juce::AudioDeviceManager {
 protected:
  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
