#include "DefaultPlaybackDeviceListener.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "LogStatement.h"
#include "NativeMac.h"
#include "PlaybackTexts.h"

namespace {

using ListenerReference = juce::WeakReference<DefaultPlaybackDeviceListener>;

// The listeners in order of construction. Guarded because a listener may be
// built off the message thread; the references are only followed on it.
std::mutex registryMutex;
// Never destroyed: playbacks may still be torn down while the process exits.
std::vector<ListenerReference>& registry() {
  static auto* listeners = new std::vector<ListenerReference>();
  return *listeners;
}

void notifyListeners() {
  std::vector<ListenerReference> listeners;
  {
    const std::lock_guard<std::mutex> lock(registryMutex);
    listeners = registry();
  }
  // One listener's handler may destroy another (a playback freed from
  // JavaScript), so each reference is tested right before its call.
  for (const auto& reference : listeners) {
    if (auto* listener = reference.get()) {
      if (listener->onDefaultDeviceChanged) listener->onDefaultDeviceChanged();
    }
  }
}

void onSystemNotification() {
  MIXLOOM_LOG(mixloom::LogLevel::INFO, corvane::playback::texts::defaultDeviceChanged);
  juce::MessageManager::callAsync(notifyListeners);
}

}  // namespace

DefaultPlaybackDeviceListener::DefaultPlaybackDeviceListener() {
  {
    const std::lock_guard<std::mutex> lock(registryMutex);
    auto& listeners = registry();
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [](const ListenerReference& reference) { return reference.wasObjectDeleted(); }),
                    listeners.end());
    listeners.emplace_back(this);
  }
  registerDefaultAudioDeviceCallback(onSystemNotification);
}

DefaultPlaybackDeviceListener::~DefaultPlaybackDeviceListener() {
  masterReference.clear();
  const std::lock_guard<std::mutex> lock(registryMutex);
  auto& listeners = registry();
  listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                 [](const ListenerReference& reference) { return reference.wasObjectDeleted(); }),
                  listeners.end());
}
