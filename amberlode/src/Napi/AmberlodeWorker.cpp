/*
 * Decodes an audio input on the worker pool and resolves a promise with one buffer per channel.
 * DecodeAudioDataAsync queues the worker, the base class leaves the decoded audio in result, and
 * OnOKSafe turns that into a JavaScript object. TestDecode shares none of this and decodes on the
 * calling thread.
 */
#include "AmberlodeWorker.h"

#include "DecodedAudio.h"
#include "Messages.h"

namespace amberlode {

AmberlodeWorker::AmberlodeWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, int sampleRate)
    : EngineWorker(env, std::move(input), std::move(deferred), texts::kUnknownDecode, sampleRate,
                   AV_NOPTS_VALUE) {}

void AmberlodeWorker::OnOKSafe() {
  Napi::Env env = Env();
  // Without a result the promise must still be settled, or the caller would wait forever.
  if (!result) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToDecode).Value());
    return;
  }
  Napi::Object object = Napi::Object::New(env);
  object.Set("sampleRate", Napi::Number::New(env, result->getOutputSampleRate()));
  object.Set("channels", Napi::Number::New(env, result->getChannels()));
  object.Set("data", takeChannelBuffers(env, *result));
  deferred.Resolve(object);
}

Napi::Value DecodeAudioDataAsync(const Napi::CallbackInfo& info) {
  return queueRatedAudioInputRequest<AmberlodeWorker>(info, texts::kExpectedFirstArgument,
                                                      sampleRateArgument(info, 1));
}

Napi::Value TestDecode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    Amberlode decoded(std::string("audio.aac"), 44100, AV_NOPTS_VALUE);
  } catch (const std::exception& e) {
    // This call returns no promise to reject, so a C++ exception becomes a thrown JavaScript Error
    // here.
    throw Napi::Error::New(env, e.what());
  } catch (...) {
    throw Napi::Error::New(env, texts::kUnknownDecode);
  }
  return Napi::Boolean::New(env, true);
}

}  // namespace amberlode
