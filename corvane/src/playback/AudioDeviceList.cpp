/*
 * Builds one flat list per direction by asking each of the manager's device types in turn. An
 * update stores and announces its scan only if it differs from the last one stored. The default
 * getters search those stored lists, so they return nothing before the first update.
 */
#include "AudioDeviceList.h"

#include <algorithm>

#include "LogStatement.h"
#include "PlaybackTexts.h"

namespace texts = corvane::playback::texts;

namespace {

std::optional<AudioDevice> firstDefault(const std::vector<AudioDevice>& devices) {
  const auto found = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.isDefault; });
  if (found == devices.end()) return std::nullopt;
  return *found;
}

}  // namespace

AudioDeviceList::AudioDeviceList(juce::AudioDeviceManager& manager) : deviceManager(manager) {}

std::vector<AudioDevice> AudioDeviceList::scanDevices(bool inputs) {
  std::vector<AudioDevice> result;
  for (auto* type : deviceManager.getAvailableDeviceTypes()) {
    MIXLOOM_LOG(mixloom::LogLevel::DEBUG, juce::String(texts::scanning) + (inputs ? texts::input : texts::output) +
                                              ": " + type->getTypeName());
    type->scanForDevices();
    const int defaultIndex = type->getDefaultDeviceIndex(inputs);
    const juce::StringArray names = type->getDeviceNames(inputs);
    std::vector<AudioDevice> ofType;
    ofType.reserve(static_cast<size_t>(names.size()));
    // A default index of -1 matches no entry, leaving the type without a marked device.
    for (int i = 0; i < names.size(); ++i) ofType.push_back({type->getTypeName(), names[i], i == defaultIndex});
    // Stable, so the other names keep the type's order: A, B, C with default index 2 becomes C, A,
    // B.
    std::stable_partition(ofType.begin(), ofType.end(), [](const AudioDevice& d) { return d.isDefault; });
    result.insert(result.end(), ofType.begin(), ofType.end());
  }
  return result;
}

void AudioDeviceList::updateAudioDeviceList() {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, juce::String());
  std::vector<AudioDevice> newInputs = scanDevices(true);
  std::vector<AudioDevice> newOutputs = scanDevices(false);
  // Order and default marks count too, so a default moving between unchanged names is still a
  // change.
  if (newInputs == inputDevices && newOutputs == outputDevices) return;
  MIXLOOM_LOG(mixloom::LogLevel::INFO, texts::audioDevicesHaveChanged);
  inputDevices = std::move(newInputs);
  outputDevices = std::move(newOutputs);
  // Runs last so that a handler calling the getters sees the new lists.
  if (onListChanged) onListChanged();
}

std::optional<AudioDevice> AudioDeviceList::getDefaultInputDevice() const { return firstDefault(inputDevices); }
std::optional<AudioDevice> AudioDeviceList::getDefaultOutputDevice() const { return firstDefault(outputDevices); }
