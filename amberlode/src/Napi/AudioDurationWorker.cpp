/*
 * Reads the duration and codec facts of an audio input on the worker pool and resolves with them
 * as one JavaScript object. GetAudioDurationAsync queues the worker, and OnOKSafe builds the
 * object from result once the work is done. codecInfoObject is a free function, so other workers
 * can report a codec with the same keys.
 */
#include "AudioDurationWorker.h"

#include "Messages.h"

namespace amberlode {

AudioDurationWorker::AudioDurationWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred)
    : EngineWorker(env, std::move(input), std::move(deferred), texts::kUnknownDuration) {}

Napi::Object codecInfoObject(Napi::Env env, const AudioDuration::CodecInfo& codec) {
  Napi::Object codecObject = Napi::Object::New(env);
  codecObject.Set("codecId", Napi::Number::New(env, static_cast<double>(codec.codecId)));
  codecObject.Set("codecName", Napi::String::New(env, codec.codecName));
  codecObject.Set("sampleRate", Napi::Number::New(env, codec.sampleRate));
  codecObject.Set("channels", Napi::Number::New(env, codec.channels));
  // A JavaScript number is a double, so integers cast like this stay exact up to 2^53.
  codecObject.Set("bitRate", Napi::Number::New(env, static_cast<double>(codec.bitRate)));
  codecObject.Set("frameSize", Napi::Number::New(env, codec.frameSize));
  codecObject.Set("channelLayout", Napi::Number::New(env, static_cast<double>(codec.channelLayout)));
  codecObject.Set("sampleFormat", Napi::Number::New(env, codec.sampleFormat));
  codecObject.Set("timeBaseDeb", Napi::Number::New(env, codec.timeBaseDen));
  codecObject.Set("timeBaseNum", Napi::Number::New(env, codec.timeBaseNum));
  return codecObject;
}

void AudioDurationWorker::OnOKSafe() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  // One copy of the codec facts feeds both the top-level fields and the nested object, so
  // sampleRate and channels agree in the two places.
  const AudioDuration::CodecInfo codec = result->getCodec();

  Napi::Object object = Napi::Object::New(env);
  object.Set("duration", Napi::Number::New(env, result->getDuration()));
  object.Set("totalPts", Napi::Number::New(env, static_cast<double>(result->getTotalPts())));
  object.Set("sampleRate", Napi::Number::New(env, codec.sampleRate));
  object.Set("channels", Napi::Number::New(env, codec.channels));

  object.Set("codec", codecInfoObject(env, codec));

  deferred.Resolve(object);
}

Napi::Value GetAudioDurationAsync(const Napi::CallbackInfo& info) {
  return queueAudioInputRequest<AudioDurationWorker>(info, texts::kExpectedInput);
}

}  // namespace amberlode
