#include "AudioConvertToWavWorker.h"

#include <stdexcept>

#include "../core/WavFile.h"
#include "Messages.h"

namespace amberlode {

AudioConvertToWavWorker::AudioConvertToWavWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                                 int sampleRate)
    : AudioInputWorker(env, std::move(input), std::move(deferred), messages::kUnknownDecode),
      sampleRate(sampleRate) {}

void AudioConvertToWavWorker::run(const AudioInput& input) {
  auto decoded =
      std::visit([this](const auto& source) { return std::make_unique<AmberlodeWav>(source, sampleRate); }, input);
  // Refused here, where it can still reject: sizes that wrap around would
  // give a file every reader misreads.
  if (!fitsWavSizeFields(decoded->getSamplesPerChannel())) throw std::runtime_error(messages::kWavTooLarge);
  result = std::move(decoded);
}

void AudioConvertToWavWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!result) {
    deferred.Reject(Napi::Error::New(env, messages::kFailedToDecode).Value());
    return;
  }
  Napi::ArrayBuffer file = Napi::ArrayBuffer::New(env, stereoWavSize(result->getSamplesPerChannel()));
  writeStereoWav(*result, static_cast<uint8_t*>(file.Data()));
  result.reset();
  deferred.Resolve(file);
}

Napi::Value ConvertToWavAsync(const Napi::CallbackInfo& info) {
  return queueAudioInputRequest<AudioConvertToWavWorker>(info, messages::kExpectedFirstArgument,
                                                         sampleRateArgument(info, 1));
}

}  // namespace amberlode
