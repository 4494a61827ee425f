/*
 * Gives JavaScript a playback object that lists audio devices, starts and stops them, and takes
 * stereo blocks to play. The constructor ties the native playback's events to four host functions.
 * Started, stopped, error and list events call their function directly, while a need for data only
 * signals the updater, which later runs handleAsyncUpdate; the host can then ask numFramesNeeded
 * and answer with pushAudio. Each object is also listed under its environment in a map guarded by
 * liveMutex, so that the clean-up hook or the exit handler can shut down what is still alive.
 */
#include "NapiPlayback.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AddonInstanceData.h"
#include "CorvaneArguments.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "PropertyReaders.h"

namespace {

// Frames per channel in one push. The length check and the buffer in pushAudio both use it, so
// what is checked and what is read stay the same size.
constexpr int pushBlockFrames = 2048;

// Takes the caller's name as an argument so that the log names the method concerned and not this
// helper.
void logError(const char* caller, const juce::String& message) {
  if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, message);
}

// The kind of element may only be asked once the value is known to be a typed array, hence the
// order of the two tests. A plain array or a Float64Array gives false.
bool isFloat32Array(const Napi::Value& value) {
  return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array;
}

// Calls a notification function on the JavaScript thread; nothing it throws
// goes further than this.
template <typename MakeArguments>
void callJavaScript(Napi::FunctionReference& function, const char* caller, const char* invalidText,
                    MakeArguments makeArguments) {
  // A reference is empty until the constructor has stored the function, and again once the
  // destructor has reset it.
  if (function.IsEmpty()) {
    logError(caller, invalidText);
    return;
  }
  const Napi::Env env = function.Env();
  try {
    // The arguments are raw handles that belong to this scope, so they must be built and used
    // before it closes. Building them inside the try also means that a failure there is logged
    // like one in the host's function.
    const Napi::HandleScope scope(env);
    function.Call(env.Undefined(), makeArguments(env));
  } catch (const Napi::Error& error) {
    logError(caller, juce::String(corvane::texts::playbackCallbackThrew) + juce::String::fromUTF8(error.Message().c_str()));
  } catch (const std::exception& error) {
    logError(caller, juce::String(corvane::texts::playbackCallbackThrew) + juce::String::fromUTF8(error.what()));
  }
}

// The live objects of each environment, stopped by its clean-up hook.
std::mutex liveMutex;
// Never destroyed: the exit handler and late finalizers still use it.
std::map<napi_env, std::set<NapiPlayback*>>& livePlaybacks() {
  // Each use of the map in this file holds liveMutex, since environments may run on different
  // threads.
  static auto* live = new std::map<napi_env, std::set<NapiPlayback*>>();
  return *live;
}

}  // namespace

void NapiPlayback::Init(Napi::Env env, Napi::Object exports) {
  // Enumerable is left out, so the methods do not show up when a script lists an object's keys, as
  // with ordinary JavaScript class methods.
  constexpr auto attributes = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  Napi::Function constructor = DefineClass(
      env, "Playback",
      {
          InstanceMethod("getInputDevices", &NapiPlayback::getInputDevices, attributes),
          InstanceMethod("getOutputDevices", &NapiPlayback::getOutputDevices, attributes),
          InstanceMethod("getDefaultInputDevice", &NapiPlayback::getDefaultInputDevice, attributes),
          InstanceMethod("getDefaultOutputDevice", &NapiPlayback::getDefaultOutputDevice, attributes),
          InstanceMethod("getCurrentInputDevice", &NapiPlayback::getCurrentInputDevice, attributes),
          InstanceMethod("getCurrentOutputDevice", &NapiPlayback::getCurrentOutputDevice, attributes),
          InstanceMethod("start", &NapiPlayback::start, attributes),
          InstanceMethod("stop", &NapiPlayback::stop, attributes),
          InstanceMethod("numFramesNeeded", &NapiPlayback::numFramesNeeded, attributes),
          InstanceMethod("numFramesReady", &NapiPlayback::numFramesReady, attributes),
          InstanceMethod("pushAudio", &NapiPlayback::pushAudio, attributes),
          InstanceMethod("getMissedBufferCount", &NapiPlayback::getMissedBufferCount, attributes),
          StaticMethod("CreateNewItem", &NapiPlayback::CreateNewItem, attributes),
      });
  // The persistent reference keeps the constructor alive for CreateNewItem, whatever the script
  // does with its export.
  AddonInstanceData::of(env).playbackConstructor = Napi::Persistent(constructor);
  // The hook receives only a pointer, so the environment handle gets its own heap copy. The hook
  // deletes it after use; if registration fails the hook will never run, and it is deleted here.
  auto* hookData = new napi_env(env);
  if (napi_add_env_cleanup_hook(env, environmentCleanupHook, hookData) != napi_ok) delete hookData;
  // process.exit on the main thread ends the process without running the
  // environment's clean-up hooks: the devices are closed at exit instead,
  // before the logger goes (it was built before this handler was added).
  static const bool exitHandlerAdded = std::atexit(stopAllAtExit) == 0;
  (void)exitHandlerAdded;
  exports.Set("Playback", constructor);
}

