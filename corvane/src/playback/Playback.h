#pragma once
// Plays stereo audio that the host pushes at 44100 Hz on one output device:
// opening and closing the device, following default-device changes with a
// delayed restart, and the real-time path from the FIFO through the
// resampler to the device.
//
// Each playback owns its device manager and device list. The three
// notification functions are called on the message thread: notifications
// raised elsewhere are posted there and dropped when the playback has gone.
//
// Threads: everything on the message thread (the JavaScript thread) except
// the device callback (device thread, never blocks: a busy lock or a short
// FIFO plays silence), the three device notifications (any thread) and the
// lock-free readers getState, getMissedBufferCount and the resampler's ready
// count (any thread).
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "AudioDevice.h"
#include "AudioDeviceChangeListener.h"
#include "AudioDeviceList.h"
#include "CorvaneAudioDeviceManager.h"
#include "PlaybackResampler.h"
#include "PlaybackState.h"

class Playback : private juce::AudioIODeviceCallback {
 public:
  // Called with an empty text once the device has started.
  std::function<void(const juce::String&)> onStarted;
  std::function<void()> onStopped;
  // Called with the error text of a failed start or a device error.
  std::function<void(const juce::String&)> onError;

  Playback();
  ~Playback() override;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Opens the device type of input.deviceType (empty: the current one) with
  // the two names (both empty: the type's defaults, followed again on every
  // restart) and registers the callback; true when it did. Failures go to
  // onError.
  bool start(const AudioDevice& input, const AudioDevice& output);
  // Closes the device; onStopped runs within the call when it was running.
  void stop();
  // No value while the manager has no current device type.
  std::optional<AudioDevice> getCurrentInputDevice() const;
  std::optional<AudioDevice> getCurrentOutputDevice() const;
  // While Playing or StoppedByDevice: stop now, start again 300 ms later
  // with the names of the last start unless something changed the state.
  void restartAudioDeviceIfNeeded();
  // Refreshes the device list and, when mayRestart and the last start is at
  // least 1000 ms ago, restarts.
  void audioDevicesChanged(bool mayRestart);
  void debugDevice(juce::AudioIODevice* device);

  // Runs function now on the message thread, else posts it there; the post
  // does nothing once this playback has gone.
  void invokeOnMessageThread(std::function<void()> function);
  // The first callback set is kept. Called before the device starts.
  void setOnDataNeededCallback(std::function<void()> callback);
  const PlaybackResampler& getResampler() const { return resampler; }
  // A pushed block must have two channels; false when not Playing or when it
  // does not fit the FIFO.
  bool pushAudio(const juce::AudioBuffer<float>& block);
  int getMissedBufferCount() const { return missedBufferCount.load(); }
  PlaybackState getState() const { return state.load(); }

  AudioDeviceList& getDeviceList() { return deviceList; }
  juce::AudioDeviceManager& getDeviceManager() { return deviceManager; }

 private:
  void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                        float* const* outputChannelData, int numOutputChannels, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override;
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;
  void audioDeviceError(const juce::String& errorMessage) override;

  // Lets the tests hold the lock the device callback only tries.
  friend class PlaybackTesting;

  bool fail(const juce::String& text);
  std::optional<AudioDevice> currentDevice(bool input) const;

  CorvaneAudioDeviceManager deviceManager;
  AudioDeviceList deviceList{deviceManager};
  std::int64_t startTimeMs = 0;
  std::atomic<PlaybackState> state{PlaybackState::Idle};
  juce::AudioDeviceManager::AudioDeviceSetup deviceSetup;
  std::recursive_mutex playbackMutex;
  PlaybackResampler resampler;
  std::atomic<int> missedBufferCount{0};
  std::unique_ptr<AudioDeviceChangeListener> changeListener;
  JUCE_DECLARE_WEAK_REFERENCEABLE(Playback)
};
