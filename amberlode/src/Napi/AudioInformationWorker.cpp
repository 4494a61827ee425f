#include "AudioInformationWorker.h"

#include "AudioInfoCache.h"
#include "AudioDurationWorker.h"
#include "Messages.h"

namespace amberlode {

AudioInformationWorker::AudioInformationWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                               int sampleRate)
    : AudioInputWorker(env, std::move(input), std::move(deferred), texts::kUnknownDecode),
      sampleRate(sampleRate) {}

void AudioInformationWorker::run(const AudioInput& input) {
  // Every call scans afresh; only files are cached, under the path as given.
  if (const auto* path = std::get_if<std::string>(&input)) {
    info = std::make_shared<AudioInformation>(*path, sampleRate);
    AudioInfoCache::put(*path, sampleRate, info);
  } else {
    info = std::make_shared<AudioInformation>(std::get<std::vector<uint8_t>>(input), sampleRate);
  }
}

void AudioInformationWorker::OnOKSafe() {
  Napi::Env env = Env();
  const AudioDuration::CodecInfo& codec = info->getCodecInfo();

  Napi::Object object = Napi::Object::New(env);
  object.Set("duration", Napi::Number::New(env, info->getDuration()));
  object.Set("totalSamples", Napi::Number::New(env, static_cast<double>(info->getTotalSamples())));
  object.Set("sampleRate", Napi::Number::New(env, codec.sampleRate));
  object.Set("channels", Napi::Number::New(env, codec.channels));
  Napi::Object codecObject = codecInfoObject(env, codec);
  codecObject.Set("statefulCodec", Napi::Boolean::New(env, info->isStatefulCodec()));
  object.Set("codec", codecObject);

  const auto& frames = info->getFrames();
  Napi::Array list = Napi::Array::New(env, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const AudioInformation::Frame& frame = frames[i];
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("index", Napi::Number::New(env, frame.index));
    entry.Set("pts", Napi::Number::New(env, static_cast<double>(frame.pts)));
    entry.Set("byteOffset", Napi::Number::New(env, static_cast<double>(frame.byteOffset)));
    entry.Set("byteLength", Napi::Number::New(env, frame.byteLength));
    entry.Set("samples", Napi::Number::New(env, frame.samples));
    entry.Set("actualSamples", Napi::Number::New(env, frame.actualSamples));
    entry.Set("seekable", Napi::Boolean::New(env, frame.seekable));
    list.Set(static_cast<uint32_t>(i), entry);
  }
  object.Set("frames", list);
  deferred.Resolve(object);
}

Napi::Value GetAudioInformationAsync(const Napi::CallbackInfo& info) {
  return queueAudioInputRequest<AudioInformationWorker>(info, texts::kExpectedInput,
                                                        sampleRateArgument(info, 1));
}

}  // namespace amberlode
