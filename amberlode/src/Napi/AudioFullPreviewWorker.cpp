/*
 * Decodes an audio input and also reports where a requested start PTS falls in the output samples.
 * GetFullAudioPreviewAsync reads the optional start PTS and queues the worker with it. After
 * decoding, OnOKSafe puts the position beside the channel buffers in the resolved object.
 */
#include "AudioFullPreviewWorker.h"

#include "ArgumentGuards.h"
#include "DecodedAudio.h"
#include "Messages.h"

namespace amberlode {

AudioFullPreviewWorker::AudioFullPreviewWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                               int sampleRate, int64_t startPts)
    : EngineWorker(env, std::move(input), std::move(deferred), texts::kUnknownDecode, sampleRate, startPts) {}

void AudioFullPreviewWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!result) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToDecode).Value());
    return;
  }
  const std::optional<int64_t> count = result->getSampleCountAtStartPts();
  Napi::Object object = Napi::Object::New(env);
  object.Set("sampleRate", Napi::Number::New(env, result->getOutputSampleRate()));
  object.Set("channels", Napi::Number::New(env, result->getChannels()));
  // Zero is a real position, so a missing count is reported as -1: a count of 4410 stays 4410, and
  // no count gives -1.
  object.Set("sampleCountAtPTS", Napi::Number::New(env, count ? static_cast<double>(*count) : -1.0));
  object.Set("data", takeChannelBuffers(env, *result));
  deferred.Resolve(object);
}

Napi::Value GetFullAudioPreviewAsync(const Napi::CallbackInfo& info) {
  int64_t startPts = AV_NOPTS_VALUE;
  // An absent or non-number third argument leaves AV_NOPTS_VALUE in place, so the decode runs
  // without a start position.
  if (info.Length() > 2 && info[2].IsNumber()) {
    startPts = mixloom::wholeNumberArgument(info.Env(), info[2], ptsRule("startPts"));
  }
  return queueRatedAudioInputRequest<AudioFullPreviewWorker>(info, texts::kExpectedFirstArgument,
                                                             sampleRateArgument(info, 1), startPts);
}

}  // namespace amberlode