void NapiPlayback::stopAllAtExit() {
  std::map<napi_env, std::set<NapiPlayback*>> live;
  {
    const std::lock_guard<std::mutex> lock(liveMutex);
    // Swapping empties the shared map in one step and lets the lock go before any device is
    // closed. A destructor that runs later finds no entry and has nothing to remove.
    live.swap(livePlaybacks());
  }
  for (const auto& [env, playbacks] : live)
    for (auto* playback : playbacks) playback->shutDown();
}

void NapiPlayback::environmentCleanupHook(void* data) {
  auto* env = static_cast<napi_env*>(data);
  std::set<NapiPlayback*> live;
  {
    const std::lock_guard<std::mutex> lock(liveMutex);
    // For an environment without live objects the index operator adds an empty set, which the
    // erase below removes again. The copy lets the devices be closed without holding the lock.
    live = livePlaybacks()[*env];
    livePlaybacks().erase(*env);
  }
  for (auto* playback : live) playback->shutDown();
  delete env;
}

NapiPlayback::NapiPlayback(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<NapiPlayback>(info), environment(info.Env()) {
  {
    const std::lock_guard<std::mutex> lock(liveMutex);
    // Done before the arguments are checked, so a refused object is listed too; the destructor
    // takes either kind out again.
    livePlaybacks()[environment].insert(this);
  }
  verboseLogNapiArgs(info, "Playback");
  bool valid = info.Length() >= 1;
  // Reading past the last argument gives undefined, so a call with three functions fails at i = 3.
  // A fifth argument is ignored.
  for (size_t i = 0; i < 4 && valid; ++i) valid = info[i].IsFunction();
  if (!valid) {
    // The object stays tied to its JavaScript object, unwired; the TypeError
    // is pending when `new` returns.
    infoLogNapiArgs(info);
    logError(corvane::texts::playbackConstructorCaller, corvane::texts::playbackConstructorArguments);
    Napi::TypeError::New(info.Env(), corvane::texts::playbackConstructorArguments).ThrowAsJavaScriptException();
    return;
  }
  // Its notifications arrive on the message thread and call this
  // environment's functions: it must be this thread.
  if (!AddonInstanceData::of(info.Env()).ownsMessageThread()) {
    const std::string refusal = std::string("Playback") + corvane::texts::messageThreadOwnedElsewhere;
    logError(corvane::texts::playbackConstructorCaller, juce::String(refusal));
    Napi::Error::New(info.Env(), refusal).ThrowAsJavaScriptException();
    return;
  }
  onDataNeeded = Napi::Persistent(info[0].As<Napi::Function>());
  // This update runs before onListChanged is set below, so it cannot call the host's list function
  // from inside the constructor.
  playback.getDeviceList().updateAudioDeviceList();
  onDeviceStartedOrStopped = Napi::Persistent(info[1].As<Napi::Function>());
  onDeviceErrorReference = Napi::Persistent(info[2].As<Napi::Function>());
  onDeviceListChanged = Napi::Persistent(info[3].As<Napi::Function>());

  // Started and stopped share one host function, told apart by true or false; the string that
  // comes with a start is not passed on.
  playback.onStarted = [this](const juce::String&) {
    callJavaScript(onDeviceStartedOrStopped, corvane::texts::playbackConstructorCaller, corvane::texts::playbackStartedOrStoppedInvalid,
                   [](Napi::Env env) { return std::vector<napi_value>{Napi::Boolean::New(env, true)}; });
  };
  playback.onStopped = [this] {
    callJavaScript(onDeviceStartedOrStopped, corvane::texts::playbackConstructorCaller, corvane::texts::playbackStartedOrStoppedInvalid,
                   [](Napi::Env env) { return std::vector<napi_value>{Napi::Boolean::New(env, false)}; });
  };
  // Capturing the message by reference is sound because callJavaScript builds the arguments before
  // it returns.
  playback.onError = [this](const juce::String& message) {
    callJavaScript(onDeviceErrorReference, corvane::texts::playbackConstructorCaller, corvane::texts::playbackErrorInvalid, [&message](Napi::Env env) {
      return std::vector<napi_value>{Napi::String::New(env, message.toStdString())};
    });
  };
  playback.getDeviceList().onListChanged = [this] {
    callJavaScript(onDeviceListChanged, corvane::texts::playbackConstructorCaller, corvane::texts::playbackListChangedInvalid,
                   [](Napi::Env) { return std::vector<napi_value>{}; });
  };
  // Signals and does nothing else, because this can run on the audio device thread, where
  // JavaScript must not be called.
  playback.setOnDataNeededCallback([this] { updater.signal(); });
}

NapiPlayback::~NapiPlayback() {
  {
    const std::lock_guard<std::mutex> lock(liveMutex);
    // Uses find and not the index operator, which would create a new entry for an environment that
    // has already been torn down.
    const auto found = livePlaybacks().find(environment);
    if (found != livePlaybacks().end()) found->second.erase(this);
  }
  // Released before the playback stops, so the stopped notification of a
  // running device finds them empty (logged) instead of calling JavaScript
  // from a finalizer; the stop itself happens while they still exist.
  onDeviceListChanged.Reset();
  onDeviceErrorReference.Reset();
  onDeviceStartedOrStopped.Reset();
  // This can follow an earlier stop from shutDown or from the host, so stopping must work on a
  // playback that is already stopped.
  playback.stop();
}

void NapiPlayback::shutDown() {
  // No JavaScript may run now, and at exit no Node-API call either: the
  // notifications find nothing to call, and the references are left to the
  // destructor.
  playback.onStarted = nullptr;
  playback.onStopped = nullptr;
  playback.onError = nullptr;
  playback.getDeviceList().onListChanged = nullptr;
  // Stopping comes after the notifications are cleared, so it cannot report to JavaScript, and
  // before the cancel, so a signal raised while the device is still running is cancelled too.
  playback.stop();
  updater.cancel();
}

void NapiPlayback::handleAsyncUpdate() {
  if (onDataNeeded.IsEmpty()) {
    logError(corvane::texts::playbackAsyncUpdateCaller, corvane::texts::playbackDataNeededInvalid);
    return;
  }
  // The host's function gets no arguments; it learns how much to send from numFramesNeeded.
  callJavaScript(onDataNeeded, corvane::texts::playbackAsyncUpdateCaller, corvane::texts::playbackDataNeededInvalid,
                 [](Napi::Env) { return std::vector<napi_value>{}; });
}

Napi::Value NapiPlayback::CreateNewItem(const Napi::CallbackInfo& info) {
  return AddonInstanceData::of(info.Env()).playbackConstructor.New({});
}

Napi::Object NapiPlayback::toJsDevice(Napi::Env env, const AudioDevice& device) {
  Napi::Object record = Napi::Object::New(env);
  record.Set("isDefault", Napi::Boolean::New(env, device.isDefault));
  // toStdString yields UTF-8, which is what Napi::String::New expects, so device names with
  // accents or other scripts survive.
  record.Set("deviceType", Napi::String::New(env, device.deviceType.toStdString()));
  record.Set("deviceName", Napi::String::New(env, device.deviceName.toStdString()));
  return record;
}

namespace {

Napi::Value devicesToJs(Napi::Env env, const std::vector<AudioDevice>& devices) {
  Napi::Array array = Napi::Array::New(env);
  // The current length is the next free index, so the order of the list is kept. No devices gives
  // an empty array, not null.
  for (const auto& device : devices) array.Set(array.Length(), NapiPlayback::toJsDevice(env, device));
  return array;
}

Napi::Value deviceOrNull(Napi::Env env, const std::optional<AudioDevice>& device) {
  // Both branches must have the same type, hence the explicit Napi::Value around the object.
  return device ? Napi::Value(NapiPlayback::toJsDevice(env, *device)) : env.Null();
}

}  // namespace

Napi::Value NapiPlayback::getInputDevices(const Napi::CallbackInfo& info) {
  return devicesToJs(info.Env(), playback.getDeviceList().getInputDevices());
}

Napi::Value NapiPlayback::getOutputDevices(const Napi::CallbackInfo& info) {
  return devicesToJs(info.Env(), playback.getDeviceList().getOutputDevices());
}

Napi::Value NapiPlayback::getDefaultInputDevice(const Napi::CallbackInfo& info) {
  return deviceOrNull(info.Env(), playback.getDeviceList().getDefaultInputDevice());
}

Napi::Value NapiPlayback::getDefaultOutputDevice(const Napi::CallbackInfo& info) {
  return deviceOrNull(info.Env(), playback.getDeviceList().getDefaultOutputDevice());
}

// The devices in use are asked of the playback itself; the lists and defaults come from its device
// list.
Napi::Value NapiPlayback::getCurrentInputDevice(const Napi::CallbackInfo& info) {
  return deviceOrNull(info.Env(), playback.getCurrentInputDevice());
}

Napi::Value NapiPlayback::getCurrentOutputDevice(const Napi::CallbackInfo& info) {
  return deviceOrNull(info.Env(), playback.getCurrentOutputDevice());
}

Napi::Value NapiPlayback::start(const Napi::CallbackInfo& info) {
  constexpr const char* caller = "NapiPlayback::start";
  if (info.Length() < 1 || !info[0].IsObject()) refuseCall(info, corvane::texts::playbackStartArguments, caller);
  const Napi::Object options = info[0].As<Napi::Object>();
  for (const char* key : {"deviceType", "inputDevice", "outputDevice"}) {
    // A missing key reads as undefined and is refused as well, so the host must send a string for
    // all three, even if it only cares about the output.
    if (!options.Get(key).IsString()) refuseCall(info, corvane::texts::playbackStartArguments, caller);
  }
  const juce::String type = getPropertyOrDefault(options.Get("deviceType"), juce::String());
  // One device type serves both input and output. The host sends no default flag, so both records
  // carry false there.
  const AudioDevice input{type, getPropertyOrDefault(options.Get("inputDevice"), juce::String()), false};
  const AudioDevice output{type, getPropertyOrDefault(options.Get("outputDevice"), juce::String()), false};
  playback.start(input, output);
  return info.Env().Null();
}

Napi::Value NapiPlayback::stop(const Napi::CallbackInfo& info) {
  playback.stop();
  return info.Env().Null();
}

Napi::Value NapiPlayback::numFramesNeeded(const Napi::CallbackInfo& info) {
  // Outside the Playing state the answer is 0, so a host that fills by this number sends nothing.
  // Pushes are whole blocks: with 5000 free, two of 2048 take 4096, and the 904 left are too few
  // for a third.
  const bool playing = playback.getState() == PlaybackState::Playing;
  // What a push can take, not the FIFO's size: a host that fills exactly
  // this much is never refused.
  return Napi::Number::New(info.Env(), playing ? playback.getResampler().freeSpace() : 0);
}

Napi::Value NapiPlayback::numFramesReady(const Napi::CallbackInfo& info) {
  const bool playing = playback.getState() == PlaybackState::Playing;
  const int ready = playback.getResampler().getNumReady();
  // Reports 0 when not playing, even if the resampler still holds frames.
  return Napi::Number::New(info.Env(), playing ? ready : 0);
}

Napi::Value NapiPlayback::pushAudio(const Napi::CallbackInfo& info) {
  constexpr const char* caller = "NapiPlayback::pushAudio";
  if (info.Length() < 2 || !isFloat32Array(info[0]) || !isFloat32Array(info[1]))
    refuseCall(info, corvane::texts::playbackPushAudioArguments, caller);
  Napi::Float32Array left = info[0].As<Napi::Float32Array>();
  Napi::Float32Array right = info[1].As<Napi::Float32Array>();
  // The block is always 2048 frames; a shorter array would be read past its
  // end, so it is refused instead.
  if (left.ElementLength() < pushBlockFrames || right.ElementLength() < pushBlockFrames)
    refuseCall(info, corvane::texts::playbackPushAudioTooShort, caller);
  // These point into the arrays' own memory and the buffer only refers to it, so the block must
  // not be kept beyond this call. From longer arrays only the start is used: of 4096 elements, the
  // first 2048.
  float* channels[2] = {left.Data(), right.Data()};
  const juce::AudioBuffer<float> block(channels, 2, pushBlockFrames);
  return Napi::Boolean::New(info.Env(), playback.pushAudio(block));
}

Napi::Value NapiPlayback::getMissedBufferCount(const Napi::CallbackInfo& info) {
  // Unlike the frame counts, this is reported in any state, so it can still be read after a stop.
  return Napi::Number::New(info.Env(), playback.getMissedBufferCount());
}
