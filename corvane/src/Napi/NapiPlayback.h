#pragma once
// The JavaScript class "Playback": one native Playback per object, its four
// JavaScript functions (onDataNeeded, onStartedOrStopped, onError,
// onDevicesChanged) called on the JavaScript thread, and the methods that
// read the device lists, start and stop, and push 2048-frame stereo blocks.
//
// Every notification reaches JavaScript from the message thread: at once
// when it is raised there (so start and stop report before they return),
// else when the host pumps handleEvents. Any number of low-FIFO events
// before a pump give one onDataNeeded call. A JavaScript function that
// throws is logged at ERROR and the exception goes no further.
//
// When the environment is torn down, or the process exits, every live
// playback is stopped and its device closed.
//
// Threads: the JavaScript thread, which is the message thread; the audio
// device thread only signals the updater, which never allocates there.
#include <napi.h>

#include "Playback.h"
#include "RealtimeWakeup.h"

class NapiPlayback : public Napi::ObjectWrap<NapiPlayback> {
 public:
  // Defines the class, keeps its constructor as the environment's
  // playbackConstructor and sets exports.Playback.
  static void Init(Napi::Env env, Napi::Object exports);
  static Napi::Object toJsDevice(Napi::Env env, const AudioDevice& device);

  explicit NapiPlayback(const Napi::CallbackInfo& info);
  ~NapiPlayback() override;

 private:
  static Napi::Value CreateNewItem(const Napi::CallbackInfo& info);

  Napi::Value getInputDevices(const Napi::CallbackInfo& info);
  Napi::Value getOutputDevices(const Napi::CallbackInfo& info);
  Napi::Value getDefaultInputDevice(const Napi::CallbackInfo& info);
  Napi::Value getDefaultOutputDevice(const Napi::CallbackInfo& info);
  Napi::Value getCurrentInputDevice(const Napi::CallbackInfo& info);
  Napi::Value getCurrentOutputDevice(const Napi::CallbackInfo& info);
  Napi::Value start(const Napi::CallbackInfo& info);
  Napi::Value stop(const Napi::CallbackInfo& info);
  Napi::Value numFramesNeeded(const Napi::CallbackInfo& info);
  Napi::Value numFramesReady(const Napi::CallbackInfo& info);
  Napi::Value pushAudio(const Napi::CallbackInfo& info);
  Napi::Value getMissedBufferCount(const Napi::CallbackInfo& info);

  // The data-needed delivery, on the message thread.
  void handleAsyncUpdate();
  // Closes the device and forgets the functions: the environment is going.
  void shutDown();
  static void environmentCleanupHook(void* data);
  static void stopAllAtExit();

  // The updater of the data-needed path. Declared first so that it goes
  // last, after the playback has been stopped and detached from its device.
  RealtimeWakeup updater{[this] { handleAsyncUpdate(); }};
  Napi::FunctionReference onDataNeeded;
  Playback playback;
  Napi::FunctionReference onDeviceStartedOrStopped;
  Napi::FunctionReference onDeviceErrorReference;
  Napi::FunctionReference onDeviceListChanged;
  napi_env environment;
};
