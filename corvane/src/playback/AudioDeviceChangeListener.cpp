/*
 * Funnels both sources into handleChange, which runs onChange at once when already on the message
 * thread and otherwise queues it there behind a weak reference.
 */
#include "AudioDeviceChangeListener.h"

#include "LogStatement.h"
#include "PlaybackTexts.h"

namespace texts = corvane::playback::texts;

AudioDeviceChangeListener::AudioDeviceChangeListener(juce::AudioDeviceManager& deviceManager)
    : manager(deviceManager) {
  // Made once here, so that posts from other threads only copy it.
  const juce::WeakReference<AudioDeviceChangeListener> created(this);
  manager.addChangeListener(this);
  defaultDeviceListener.onDefaultDeviceChanged = [this] { handleChange(ChangeReason::DefaultDeviceChanged); };
}

AudioDeviceChangeListener::~AudioDeviceChangeListener() {
  manager.removeChangeListener(this);
  // Done before the members are destroyed, so weak references held by queued posts turn null.
  masterReference.clear();
}

void AudioDeviceChangeListener::handleChange(ChangeReason reason) {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, texts::externalDeviceChange);
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    if (onChange) onChange(reason);
    return;
  }
  MIXLOOM_LOG(mixloom::LogLevel::INFO, texts::calledOnBackgroundThread);
  // The reference is tested on the thread that also destroys the listener, so it cannot vanish
  // between test and call.
  juce::MessageManager::callAsync([self = juce::WeakReference<AudioDeviceChangeListener>(this), reason] {
    if (auto* listener = self.get()) {
      if (listener->onChange) listener->onChange(reason);
    }
  });
}

void AudioDeviceChangeListener::changeListenerCallback(juce::ChangeBroadcaster*) {
  handleChange(ChangeReason::DeviceManagerChanged);
}
