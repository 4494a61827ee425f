#include "AudioDecoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "ArgumentGuards.h"
#include "BufferHandOver.h"
#include "CorvaneArguments.h"
#include "CorvaneTexts.h"
#include "FfmpegAudioFormat.h"
#include "NapiArgumentLogging.h"

namespace corvane {

namespace {
constexpr double outputRate = 44100.0;
}

void registerDecodingFormats(juce::AudioFormatManager& formatManager) {
  formatManager.registerBasicFormats();
  // Last, where the system's own reader stands on other platforms.
  formatManager.registerFormat(new platform::FfmpegAudioFormat(), false);
}

juce::int64 framesThere(const juce::AudioFormatReader& reader) {
  juce::int64 frames = reader.lengthInSamples;
  // A damaged WAV or AIFF header may claim far more frames than the file
  // holds, and the result buffer would be sized by the claim; PCM frames have
  // a fixed size, so the bytes there are bound the count.
  const juce::String format = reader.getFormatName();
  if ((format == "WAV file" || format == "AIFF file") && reader.input != nullptr) {
    const juce::int64 bytesPerFrame = static_cast<juce::int64>(reader.numChannels) * ((reader.bitsPerSample + 7) / 8);
    const juce::int64 bytes = reader.input->getTotalLength();
    if (bytesPerFrame > 0 && bytes >= 0) frames = std::min(frames, bytes / bytesPerFrame);
  }
  return frames;
}

DecodePlan planDecode(double sourceRate, juce::int64 lengthInFrames, int startSample,
                      std::optional<int> lengthInSamples) {
  DecodePlan plan;
  const auto length = static_cast<juce::int64>(static_cast<int>(lengthInFrames));
  if (juce::roundToInt(sourceRate) == 44100) {
    // A start past the end gives an empty result rather than a negative size.
    juce::int64 count = length - startSample;
    if (lengthInSamples && *lengthInSamples < count) count = *lengthInSamples;
    plan.sourceStart = startSample;
    plan.numOutputSamples = static_cast<int>(std::max<juce::int64>(count, 0));
    plan.sourceCount = plan.numOutputSamples;
    return plan;
  }
  plan.resample = true;
  plan.ratio = sourceRate / outputRate;
  const double sourceStart = std::ceil(startSample * plan.ratio);
  double count = static_cast<double>(length) - sourceStart;
  if (lengthInSamples) count = std::min(count, std::ceil(*lengthInSamples * plan.ratio));
  // A start past the end would give a negative count: nothing is read.
  if (!(count > 0)) return plan;
  plan.sourceStart = static_cast<juce::int64>(sourceStart);
  plan.sourceCount = static_cast<int>(count);
  plan.numOutputSamples = static_cast<int>(std::floor(count / plan.ratio));
  return plan;
}

std::array<double, 6> designLowPass(double ratio) {
  double w = ratio > 1 ? 0.5 / ratio : 0.5 * ratio;
  w = std::max(w, 0.001);
  const double n = 1.0 / std::tan(juce::MathConstants<double>::pi * w);
  const double root2 = std::sqrt(2.0);
  const double c = 1.0 / (1.0 + root2 * n + n * n);
  return {c, 2 * c, c, 1.0, 2 * c * (1 - n * n), c * (1 - root2 * n + n * n)};
}

void lowPassInPlace(const std::array<double, 6>& k, float* samples, int numSamples) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int i = 0; i < numSamples; ++i) {
    const double x = samples[i];
    double y = k[0] * x + k[1] * x1 + k[2] * x2 - k[4] * y1 - k[5] * y2;
    // Denormals would slow the tail of a quiet file to a crawl.
    if (!(y < -1e-8 || y > 1e-8)) y = 0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    samples[i] = static_cast<float>(y);
  }
}

}  // namespace corvane

// ---------------------------------------------------------------------------

AsyncAudioFileInfo::AsyncAudioFileInfo(const Napi::CallbackInfo& callInfo, const std::string& path)
    : SafeAsyncWorker(callInfo.Env()),
      env(callInfo.Env()),
      deferred(Napi::Promise::Deferred::New(callInfo.Env())),
      file(juce::String::fromUTF8(path.c_str())) {
  corvane::registerDecodingFormats(formatManager);
}

