/*
 * Opens and closes one output device, feeds it from the resampler's FIFO and restarts it when the
 * default device changes. start() checks the requested type, fills deviceSetup and registers the
 * callback; the about-to-start notification then sets Playing and prepares the resampler. From
 * there pushAudio() queues blocks and the device thread takes them out, both under playbackMutex,
 * which the device thread only tries. What each path may do depends on state, so the order in
 * which it changes matters. deviceSetup keeps the requested names between runs, and the delayed
 * restart hands them back to start().
 */
#include "Playback.h"

#include "CorvaneCheck.h"
#include "LogStatement.h"
#include "PlaybackTexts.h"
#include "WallClock.h"

namespace texts = corvane::playback::texts;
using mixloom::LogLevel;

namespace {

constexpr int restartDelayMs = 300;
constexpr std::int64_t changeIgnoredAfterStartMs = 1000;

// Channel 0 is the rightmost digit and short masks are padded to eight: channels 0 and 1 give
// 00000011.
juce::String channelMask(const juce::BigInteger& channels) { return channels.toString(2, 8); }

bool onMessageThread() { return juce::MessageManager::existsAndIsCurrentThread(); }

template <typename Values>
juce::String joined(const Values& values) {
  juce::StringArray texts;
  for (const auto& value : values) texts.add(juce::String(value));
  return texts.joinIntoString(", ");
}

}  // namespace

Playback::Playback() {
  // The shared half of the weak reference is made here, on one thread, so the
  // device thread's posts only ever copy it.
  const juce::WeakReference<Playback> created(this);
  changeListener = std::make_unique<AudioDeviceChangeListener>(deviceManager);
  // Off the message thread the object is still built, but onChange stays unset, so this listener
  // neither refreshes the list nor restarts playback.
  if (onMessageThread()) {
    changeListener->onChange = [this](AudioDeviceChangeListener::ChangeReason reason) {
      audioDevicesChanged(reason == AudioDeviceChangeListener::ChangeReason::DefaultDeviceChanged);
    };
  } else {
    MIXLOOM_LOG(LogLevel::ERROR, texts::cannotInitializePlayback);
  }
}

Playback::~Playback() {
  // The listener goes first because its onChange captures this and could otherwise ask for a
  // restart during the teardown.
  changeListener.reset();
  stop();
  // Posts and restart timers still waiting find a null reference from here on and do nothing.
  masterReference.clear();
}

// Returns false so that start() can leave with it in one statement. The state is already Error
// when onError runs, and start() still holds playbackMutex then.
bool Playback::fail(const juce::String& text) {
  MIXLOOM_LOG(LogLevel::ERROR, text);
  state = PlaybackState::Error;
  if (onError) onError(text);
  return false;
}

