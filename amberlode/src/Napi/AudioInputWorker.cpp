#include "AudioInputWorker.h"

namespace amberlode {

AudioInputWorker::AudioInputWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                   const char* unknownErrorMessage)
    : SafeAsyncWorker(env),
      deferred(std::move(deferred)),
      input(std::move(input)),
      unknownErrorMessage(unknownErrorMessage) {}

void AudioInputWorker::attachBuffer(Napi::ArrayBuffer buffer) {
  bufferReference = Napi::Persistent(buffer);
  bufferData = static_cast<const uint8_t*>(buffer.Data());
  bufferLength = buffer.ByteLength();
}

void AudioInputWorker::Execute() {
  runGuarded(
      [this] {
        if (bufferData != nullptr && bufferLength > 0) {
          input = std::vector<uint8_t>(bufferData, bufferData + bufferLength);
        }
        run(input);
      },
      unknownErrorMessage);
}

void AudioInputWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

int32_t sampleRateArgument(const Napi::CallbackInfo& info, size_t index) {
  if (info.Length() > index && info[index].IsNumber()) return info[index].As<Napi::Number>().Int32Value();
  return 44100;
}

}  // namespace amberlode