namespace {

// A FIFO, a device or a socket: a reader would wait on it for as long as
// nobody writes to it, holding a pool thread, so it is no audio file here.
bool namesSpecialFile(const juce::File& file) {
  struct stat status {};
  if (::stat(file.getFullPathName().toRawUTF8(), &status) != 0) return false;
  return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

}  // namespace

void AsyncAudioFileInfo::Execute() {
  if (file.getFullPathName().isEmpty() || !file.exists()) {
    info.supported = false;
    info.reason = corvane::texts::fileDoesNotExist;
    return;
  }
  std::unique_ptr<juce::AudioFormatReader> reader(
      namesSpecialFile(file) ? nullptr : formatManager.createReaderFor(file));
  if (!reader) {
    info.supported = false;
    info.reason = corvane::texts::unsupportedFile;
    return;
  }
  info.codec = reader->getFormatName().toStdString();
  info.numChannels = reader->numChannels;
  info.totalNumSamples = reader->lengthInSamples;
  info.sampleRate = reader->sampleRate;
  info.bitsPerSample = reader->bitsPerSample;
  info.supported = true;
}

void AsyncAudioFileInfo::OnOKSafe() {
  Napi::Object result = Napi::Object::New(env);
  result.Set("supported", Napi::Boolean::New(env, info.supported));
  if (info.supported) {
    result.Set("codec", Napi::String::New(env, info.codec));
    result.Set("numChannels", Napi::Number::New(env, info.numChannels));
    result.Set("totalNumSamples", Napi::Number::New(env, static_cast<double>(info.totalNumSamples)));
    result.Set("sampleRate", Napi::Number::New(env, info.sampleRate));
    result.Set("bitsPerSample", Napi::Number::New(env, info.bitsPerSample));
  } else {
    result.Set("reason", Napi::String::New(env, info.reason));
  }
  deferred.Resolve(result);
}

void AsyncAudioFileInfo::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

// ---------------------------------------------------------------------------

BaseAmberlode::BaseAmberlode(const Napi::CallbackInfo& info, std::optional<int> start,
                             std::optional<int> length)
    : SafeAsyncWorker(info.Env()),
      env(info.Env()),
      deferred(Napi::Promise::Deferred::New(info.Env())),
      startSample(start.value_or(0)),
      lengthInSamples(length) {
  corvane::registerDecodingFormats(formatManager);
}

void BaseAmberlode::Execute() {
  std::unique_ptr<juce::AudioFormatReader> reader = GetAudioFormatReader();
  if (!reader) {
    SetError(corvane::texts::failedToDecode);
    return;
  }
  const int channels = static_cast<int>(std::min<unsigned int>(reader->numChannels, 2));
  const corvane::DecodePlan plan =
      corvane::planDecode(reader->sampleRate, corvane::framesThere(*reader), startSample, lengthInSamples);
  numOutputSamples = plan.numOutputSamples;
  for (auto& channel : outputBuffer) channel.assign(static_cast<size_t>(numOutputSamples), 0.0f);
  float* const output[2] = {outputBuffer[0].data(), outputBuffer[1].data()};
  if (!plan.resample) {
    if (numOutputSamples > 0) reader->read(output, channels, plan.sourceStart, numOutputSamples);
  } else if (plan.sourceCount > 0) {
    // A few zeroed frames past the count: the interpolator's position is a
    // running sum and may step one frame further than the count promises.
    constexpr int guardFrames = 8;
    juce::AudioBuffer<float> source(channels, plan.sourceCount + guardFrames);
    source.clear();
    reader->read(source.getArrayOfWritePointers(), channels, plan.sourceStart, plan.sourceCount);
    filterCoefficients = corvane::designLowPass(plan.ratio);
    for (int channel = 0; channel < channels; ++channel) {
      float* input = source.getWritePointer(channel);
      if (plan.ratio > 1.0001) corvane::lowPassInPlace(filterCoefficients, input, plan.sourceCount);
      juce::Interpolators::Lagrange interpolator;
      interpolator.process(plan.ratio, input, output[channel], numOutputSamples);
      if (plan.ratio < 0.9999) corvane::lowPassInPlace(filterCoefficients, output[channel], numOutputSamples);
    }
  }
  if (channels < 2) outputBuffer[1] = outputBuffer[0];
}

void BaseAmberlode::OnOKSafe() {
  // The channels' own memory becomes the arrays': nothing is copied here.
  Napi::Array result = Napi::Array::New(env, 2);
  for (uint32_t channel = 0; channel < 2; ++channel)
    result.Set(channel, mixloom::handOverFloat32Array(env, std::move(outputBuffer[channel])));
  deferred.Resolve(result);
}

void BaseAmberlode::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

AsyncAmberlodeFromFile::AsyncAmberlodeFromFile(const Napi::CallbackInfo& info, const std::string& path,
                                               std::optional<int> startSample, std::optional<int> lengthInSamples)
    : BaseAmberlode(info, startSample, lengthInSamples),
      file(juce::String::fromUTF8(path.c_str())) {}

std::unique_ptr<juce::AudioFormatReader> AsyncAmberlodeFromFile::GetAudioFormatReader() {
  if (namesSpecialFile(file)) return nullptr;
  return std::unique_ptr<juce::AudioFormatReader>(formatManager.createReaderFor(file));
}

AsyncAmberlodeFromBuffer::AsyncAmberlodeFromBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer arrayBuffer)
    : BaseAmberlode(info, std::nullopt, std::nullopt), data(arrayBuffer.Data(), arrayBuffer.ByteLength()) {}

