// The `testing.virtualAudio` object of corvane_testing.node: the Node tests
// configure the Virtual devices, step them, make them fail or vanish, and
// read what they rendered.
#include "VirtualAudioTesting.h"

#include "VirtualAudioDevices.h"

namespace {

// A value that is not a string, including an argument left out, gives an empty string; ToString
// would have turned undefined into the text "undefined".
juce::String text(const Napi::Value& value) {
  return value.IsString() ? juce::String::fromUTF8(value.As<Napi::String>().Utf8Value().c_str()) : juce::String();
}

// A field left out keeps the default DeviceSpec gives it, so a test states only what matters to
// it. The name is the exception: it is always overwritten, and becomes empty when missing.
virtualaudio::DeviceSpec specOf(const Napi::Object& fields) {
  virtualaudio::DeviceSpec spec;
  spec.name = text(fields.Get("name"));
  if (fields.Has("inputChannels")) spec.inputChannels = fields.Get("inputChannels").As<Napi::Number>().Int32Value();
  if (fields.Has("outputChannels"))
    spec.outputChannels = fields.Get("outputChannels").As<Napi::Number>().Int32Value();
  if (fields.Has("currentSampleRate"))
    spec.currentSampleRate = fields.Get("currentSampleRate").As<Napi::Number>().DoubleValue();
  if (fields.Has("defaultBufferSize"))
    spec.defaultBufferSize = fields.Get("defaultBufferSize").As<Napi::Number>().Int32Value();
  if (fields.Has("sampleRates")) {
    // The list given replaces the default one instead of adding to it: [48000] leaves exactly one
    // rate, and an empty array leaves none. The buffer sizes below follow the same rule.
    spec.sampleRates.clear();
    const Napi::Array rates = fields.Get("sampleRates").As<Napi::Array>();
    for (uint32_t i = 0; i < rates.Length(); ++i) spec.sampleRates.add(rates.Get(i).As<Napi::Number>().DoubleValue());
  }
  if (fields.Has("bufferSizes")) {
    spec.bufferSizes.clear();
    const Napi::Array sizes = fields.Get("bufferSizes").As<Napi::Array>();
    for (uint32_t i = 0; i < sizes.Length(); ++i) spec.bufferSizes.add(sizes.Get(i).As<Napi::Number>().Int32Value());
  }
  if (fields.Has("openError")) spec.openError = text(fields.Get("openError"));
  if (fields.Has("captureSeconds"))
    spec.captureSeconds = fields.Get("captureSeconds").As<Napi::Number>().DoubleValue();
  return spec;
}

// setDevices(specs, name, name): all specs are converted first and handed over in one call, so the
// device list is not built up step by step as with addDevice. Either name may be left out and is
// then passed as empty text.
Napi::Value setDevices(const Napi::CallbackInfo& info) {
  std::vector<virtualaudio::DeviceSpec> devices;
  const Napi::Array specs = info[0].As<Napi::Array>();
  for (uint32_t i = 0; i < specs.Length(); ++i) devices.push_back(specOf(specs.Get(i).As<Napi::Object>()));
  virtualaudio::setDevices(std::move(devices), text(info[1]), text(info[2]));
  return info.Env().Undefined();
}

Napi::Value addDevice(const Napi::CallbackInfo& info) {
  virtualaudio::addDevice(specOf(info[0].As<Napi::Object>()));
  return info.Env().Undefined();
}

Napi::Value removeDevice(const Napi::CallbackInfo& info) {
  virtualaudio::removeDevice(text(info[0]));
  return info.Env().Undefined();
}

Napi::Value setDefaultOutput(const Napi::CallbackInfo& info) {
  virtualaudio::setDefaultOutputDevice(text(info[0]));
  return info.Env().Undefined();
}

Napi::Value setDefaultInput(const Napi::CallbackInfo& info) {
  virtualaudio::setDefaultInputDevice(text(info[0]));
  return info.Env().Undefined();
}

Napi::Value raiseError(const Napi::CallbackInfo& info) {
  // The boolean comes from virtualaudio, so a test can check the outcome of the request instead of
  // assuming it.
  return Napi::Boolean::New(info.Env(), virtualaudio::raiseDeviceError(text(info[0]), text(info[1])));
}

Napi::Value setClock(const Napi::CallbackInfo& info) {
  // Only the exact text "manual" selects the manual clock; another spelling, or no argument,
  // selects real time.
  virtualaudio::setClock(text(info[0]) == "manual" ? virtualaudio::Clock::Manual : virtualaudio::Clock::RealTime);
  return info.Env().Undefined();
}

// step(device, count): the count has no default and must be a number. The number returned is the
// one virtualaudio::step reports, not an echo of the count.
Napi::Value step(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(),
                           virtualaudio::step(text(info[0]), info[1].As<Napi::Number>().Int32Value()));
}

Napi::Value openState(const Napi::CallbackInfo& info) {
  // Read once into a local, so that the fields below all come from the same call.
  const virtualaudio::OpenState state = virtualaudio::openState(text(info[0]));
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("open", state.open);
  result.Set("playing", state.playing);
  result.Set("sampleRate", state.sampleRate);
  result.Set("bufferSize", state.bufferSize);
  result.Set("outputChannels", state.outputChannels);
  // JavaScript numbers are doubles, which hold whole counts exactly up to 2^53.
  result.Set("blocksRendered", static_cast<double>(state.blocksRendered));
  return result;
}

// Returns one Float32Array per channel: a stereo capture of 512 samples gives two arrays of 512,
// and a buffer without channels gives an empty array.
Napi::Value capture(const Napi::CallbackInfo& info) {
  const juce::AudioBuffer<float> audio = virtualaudio::capturedAudio(text(info[0]));
  Napi::Array channels = Napi::Array::New(info.Env());
  for (int c = 0; c < audio.getNumChannels(); ++c) {
    Napi::Float32Array channel = Napi::Float32Array::New(info.Env(), static_cast<size_t>(audio.getNumSamples()));
    // The samples are copied because `audio` is a local buffer that is gone once this function
    // returns, while the JavaScript arrays live on.
    std::copy_n(audio.getReadPointer(c), audio.getNumSamples(), channel.Data());
    channels.Set(static_cast<uint32_t>(c), channel);
  }
  return channels;
}

Napi::Value writeCapture(const Napi::CallbackInfo& info) {
  // The path should be absolute, as juce::File expects; a relative one is not resolved here.
  return Napi::Boolean::New(info.Env(), virtualaudio::writeCapture(text(info[0]), juce::File(text(info[1]))));
}

Napi::Value clear(const Napi::CallbackInfo& info) {
  virtualaudio::clear();
  return info.Env().Undefined();
}

}  // namespace

Napi::Object virtualAudioTesting(Napi::Env env) {
  Napi::Object object = Napi::Object::New(env);
  // A hook can be reached from JavaScript only if it is listed here.
  const std::pair<const char*, Napi::Function::Callback> functions[] = {
      {"setDevices", setDevices},   {"addDevice", addDevice},     {"removeDevice", removeDevice},
      {"setDefaultOutput", setDefaultOutput}, {"setDefaultInput", setDefaultInput}, {"raiseError", raiseError},
      {"setClock", setClock},       {"step", step},               {"openState", openState},
      {"capture", capture},         {"writeCapture", writeCapture}, {"clear", clear},
  };
  // The name serves both as the property key and as the function's own name, which is what stack
  // traces show.
  for (const auto& [name, function] : functions) object.Set(name, Napi::Function::New(env, function, name));
  return object;
}