bool Playback::start(const AudioDevice& input, const AudioDevice& output) {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
  state = PlaybackState::Starting;
  // Taken before the device is opened, so that change notifications caused by the opening fall
  // into the ignored first second.
  startTimeMs = wallclock::nowMs();

  // Only the input's type is read; output.deviceType has no effect.
  const juce::String& type = input.deviceType;
  const juce::String& inputName = input.deviceName;
  const juce::String& outputName = output.deviceName;

  if (type.isNotEmpty()) {
    bool known = false;
    for (auto* available : deviceManager.getAvailableDeviceTypes()) known = known || available->getTypeName() == type;
    if (!known) return fail(juce::String(texts::audioDeviceType) + " \"" + type + "\" " + texts::doesNotExist);
  }

  if (deviceManager.getCurrentAudioDevice() == nullptr ||
      (type.isNotEmpty() && type != deviceManager.getCurrentAudioDeviceType())) {
    MIXLOOM_LOG(LogLevel::INFO, texts::selectingDeviceType + type);
    deviceManager.setCurrentAudioDeviceType(type, true);
  }

  juce::AudioIODeviceType* typeObject = deviceManager.getCurrentDeviceTypeObject();
  if (typeObject == nullptr) {
    MIXLOOM_LOG(LogLevel::WARN, texts::failedSetDeviceType);
  } else if (auto* device = deviceManager.getCurrentAudioDevice()) {
    MIXLOOM_LOG(LogLevel::INFO, texts::availableSampleRates + joined(device->getAvailableSampleRates()));
    MIXLOOM_LOG(LogLevel::INFO, texts::availableBufferSizes + joined(device->getAvailableBufferSizes()));
  }

  // Stays empty when no rate could be read; value_or then puts 0 in the setup, which leaves the
  // choice of rate to JUCE.
  std::optional<double> sampleRate;
  if (typeObject == nullptr) {
    MIXLOOM_LOG(LogLevel::INFO, texts::noDeviceTypeSelectedDefaultRate);
  } else {
    // Asked only for the rate the device runs at now; never opened.
    const std::unique_ptr<juce::AudioIODevice> probe(typeObject->createDevice(outputName, inputName));
    // A rate is used only from a probe that carries the requested output name, since another
    // device may run at a different one.
    if (probe == nullptr || probe->getName() != outputName) {
      MIXLOOM_LOG(LogLevel::DEBUG, texts::noDeviceSelectedDefaultRate);
    } else {
      MIXLOOM_LOG(LogLevel::DEBUG, probe->getName() + texts::currentSampleRate + juce::String(probe->getCurrentSampleRate()));
      sampleRate = probe->getCurrentSampleRate();
    }
  }

  MIXLOOM_LOG(LogLevel::INFO, texts::attemptingToStart + type + "', input='" + inputName + "', output='" + outputName +
                                  "', sr='" +
                                  (sampleRate ? juce::String(static_cast<int>(*sampleRate)) : juce::String("default")) +
                                  "'");
  const bool defaultMode = inputName.isEmpty() && outputName.isEmpty();
  if (defaultMode) {
    MIXLOOM_LOG(LogLevel::DEBUG, texts::configuredToDefault);
  } else {
    MIXLOOM_LOG(LogLevel::DEBUG, texts::configuredWith + type + "', input='" + inputName + "', output='" + outputName +
                                     "'");
  }

  deviceSetup = juce::AudioDeviceManager::AudioDeviceSetup();
  deviceSetup.outputChannels.clear();
  // Bits 0 and 1 select the first two outputs. JUCE heeds this mask only because
  // useDefaultOutputChannels is false.
  deviceSetup.outputChannels.setRange(0, 2, true);
  deviceSetup.useDefaultOutputChannels = false;
  deviceSetup.bufferSize = 0;
  deviceSetup.sampleRate = sampleRate.value_or(0.0);
  if (!defaultMode) {
    deviceSetup.inputDeviceName = inputName;
    deviceSetup.outputDeviceName = outputName;
  }

  const juce::String error =
      deviceManager.initialise(0, 2, nullptr, true, defaultMode ? type : juce::String(), &deviceSetup);
  if (error.isNotEmpty()) return fail(error);

  // Read back because the device may have settled on other values than those requested, and the
  // check below needs the real ones.
  deviceSetup = deviceManager.getAudioDeviceSetup();
  if (auto* device = deviceManager.getCurrentAudioDevice()) {
    MIXLOOM_LOG(LogLevel::INFO, texts::selectedInputs + channelMask(device->getActiveInputChannels()) +
                                    texts::outputsMask + channelMask(device->getActiveOutputChannels()));
  }
  // A rate of 0 would make the resampling ratio 0, and prepare() divides by it, so the callback is
  // not registered.
  if (deviceSetup.sampleRate <= 0 || deviceSetup.bufferSize <= 0) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::failedToInitializeCallback);
    state = PlaybackState::Error;
    if (onError) onError(texts::zeroRateOrBufferSize);
    return false;
  }
  MIXLOOM_LOG(LogLevel::INFO, texts::playbackStarting + deviceManager.getCurrentAudioDeviceType() + "' input='" +
                                  deviceSetup.inputDeviceName + "' output='" + deviceSetup.outputDeviceName +
                                  "' sr=" + juce::String(deviceSetup.sampleRate) +
                                  " bs=" + juce::String(deviceSetup.bufferSize));

  // With a device open, JUCE calls audioDeviceAboutToStart from inside this call. On the message
  // thread that takes playbackMutex a second time, sets Playing and runs onStarted before start()
  // returns, so the mutex has to be recursive.
  deviceManager.addAudioCallback(this);

  // Puts the requested names back over the ones read from the device. In default mode they turn
  // empty, so a restart follows the new default; with the real name kept, it would ask for the old
  // device again.
  deviceSetup.inputDeviceName = defaultMode ? juce::String() : inputName;
  deviceSetup.outputDeviceName = defaultMode ? juce::String() : outputName;
  return true;
}

void Playback::stop() {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
  // Set before closing: the stop notification raised by the close then finds Stopped rather than
  // Playing and ends in Idle, not StoppedByDevice.
  state = PlaybackState::Stopped;
  // Closed while the callback is still registered, so audioDeviceStopped arrives and onStopped
  // runs. Holding the lock here does not stall the device thread, which only tries it.
  deviceManager.closeAudioDevice();
  deviceManager.removeAudioCallback(this);
  MIXLOOM_LOG(LogLevel::INFO, texts::playbackStopped);
}

