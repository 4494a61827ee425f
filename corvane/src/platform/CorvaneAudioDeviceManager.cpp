/*
 * Offers the Virtual device type after the platform's own types, which are left out on request of
 * the environment; an unset, empty or "0" setting keeps them.
 */
#include "CorvaneAudioDeviceManager.h"

#include <cstdlib>
#include <cstring>

#include "VirtualAudioDevices.h"

namespace {

bool virtualOnly() {
  const char* setting = std::getenv("CORVANE_VIRTUAL_AUDIO_ONLY");
  return setting != nullptr && *setting != '\0' && std::strcmp(setting, "0") != 0;
}

}  // namespace

void CorvaneAudioDeviceManager::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) {
  if (!virtualOnly()) juce::AudioDeviceManager::createAudioDeviceTypes(types);
  types.add(virtualaudio::createDeviceType().release());
}
