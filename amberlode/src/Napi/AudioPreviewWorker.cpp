/*
 * Measures a track, derives a listening window from its length and decodes only that window. run
 * does all of this on the pool thread and keeps the pts figures in members, from which OnOKSafe
 * builds the result object on the JavaScript thread. The result carries the window asked for and
 * the pts the decoder reports as separate fields.
 */
#include "AudioPreviewWorker.h"

#include "AudioPreview.h"
#include "DecodedAudio.h"
#include "Messages.h"

namespace amberlode {

AudioPreviewWorker::AudioPreviewWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                       int sampleRate)
    : AudioInputWorker(env, std::move(input), std::move(deferred), texts::kUnknownPreview),
      sampleRate(sampleRate) {}

void AudioPreviewWorker::run(const AudioInput& input) {
  std::visit(
      [this](const auto& source) {
        // The duration comes first: if the track cannot be measured, the exception leaves run
        // before a decoder is built.
        duration = std::make_unique<AudioDuration>(source);
        decoder = std::make_unique<AudioPacketDecoder>(source, sampleRate, 0);
      },
      input);
  const PreviewWindow window = previewWindow(*duration);
  startPts = window.startPts;
  endPts = window.endPts;
  decoder->extractPacketAudioData(startPts, endPts);
  // These are read after the extraction because they describe what it decoded; until then the
  // members hold -1.
  actualStartPts = decoder->getActualStartPts();
  actualLastPts = decoder->getActualLastPts();
}

void AudioPreviewWorker::OnOKSafe() {
  Napi::Env env = Env();
  Napi::Object object = Napi::Object::New(env);
  object.Set("startPts", Napi::Number::New(env, static_cast<double>(startPts)));
  object.Set("endPts", Napi::Number::New(env, static_cast<double>(endPts)));
  object.Set("actualStartPts", Napi::Number::New(env, static_cast<double>(actualStartPts)));
  object.Set("actualLastPts", Napi::Number::New(env, static_cast<double>(actualLastPts)));
  object.Set("totalPts", Napi::Number::New(env, static_cast<double>(duration->getTotalPts())));
  object.Set("duration", Napi::Number::New(env, duration->getDuration()));
  object.Set("previewData", takeChannelBuffers(env, *decoder));
  // This is the rate the decoder was built with, so a call without a rate reports 44100.
  object.Set("sampleRate", Napi::Number::New(env, sampleRate));
  object.Set("channels", Napi::Number::New(env, decoder->getChannels()));
  object.Set("previewStartPercent", Napi::Number::New(env, previewStartPercent));
  deferred.Resolve(object);
}

Napi::Value GetAudioPreviewAsync(const Napi::CallbackInfo& info) {
  return queueRatedAudioInputRequest<AudioPreviewWorker>(info, texts::kExpectedInput,
                                                         sampleRateArgument(info, 1));
}

}  // namespace amberlode