std::optional<AudioDevice> Playback::currentDevice(bool input) const {
  const juce::String type = deviceManager.getCurrentAudioDeviceType();
  if (type.isEmpty()) return std::nullopt;
  // An empty requested name means the default device: its name is looked up now, and the last
  // field is true. With no default found the name stays empty.
  const juce::String& requested = input ? deviceSetup.inputDeviceName : deviceSetup.outputDeviceName;
  juce::String name = requested;
  if (name.isEmpty()) {
    const auto fallback = input ? deviceList.getDefaultInputDevice() : deviceList.getDefaultOutputDevice();
    if (fallback) name = fallback->deviceName;
  }
  return AudioDevice{type, name, requested.isEmpty()};
}

std::optional<AudioDevice> Playback::getCurrentInputDevice() const { return currentDevice(true); }
std::optional<AudioDevice> Playback::getCurrentOutputDevice() const { return currentDevice(false); }

void Playback::restartAudioDeviceIfNeeded() {
  const PlaybackState current = state.load();
  // Restarting is turned away as well, so a second change within the delay does not set up a
  // second timer.
  if (current != PlaybackState::Playing && current != PlaybackState::StoppedByDevice) {
    MIXLOOM_LOG(LogLevel::DEBUG, texts::ignoreRestartRequest + juce::String(static_cast<int>(current)));
    return;
  }
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  if (!onMessageThread()) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::backgroundThreadRefused);
    return;
  }
  MIXLOOM_LOG(LogLevel::INFO, texts::restarting);
  juce::AudioIODeviceType* typeObject = deviceManager.getCurrentDeviceTypeObject();
  if (typeObject == nullptr) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::noDeviceTypeSelected);
    return;
  }
  if (deviceManager.getCurrentAudioDevice() == nullptr) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::audioDeviceNotFoundIn + typeObject->getTypeName() + ": '" +
                                     deviceSetup.outputDeviceName + "', '" + deviceSetup.inputDeviceName + "'");
  }
  const juce::String typeName = typeObject->getTypeName();
  // stop() writes the state itself, so Restarting has to be set after it; set before, it would be
  // overwritten and the timer would do nothing.
  stop();
  state = PlaybackState::Restarting;
  juce::Timer::callAfterDelay(restartDelayMs, [self = juce::WeakReference<Playback>(this), typeName] {
    auto* playback = self.get();
    // The playback may be gone, or a stop() or start() during the 300 ms may have changed the
    // state; either cancels this restart.
    if (playback == nullptr || playback->state.load() != PlaybackState::Restarting) return;
    playback->start({typeName, playback->deviceSetup.inputDeviceName, false},
                    {typeName, playback->deviceSetup.outputDeviceName, false});
  });
}

void Playback::audioDevicesChanged(bool mayRestart) {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  if (!onMessageThread()) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::backgroundThreadRefused);
    return;
  }
  deviceList.updateAudioDeviceList();
  // With a start at 5000, a change at 5999 is 999 ms old and ignored, while one at 6000 can
  // restart. The list is refreshed in both cases.
  if (wallclock::nowMs() - startTimeMs >= changeIgnoredAfterStartMs) {
    if (mayRestart) restartAudioDeviceIfNeeded();
  } else {
    MIXLOOM_LOG(LogLevel::INFO, texts::ignoredChangeAfterStart);
  }
}

void Playback::debugDevice(juce::AudioIODevice* device) {
  device->showControlPanel();
  if (!mixloom::Logger::logger->ShouldLogForLevel(LogLevel::DEBUG)) return;
  MIXLOOM_LOG(LogLevel::DEBUG, juce::String());
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugType + device->getTypeName());
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugName + device->getName());
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugError + device->getLastError());
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugIsPlaying + juce::String(device->isPlaying() ? "yes" : "no"));
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugIsOpen + juce::String(device->isOpen() ? "yes" : "no"));
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugSampleRate + juce::String(device->getCurrentSampleRate()));
  MIXLOOM_LOG(LogLevel::DEBUG, texts::debugBufferSize + juce::String(device->getCurrentBufferSizeSamples()));
}

void Playback::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputChannelData,
                                                int numOutputChannels, int numSamples,
                                                const juce::AudioIODeviceCallbackContext&) {
  juce::AudioBuffer<float> output(outputChannelData, numOutputChannels, numSamples);
  // Cleared before anything can return, so the early exits leave silence in the device's memory,
  // which output wraps without copying.
  output.clear();
  if (state.load() != PlaybackState::Playing) return;
  std::unique_lock<std::recursive_mutex> lock(playbackMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The listener hears a gap here just as for a short FIFO, so the host
    // must see it in the same count.
    ++missedBufferCount;
    if (mixloom::Logger::logger->ShouldLogForLevel(LogLevel::INFO))
      mixloom::Logger::logger->Logs(LogLevel::INFO, texts::callbackCaller, texts::waitingForLock);
    return;
  }
  resampler.process(output, missedBufferCount);
  lock.unlock();
  PlaybackResampler::removeInvalidAudioValues(output);
}

