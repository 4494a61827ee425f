/*
 * Reads an audio file's properties, or decodes audio into two float channels, without holding up
 * the JavaScript thread. Each exported function logs and checks its arguments, then queue()
 * creates a worker, hands it to the pool and returns its promise. Execute() runs on a pool thread
 * and fills plain C++ members only; OnOKSafe() later turns those into JavaScript values and
 * settles the promise on the JavaScript thread. The two decoding workers differ in how they open
 * their reader, while their base class runs the decode and hands over the channels.
 */
#include "AudioDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ArgumentGuards.h"
#include "AudioFileReaders.h"
#include "BufferHandOver.h"
#include "CorvaneArguments.h"
#include "CorvaneTexts.h"
#include "NapiArgumentLogging.h"
#include "StereoDecoding.h"

AsyncAudioFileInfo::AsyncAudioFileInfo(const Napi::CallbackInfo& callInfo, const std::string& path)
    : SafeAsyncWorker(callInfo.Env()),
      env(callInfo.Env()),
      deferred(Napi::Promise::Deferred::New(callInfo.Env())),
      file(juce::String::fromUTF8(path.c_str())) {
  // Registered before the worker is queued, so the format list is complete by the time Execute()
  // opens the file on another thread.
  corvane::registerDecodingFormats(formatManager);
}

void AsyncAudioFileInfo::Execute() {
  // A missing file is an answer, not an error: the promise resolves with supported false and a
  // reason. An empty path counts as missing. A directory passes exists(), so it goes on to
  // openAudioFile().
  if (file.getFullPathName().isEmpty() || !file.exists()) {
    info.supported = false;
    info.reason = corvane::texts::fileDoesNotExist;
    return;
  }
  // The reader lives only inside Execute(); what OnOKSafe() needs is copied into info before it is
  // destroyed.
  std::unique_ptr<juce::AudioFormatReader> reader = corvane::openAudioFile(formatManager, file);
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
  // The result carries either the five properties or the reason, never both, so a script has to
  // look at supported first.
  if (info.supported) {
    result.Set("codec", Napi::String::New(env, info.codec));
    result.Set("numChannels", Napi::Number::New(env, info.numChannels));
    // A JavaScript number is a double, which holds a 64-bit count exactly up to 2^53.
    result.Set("totalNumSamples", Napi::Number::New(env, static_cast<double>(info.totalNumSamples)));
    result.Set("sampleRate", Napi::Number::New(env, info.sampleRate));
    result.Set("bitsPerSample", Napi::Number::New(env, info.bitsPerSample));
  } else {
    result.Set("reason", Napi::String::New(env, info.reason));
  }
  deferred.Resolve(result);
}

// Execute() sets no error of its own, since both of its failed checks resolve the promise; a
// rejection here comes from something else going wrong.
void AsyncAudioFileInfo::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

// ---------------------------------------------------------------------------

BaseAmberlode::BaseAmberlode(const Napi::CallbackInfo& info, std::optional<int64_t> start,
                             std::optional<int64_t> length)
    : SafeAsyncWorker(info.Env()),
      env(info.Env()),
      deferred(Napi::Promise::Deferred::New(info.Env())),
      startSample(start.value_or(0)),
      lengthInSamples(length) {
  // An absent start has become sample 0 by now, whereas an absent length stays empty and is passed
  // on to decodeStereo() like that.
  corvane::registerDecodingFormats(formatManager);
}

void BaseAmberlode::Execute() {
  // The virtual call is made here and not in the base constructor, because the derived class's
  // file or data does not exist until its own constructor has run.
  std::unique_ptr<juce::AudioFormatReader> reader = GetAudioFormatReader();
  if (!reader) {
    // Unlike getAudioFileInfo, which resolves for input it cannot open, a decode rejects its
    // promise.
    SetError(corvane::texts::failedToDecode);
    return;
  }
  outputBuffer = corvane::decodeStereo(*reader, startSample, lengthInSamples);
}

void BaseAmberlode::OnOKSafe() {
  // The channels' own memory becomes the arrays': nothing is copied here.
  Napi::Array result = Napi::Array::New(env, 2);
  // The move empties each channel, so outputBuffer must not be read after this loop.
  for (uint32_t channel = 0; channel < 2; ++channel)
    result.Set(channel, mixloom::handOverFloat32Array(env, std::move(outputBuffer[channel])));
  deferred.Resolve(result);
}

void BaseAmberlode::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

