#pragma once
// The process-wide receiver of the system's "default input or output device
// changed" notifications: one registered function, replaced by each
// registration and called (under its mutex) once per notification that names
// a default-device property.
//
// On this machine the notifications come from the virtual device layer
// (VirtualAudioDevices.h), which calls audioDeviceCallback on a notification
// thread of its own whenever a test moves a default device, as the system
// does on its listener thread.
//
// Threads: both functions may be called from any thread.
#include <cstdint>
#include <functional>

// The properties a notification can name.
enum class AudioDeviceProperty : std::uint32_t { DefaultInputDevice, DefaultOutputDevice, Other };

// Makes fn the process-wide default-device function; the one registered
// before is dropped.
void registerDefaultAudioDeviceCallback(std::function<void()> fn);

// One notification naming numberAddresses properties: the registered function
// runs once when any of them is a default-device property. Always returns 0.
int audioDeviceCallback(std::uint32_t objectId, std::uint32_t numberAddresses, const AudioDeviceProperty* addresses,
                        void* clientData);
