#pragma once
// The "Virtual" audio device type: output (and input) devices that exist only
// in this process, configured by the tests, standing in for the system's
// devices where the machine has none to spare. Each open device renders on a
// thread of its own, either paced by a clock (one block every buffer size /
// rate seconds) or, in manual mode, exactly as many blocks as a test asks
// for; what the callback writes is captured and can be written out as WAV.
// Tests can move a default device (the system's default-device notification
// and the type's device-list change follow), make an open device report an
// error, and make a device vanish (an open one stops by itself first).
//
// Notifications: device-list changes reach every live Virtual type on the
// message thread (the type rescans, then tells the device manager); default
// changes reach audioDeviceCallback (NativeMac.h) on a notification thread.
//
// Threads: every function here may be called from any thread except a
// device's own render thread.
#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace virtualaudio {

inline constexpr const char* typeName = "Virtual";

struct DeviceSpec {
  juce::String name;
  int inputChannels = 0;
  int outputChannels = 2;
  juce::Array<double> sampleRates{44100.0, 48000.0};
  // The rate the device runs at before anyone opens it.
  double currentSampleRate = 44100.0;
  juce::Array<int> bufferSizes{128, 256, 512, 1024};
  int defaultBufferSize = 512;
  // Not empty: opening the device fails with this text.
  juce::String openError;
  // Seconds of rendered output kept per opening; later output is not kept.
  double captureSeconds = 30.0;
};

enum class Clock { RealTime, Manual };

// Replaces the whole configuration without any notification: for set-up
// before the code under test looks. The default names may be empty (none).
void setDevices(std::vector<DeviceSpec> devices, const juce::String& defaultInput,
                const juce::String& defaultOutput);
// Forgets every device, default and capture; closes nothing that is open.
void clear();

// These notify the device-list change.
void addDevice(const DeviceSpec& device);
// An open device of that name stops by itself first. A vanished default
// passes to the first remaining device of its direction, with a
// default-device notification.
void removeDevice(const juce::String& name);
// These notify the default-device change, then the device-list change.
void setDefaultOutputDevice(const juce::String& name);
void setDefaultInputDevice(const juce::String& name);

// The open device of that name reports the error on its render thread;
// false when no device of that name is open.
bool raiseDeviceError(const juce::String& name, const juce::String& text);

// For devices opened afterwards; manual also applies to those open now.
void setClock(Clock clock);
// Manual clock: the open device renders exactly `blocks` blocks on its
// thread; returns how many it rendered before timeoutMs passed (fewer when
// it is not open or stops).
int step(const juce::String& name, int blocks, int timeoutMs = 5000);

struct OpenState {
  bool open = false;
  bool playing = false;
  double sampleRate = 0;
  int bufferSize = 0;
  int outputChannels = 0;
  std::int64_t blocksRendered = 0;
};
OpenState openState(const juce::String& name);

// What the callback wrote since the device of that name was last opened,
// one channel per output channel; kept after it closes.
juce::AudioBuffer<float> capturedAudio(const juce::String& name);
// The capture as a 32-bit float WAV at the rate it was rendered at; false
// when there is none or the file cannot be written.
bool writeCapture(const juce::String& name, const juce::File& file);

// Time taken by the device callback, per block, over every device since the
// last reset.
struct CallbackTiming {
  std::int64_t blocks = 0;
  double worstMicroseconds = 0;
  double totalMicroseconds = 0;
};
CallbackTiming callbackTiming();
void resetCallbackTiming();
// Called around every device callback on the render thread; for measuring
// what the callback does (e.g. counting its allocations). nullptr for none.
void setCallbackHooks(void (*before)(), void (*after)());

std::unique_ptr<juce::AudioIODeviceType> createDeviceType();

}  // namespace virtualaudio