// The path arrives as UTF-8 bytes and is decoded as such, so that names outside ASCII reach the
// file system intact.
AsyncAmberlodeFromFile::AsyncAmberlodeFromFile(const Napi::CallbackInfo& info, const std::string& path,
                                               std::optional<int64_t> startSample,
                                               std::optional<int64_t> lengthInSamples)
    : BaseAmberlode(info, startSample, lengthInSamples),
      file(juce::String::fromUTF8(path.c_str())) {}

std::unique_ptr<juce::AudioFormatReader> AsyncAmberlodeFromFile::GetAudioFormatReader() {
  return corvane::openAudioFile(formatManager, file);
}

// juce::MemoryBlock copies the bytes here, on the JavaScript thread. The worker therefore never
// touches the script's ArrayBuffer, which may be changed or collected while the decode runs.
AsyncAmberlodeFromBuffer::AsyncAmberlodeFromBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer arrayBuffer)
    : BaseAmberlode(info, std::nullopt, std::nullopt), data(arrayBuffer.Data(), arrayBuffer.ByteLength()) {}

std::unique_ptr<juce::AudioFormatReader> AsyncAmberlodeFromBuffer::GetAudioFormatReader() {
  return corvane::openAudioData(formatManager, data);
}

// ---------------------------------------------------------------------------

namespace {

// The count-and-type checks shared by the four functions; `caller` is the
// function's name.
void checkArguments(const Napi::CallbackInfo& info, const char* caller,
                    std::initializer_list<std::pair<JsType, const char*>> expected) {
  // The list holds one entry per argument, in call order: its size is the expected count, and an
  // entry's position is the index of the argument it describes.
  checkArgumentCount(info, expected.size(), caller);
  size_t index = 0;
  for (const auto& [type, name] : expected) checkArgumentType(info, index++, type, name, caller);
}

// Nothing here deletes the worker: a node-addon-api worker destroys itself after its completion
// callback. The promise is therefore taken first, and the pointer is not used again once Queue()
// has been called.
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
// fractions and numbers past 2^53 - 1 with a RangeError naming it. Past
// 2^31 - 1 a value is held there, the range the call has always had: a start
// there gives no samples of any shorter file, a length there runs to the end.
int64_t decodeRangeArgument(const Napi::CallbackInfo& info, size_t index, const char* name) {
  const double value = info[index].As<Napi::Number>().DoubleValue();
  // With the finite and whole tests in front, -3 is refused here, while -0.5 and negative infinity
  // fall through to the RangeError below.
  if (std::isfinite(value) && std::trunc(value) == value && value < 0) {
    refuseCall(info, corvane::texts::mustBePositive, corvane::texts::decodeAudioName, false);
  }
  if (!mixloom::wholeNumberWithin(value, 0, mixloom::kLargestExactWholeNumber)) {
    throw Napi::RangeError::New(info.Env(),
                                mixloom::outOfRangeText({name, 0, mixloom::kLargestExactWholeNumber}, value));
  }
  // The comparison is made in double before the cast, so the cast cannot overflow: 44100 stays
  // 44100, and 3000000000 becomes 2147483647.
  return static_cast<int64_t>(std::min<double>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

Napi::Value DecodeAudio(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeAudioName);
  checkArguments(info, corvane::texts::decodeAudioName,
                 {{JsType::String, corvane::texts::pathType},
                  {JsType::Number, corvane::texts::indexType},
                  {JsType::Number, corvane::texts::lengthType}});
  // Both numbers are read before a worker exists, so a bad one throws from the call itself instead
  // of rejecting a promise. If both are bad, sampleIndex is the one reported.
  const int64_t sampleIndex = decodeRangeArgument(info, 1, "sampleIndex");
  const int64_t lengthInSamples = decodeRangeArgument(info, 2, "lengthInSamples");
  return queue<AsyncAmberlodeFromFile>(info, info[0].As<Napi::String>().Utf8Value(), sampleIndex, lengthInSamples);
}

Napi::Value DecodeFullAudio(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeFullAudioName);
  checkArguments(info, corvane::texts::decodeFullAudioName, {{JsType::String, corvane::texts::pathType}});
  // Leaving out the range selects the constructor's defaults: start at sample 0, with no length
  // given.
  return queue<AsyncAmberlodeFromFile>(info, info[0].As<Napi::String>().Utf8Value());
}

Napi::Value DecodeFullAudioBuffer(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::decodeFullAudioBufferName);
  checkArguments(info, corvane::texts::decodeFullAudioBufferName,
                 {{JsType::ArrayBuffer, corvane::texts::arrayBufferType}});
  return queue<AsyncAmberlodeFromBuffer>(info, info[0].As<Napi::ArrayBuffer>());
}
