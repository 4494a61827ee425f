/*
 * Turns an audio input into a complete stereo WAV file in memory and resolves with its bytes. On
 * the worker pool, run decodes through the base class, checks the size, writes the file and drops
 * the samples. OnOKSafe then moves the bytes out on the JavaScript thread.
 */
#include "AudioConvertToWavWorker.h"

#include <stdexcept>

#include "BufferHandOver.h"
#include "Messages.h"
#include "WavFile.h"

namespace amberlode {

AudioConvertToWavWorker::AudioConvertToWavWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                                 int sampleRate)
    : EngineWorker(env, std::move(input), std::move(deferred), texts::kUnknownDecode, sampleRate) {}

void AudioConvertToWavWorker::run(const AudioInput& input) {
  EngineWorker::run(input);
  // Refused here, where it can still reject: sizes that wrap around would
  // give a file every reader misreads.
  if (!fitsWavSizeFields(result->getSamplesPerChannel())) throw std::runtime_error(texts::kWavTooLarge);
  file.resize(stereoWavSize(result->getSamplesPerChannel()));
  writeStereoWav(*result, file.data());
  // Once written to the file the samples are not needed, so they are freed now rather than held
  // until completion.
  result.reset();
  built = true;
}

void AudioConvertToWavWorker::OnOKSafe() {
  Napi::Env env = Env();
  // result is empty by now even after success, so built, set as the last step of run, tells the
  // outcome.
  if (!built) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToDecode).Value());
    return;
  }
  deferred.Resolve(mixloom::handOverArrayBuffer(env, std::move(file)));
}

Napi::Value ConvertToWavAsync(const Napi::CallbackInfo& info) {
  return queueRatedAudioInputRequest<AudioConvertToWavWorker>(info, texts::kExpectedFirstArgument,
                                                              sampleRateArgument(info, 1));
}

}  // namespace amberlode