void Playback::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  // Rate and size are read now and captured by value, because a posted function may run after the
  // device has changed or gone.
  const double sampleRate = device->getCurrentSampleRate();
  const int bufferSize = device->getCurrentBufferSizeSamples();
  MIXLOOM_LOG(LogLevel::INFO, texts::startAudioPlaybackOn + device->getName() + texts::withSampleRate +
                                  juce::String(sampleRate, 1) + texts::andBufferSize + juce::String(bufferSize));
  MIXLOOM_LOG(LogLevel::INFO, texts::selectedInputs + channelMask(device->getActiveInputChannels()) +
                                  texts::outputsMask + channelMask(device->getActiveOutputChannels()));
  if (!onMessageThread()) MIXLOOM_LOG(LogLevel::INFO, texts::calledOnBackgroundThread);
  invokeOnMessageThread([this, sampleRate, bufferSize] {
    {
      const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
      // Playing comes before prepare(), whose request for data may call pushAudio() at once, and
      // that refuses blocks in any other state. The device thread cannot process early, as it
      // fails to get the lock until prepare() is done.
      state = PlaybackState::Playing;
      startTimeMs = wallclock::nowMs();
      resampler.prepare(sampleRate, bufferSize);
    }
    MIXLOOM_LOG(LogLevel::INFO, texts::doneStarting);
    if (onStarted) onStarted(juce::String());
  });
}

void Playback::audioDeviceStopped() {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  if (!onMessageThread()) MIXLOOM_LOG(LogLevel::INFO, texts::calledOnBackgroundThread);
  invokeOnMessageThread([this] {
    {
      const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
      mixloom::corvaneCheck(state.load() != PlaybackState::Restarting, texts::restartCancelled);
      if (state.load() == PlaybackState::Playing) {
        MIXLOOM_LOG(LogLevel::INFO, texts::automaticallyStopped);
        // A stop that did not come through stop() gets this state, from which a restart is
        // allowed.
        state = PlaybackState::StoppedByDevice;
      } else {
        state = PlaybackState::Idle;
      }
    }
    MIXLOOM_LOG(LogLevel::INFO, texts::doneStopping);
    if (onStopped) onStopped();
  });
}

void Playback::audioDeviceError(const juce::String& errorMessage) {
  MIXLOOM_LOG(LogLevel::INFO, juce::String());
  MIXLOOM_LOG(LogLevel::ERROR, texts::audioDeviceError + errorMessage);
  if (!onMessageThread()) MIXLOOM_LOG(LogLevel::INFO, texts::calledOnBackgroundThread);
  invokeOnMessageThread([this, errorMessage] {
    {
      const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
      state = PlaybackState::Error;
    }
    if (onError) onError(errorMessage);
  });
}

void Playback::invokeOnMessageThread(std::function<void()> function) {
  if (!function) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::functionIsInvalid);
    return;
  }
  // Run in place rather than posted, because stop() and the restart rely on the state change being
  // finished once the device has closed.
  if (onMessageThread()) {
    function();
    return;
  }
  juce::MessageManager::callAsync([self = juce::WeakReference<Playback>(this), function = std::move(function)] {
    if (self.get() != nullptr) function();
  });
}

void Playback::setOnDataNeededCallback(std::function<void()> callback) {
  // An empty callback does not count as set, so a later one is still accepted.
  if (resampler.dataNeededCallback) {
    MIXLOOM_LOG(LogLevel::ERROR, texts::callbackAlreadySet);
    return;
  }
  resampler.dataNeededCallback = std::move(callback);
}

bool Playback::pushAudio(const juce::AudioBuffer<float>& block) {
  static const juce::String pausedMessage(texts::pushWhilePaused);
  if (!mixloom::corvaneCheck(state.load() == PlaybackState::Playing, pausedMessage)) return false;
  const int channels = block.getNumChannels();
  // The FIFO holds two channels; any other block is refused after the report
  // rather than read past its channel list or queued half empty.
  if (!mixloom::corvaneCheck(channels == 2, texts::invalidChannelCount + juce::String(channels) + ")")) return false;
  bool queued = false;
  {
    const std::lock_guard<std::recursive_mutex> lock(playbackMutex);
    queued = resampler.tryPushAudio(block);
  }
  // Reported only once the lock is free: a log write can take milliseconds,
  // and the device plays silence for every block that finds the lock taken.
  if (!queued) PlaybackResampler::reportRefusedPush();
  return queued;
}