std::unique_ptr<juce::AudioFormatReader> AsyncAmberlodeFromBuffer::GetAudioFormatReader() {
  auto stream = std::make_unique<juce::MemoryInputStream>(data, false);
  for (int index = 0; index < formatManager.getNumKnownFormats(); ++index) {
    stream->setPosition(0);
    if (auto* reader = formatManager.getKnownFormat(index)->createReaderFor(stream.get(), false)) {
      stream.release();
      return std::unique_ptr<juce::AudioFormatReader>(reader);
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

namespace {

// The count-and-type checks shared by the four functions; `caller` is the
// function's name.
void checkArguments(const Napi::CallbackInfo& info, const char* caller,
                    std::initializer_list<std::pair<JsType, const char*>> expected) {
  checkArgumentCount(info, expected.size(), caller);
  size_t index = 0;
  for (const auto& [type, name] : expected) checkArgumentType(info, index++, type, name, caller);
}

template <typename Worker, typename... Args>
Napi::Value queue(Args&&... args) {
  auto* worker = new Worker(std::forward<Args>(args)...);
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

}  // namespace

Napi::Value GetAudioFileInfo(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::getAudioFileInfoName);
  checkArguments(info, corvane::texts::getAudioFileInfoName, {{JsType::String, corvane::texts::pathType}});
  return queue<AsyncAudioFileInfo>(info, info[0].As<Napi::String>().Utf8Value());
}

namespace {

// A start or a length of decodeAudio: a whole number, never wrapped to 32
// bits. Below 0 it is refused with the call's own text; NaN, infinities,
// fractions and numbers past 2^53 - 1 with a RangeError naming it. Decoded files are counted in int
// frames, so a larger value reaches past the end of any of them and is held
// at that bound: a start there gives no samples, a length there runs to the
// end.
int decodeRangeArgument(const Napi::CallbackInfo& info, size_t index, const char* name) {
  const double value = info[index].As<Napi::Number>().DoubleValue();
  if (std::isfinite(value) && std::trunc(value) == value && value < 0) {
    refuseCall(info, corvane::texts::mustBePositive, corvane::texts::decodeAudioName, false);
  }
  if (!mixloom::wholeNumberWithin(value, 0, mixloom::kLargestExactWholeNumber)) {
    throw Napi::RangeError::New(info.Env(),
                                mixloom::outOfRangeText({name, 0, mixloom::kLargestExactWholeNumber}, value));
  }
  return static_cast<int>(std::min<double>(value, std::numeric_limits<int>::max()));
}

}  // namespace

Napi::Value DecodeAudio(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeAudioName);
  checkArguments(info, corvane::texts::decodeAudioName,
                 {{JsType::String, corvane::texts::pathType},
                  {JsType::Number, corvane::texts::indexType},
                  {JsType::Number, corvane::texts::lengthType}});
  const int sampleIndex = decodeRangeArgument(info, 1, "sampleIndex");
  const int lengthInSamples = decodeRangeArgument(info, 2, "lengthInSamples");
  return queue<AsyncAmberlodeFromFile>(info, info[0].As<Napi::String>().Utf8Value(), sampleIndex, lengthInSamples);
}

Napi::Value DecodeFullAudio(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeFullAudioName);
  checkArguments(info, corvane::texts::decodeFullAudioName, {{JsType::String, corvane::texts::pathType}});
  return queue<AsyncAmberlodeFromFile>(info, info[0].As<Napi::String>().Utf8Value());
}

Napi::Value DecodeFullAudioBuffer(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeFullAudioBufferName);
  checkArguments(info, corvane::texts::decodeFullAudioBufferName,
                 {{JsType::ArrayBuffer, corvane::texts::arrayBufferType}});
  return queue<AsyncAmberlodeFromBuffer>(info, info[0].As<Napi::ArrayBuffer>());
}
