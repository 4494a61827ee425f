/*
 * Converts one or two Float32Array channels to another rate and channel count on a pool thread.
 * ResampleAudioAsync checks the arguments, then passes each channel to addChannel, which keeps the
 * array alive and notes where its samples lie. Execute copies the samples and runs the resampler,
 * and OnOKSafe copies the output into one new Float32Array per channel. Wrong types and shapes
 * throw, a refused rate rejects the promise, and settings left for the resampler to refuse fail
 * inside Execute.
 */
#include "AudioResamplerWorker.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ArgumentGuards.h"
#include "AudioInputWorker.h"
#include "BindingTexts.h"
#include "Messages.h"

namespace amberlode {

AudioResamplerWorker::AudioResamplerWorker(Napi::Env env, Napi::Promise::Deferred deferred, int fromSampleRate,
                                           int toSampleRate, int toChannels)
    : SafeAsyncWorker(env),
      deferred(std::move(deferred)),
      fromSampleRate(fromSampleRate),
      toSampleRate(toSampleRate),
      toChannels(toChannels) {}

void AudioResamplerWorker::addChannel(Napi::Float32Array channel) {
  // The reference keeps the array from being collected while the pool thread reads through the
  // bare pointer in views. Channels must therefore be added before Queue().
  references.push_back(Napi::Persistent(channel));
  views.push_back(ChannelView{channel.Data(), channel.ElementLength()});
}

void AudioResamplerWorker::Execute() {
  runGuarded(
      [this] {
        std::vector<std::vector<float>> input;
        input.reserve(views.size());
        // Copying here rather than in addChannel keeps long channels from blocking the event loop.
        // The caller cannot see when the copy is done, so the arrays must stay unchanged until the
        // promise settles.
        for (const ChannelView& view : views) input.emplace_back(view.samples, view.samples + view.length);
        result = std::make_unique<AudioResampler>(std::move(input), fromSampleRate, toSampleRate, toChannels);
      },
      texts::kUnknownResample);
}

void AudioResamplerWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!result) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToResample).Value());
    return;
  }
  // The count is per channel: 1000 samples make a buffer of 4000 bytes for each output channel.
  const auto samples = static_cast<size_t>(result->getOutputSampleCount());
  const auto& output = result->getOutput();
  Napi::Array channels = Napi::Array::New(env, static_cast<size_t>(toChannels));
  for (int c = 0; c < toChannels; ++c) {
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, samples * sizeof(float));
    // With 0 samples the pointers may be null, which memcpy does not allow even for 0 bytes. The
    // channel is then an empty Float32Array.
    if (samples > 0) std::memcpy(buffer.Data(), output[static_cast<size_t>(c)].data(), samples * sizeof(float));
    channels.Set(static_cast<uint32_t>(c), Napi::Float32Array::New(env, samples, buffer, 0));
  }
  deferred.Resolve(channels);
}

void AudioResamplerWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

namespace {

// A rate of 0 or below goes to the resampler, which refuses it with its own
// text; any other number that is no whole rate an int32 holds is refused with
// the clear range text, never cut to 32 bits.
using ResamplerRate = RequestedRate;
ResamplerRate resamplerRate(Napi::Env env, const Napi::Value& value) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, texts::kNumberExpected);
  const double rate = value.As<Napi::Number>().DoubleValue();
  ResamplerRate read;
  if (const auto whole = mixloom::wholeNumberWithin(rate, std::numeric_limits<int64_t>::min(),
                                                    std::numeric_limits<int32_t>::max())) {
    // The lower bound above is wider than an int32, so -5000000000 gets this far and is held at
    // -2147483648. It stays negative, and the resampler refuses it as it would -1.
    read.hz = static_cast<int32_t>(std::max<int64_t>(*whole, std::numeric_limits<int32_t>::min()));
  } else {
    // 44100.5, NaN and 3000000000 end here. hz keeps its default of 44100, so the refusal has to
    // be checked before hz is used.
    read.refusal = sampleRateRefusal(rate);
  }
  return read;
}

// Anything but a whole 1 or 2 reaches the resampler as 0, which it refuses
// with its own text.
int outputChannels(Napi::Env env, const Napi::Value& value) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, texts::kNumberExpected);
  return static_cast<int>(mixloom::wholeNumberWithin(value.As<Napi::Number>().DoubleValue(), 1, 2).value_or(0));
}

}  // namespace

Napi::Value ResampleAudioAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) throw Napi::TypeError::New(env, texts::kExpectedChannelsAndOptions);
  if (!info[0].IsArray()) throw Napi::TypeError::New(env, texts::kFirstArgumentChannels);
  Napi::Object options = mixloom::objectArgument(env, info[1], texts::kSecondArgumentOptions);
  Napi::Array array = info[0].As<Napi::Array>();
  if (array.Length() != 1 && array.Length() != 2) throw Napi::TypeError::New(env, texts::kChannelCount);
  // A key that is present but undefined passes this test and is refused below as not being a
  // number.
  if (!options.Has("fromSampleRate") || !options.Has("toSampleRate") || !options.Has("toChannels")) {
    throw Napi::TypeError::New(env, texts::kMissingOptions);
  }
  const ResamplerRate fromSampleRate = resamplerRate(env, options.Get("fromSampleRate"));
  const ResamplerRate toSampleRate = resamplerRate(env, options.Get("toSampleRate"));
  const int toChannels = outputChannels(env, options.Get("toChannels"));
  // All three options have been read by now, so a wrong type in a later one throws before an
  // out-of-range rate can reject. If both rates are refused, the text for fromSampleRate is the
  // one given.
  for (const ResamplerRate& rate : {fromSampleRate, toSampleRate}) {
    if (rate.refusal) return rejectedPromise(env, *rate.refusal);
  }

  auto deferred = Napi::Promise::Deferred::New(env);
  // The unique_ptr owns the worker until it is queued. If the second channel is refused in the
  // loop, the throw destroys the worker along with its reference to the first channel.
  auto worker = std::make_unique<AudioResamplerWorker>(env, deferred, fromSampleRate.hz, toSampleRate.hz,
                                                       toChannels);
  size_t length = 0;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsTypedArray() || element.As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
      throw Napi::TypeError::New(env, texts::kChannelType);
    }
    Napi::Float32Array channel = element.As<Napi::Float32Array>();
    // Every channel is read for the first one's length.
    if (i > 0 && channel.ElementLength() != length) throw Napi::TypeError::New(env, texts::kChannelLengths);
    // The first pass sets the length; later passes have just been found equal to it.
    length = channel.ElementLength();
    worker->addChannel(channel);
  }
  worker->Queue();
  worker.release();  // the worker pool deletes it after completion
  return deferred.Promise();
}

}  // namespace amberlode
