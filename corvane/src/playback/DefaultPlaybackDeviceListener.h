#pragma once
// Receives the system's default-device notifications for its owner: each one
// is logged once on the notifying thread and handed to the message thread,
// where onDefaultDeviceChanged runs on every listener that still exists.
//
// Every live listener hears every change: the listeners are kept as weak
// references in one registry, so destroying the newest playback does not
// leave the older ones deaf. The process-wide function of NativeMac.h stays
// registered for good and is called once per notification.
//
// Threads: onDefaultDeviceChanged runs on the message thread; construction
// and destruction on the message thread too (construction elsewhere is
// allowed but such a listener only hears what reaches the message thread).
#include <juce_events/juce_events.h>

#include <functional>

class DefaultPlaybackDeviceListener {
 public:
  std::function<void()> onDefaultDeviceChanged;

  DefaultPlaybackDeviceListener();
  ~DefaultPlaybackDeviceListener();
  DefaultPlaybackDeviceListener(const DefaultPlaybackDeviceListener&) = delete;
  DefaultPlaybackDeviceListener& operator=(const DefaultPlaybackDeviceListener&) = delete;

 private:
  JUCE_DECLARE_WEAK_REFERENCEABLE(DefaultPlaybackDeviceListener)
};
