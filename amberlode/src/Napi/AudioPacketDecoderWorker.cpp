/*
 * Decodes part of a track on a pool thread, chosen by a pts range or by a run of frame index
 * entries, and hands the channels to JavaScript. A pts request goes through AudioInputWorker and
 * takes a path or a buffer; a chunk request takes only a path, because its index is cached by path
 * and rate. Arguments are checked before anything is queued: a wrong type throws, while a refused
 * rate rejects the promise. Each worker leaves its decoder in a member on the pool thread, and
 * OnOKSafe reads it later on the JavaScript thread.
 */
#include "AudioPacketDecoderWorker.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ArgumentGuards.h"
#include "AudioInfoCache.h"
#include "BindingTexts.h"
#include "DecodedAudio.h"
#include "Messages.h"

namespace amberlode {

AudioPacketDecoderWorker::AudioPacketDecoderWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                                   int sampleRate, int64_t startPts, int64_t endPts)
    : AudioInputWorker(env, std::move(input), std::move(deferred), texts::kUnknownDecode),
      sampleRate(sampleRate),
      startPts(startPts),
      endPts(endPts) {}

void AudioPacketDecoderWorker::run(const AudioInput& input) {
  // The decoder outlives run, and inputNeededAfterRun keeps its default of true here, so the
  // copied bytes of a buffer stay in the base's input. As a member of the derived class the
  // decoder is destroyed before that input.
  decoder = std::visit(
      [this](const auto& source) { return std::make_unique<AudioPacketDecoder>(source, sampleRate, 0); }, input);
  decoder->extractPacketAudioData(startPts, endPts);
}

void AudioPacketDecoderWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!decoder) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToDecode).Value());
    return;
  }
  Napi::Object object = Napi::Object::New(env);
  object.Set("sampleRate", Napi::Number::New(env, decoder->getTargetSampleRate()));
  object.Set("channels", Napi::Number::New(env, decoder->getChannels()));
  object.Set("data", takeChannelBuffers(env, *decoder));
  deferred.Resolve(object);
}

namespace {

// Entries of a frame index are counted in int32. A start or a count beyond
// that reaches past the end of every index, so it is held at the int32
// bound: a start there gives 0 samples, a count there runs to the end. Below
// 0 the engine refuses the range with its own text.
int32_t chunkEntryArgument(Napi::Env env, const Napi::Value& value, const char* name) {
  const int64_t entry = mixloom::wholeNumberArgument(
      env, value,
      {name, -mixloom::kLargestExactWholeNumber, mixloom::kLargestExactWholeNumber, texts::kNumberExpected});
  // The clamp keeps the sign: 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648,
  // which is still below 0 for the engine to refuse. A bare cast could wrap a large start into a
  // valid-looking entry.
  return static_cast<int32_t>(std::clamp<int64_t>(entry, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

Napi::Value DecodePacketAudioDataAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Three arguments are enough, since the rate in fourth place may be left out.
  if (info.Length() < 3) throw Napi::TypeError::New(env, texts::kExpectedFourArguments);
  // The queue function checks the input again, but only after the pts values have been read.
  // Checking it first means that a call with a bad input and a bad pts reports the input.
  if (!info[0].IsArrayBuffer() && !info[0].IsString()) {
    throw Napi::TypeError::New(env, texts::kExpectedFirstArgument);
  }
  if (!info[1].IsNumber() || !info[2].IsNumber()) throw Napi::TypeError::New(env, texts::kExpectedPtsNumbers);
  // sampleRateArgument would quietly take 44100 for a value that is no number. An explicit
  // undefined counts as a fourth argument, so it throws here too.
  if (info.Length() > 3 && !info[3].IsNumber()) throw Napi::TypeError::New(env, texts::kExpectedSampleRate);
  const int64_t startPts = mixloom::wholeNumberArgument(env, info[1], ptsRule("startPts"));
  const int64_t endPts = mixloom::wholeNumberArgument(env, info[2], ptsRule("endPts"));
  return queueRatedAudioInputRequest<AudioPacketDecoderWorker>(info, texts::kExpectedFirstArgument,
                                                               sampleRateArgument(info, 3), startPts, endPts);
}

AudioChunkDecoderWorker::AudioChunkDecoderWorker(Napi::Env env, std::string filePath, int32_t startFrameIdx,
                                                 int32_t frameCount, int32_t sampleRate,
                                                 Napi::Promise::Deferred deferred)
    : SafeAsyncWorker(env),
      filePath(std::move(filePath)),
      startFrameIdx(startFrameIdx),
      frameCount(frameCount),
      sampleRate(sampleRate),
      deferred(std::move(deferred)) {}

void AudioChunkDecoderWorker::Execute() {
  runGuarded(
      [this] {
        // A range that can never be decoded fails before any file is scanned.
        AudioPacketDecoder::checkChunkRange(startFrameIdx, frameCount);
        // This worker does not derive from AudioInputWorker, so it makes the check itself, ahead
        // of both the cache lookup and the scan.
        if (inputFileState(filePath) == InputFileState::NotRegular) throw std::runtime_error(couldNotOpen(filePath));
        // The rate is part of the key, so one file asked for at 44100 and at 48000 gets two
        // indexes.
        std::shared_ptr<AudioInformation> index = AudioInfoCache::get(filePath, sampleRate);
        if (!index) {
          index = std::make_shared<AudioInformation>(filePath, sampleRate);
          AudioInfoCache::put(filePath, sampleRate, index);
        }
        // The state is a bare pointer obtained from the index. The local shared_ptr keeps the
        // index alive through both decodes below, even if the cache replaces its entry meanwhile.
        const AudioInformation::ResamplerState* state = index->getResamplerState(startFrameIdx);
        decoder = std::make_unique<AudioPacketDecoder>(filePath, sampleRate, 1);
        decoder->extractChunkAudioData(startFrameIdx, frameCount, index->getFrames(), state);
        // No frame was the chunk's where the index holds audio: the demuxer's
        // seek led where every frame seemed to lie before or after it (what
        // came back is at most the resampler's tail). Decoding from the start
        // cannot miss it.
        if (decoder->getChunkFramesTaken() == 0 && index->samplesIn(startFrameIdx, frameCount) > 0) {
          // A new decoder drops the position and the samples of the first attempt, so a leftover
          // tail cannot end up in front of the chunk. A run past the end of the index holds 0
          // samples and does not come here; its empty result stands.
          decoder = std::make_unique<AudioPacketDecoder>(filePath, sampleRate, 1);
          decoder->extractChunkAudioData(startFrameIdx, frameCount, index->getFrames(), state, false);
        }
      },
      texts::kUnknownChunk);
}

void AudioChunkDecoderWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!decoder) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToDecodeChunk).Value());
    return;
  }
  Napi::Object object = Napi::Object::New(env);
  object.Set("sampleRate", Napi::Number::New(env, decoder->getTargetSampleRate()));
  object.Set("channels", Napi::Number::New(env, decoder->getChannels()));
  object.Set("samples", Napi::Number::New(env, decoder->getSamplesPerChannel()));
  // JavaScript numbers are doubles, so a pts is exact up to 2^53 and rounded beyond that.
  object.Set("actualStartPts", Napi::Number::New(env, static_cast<double>(decoder->getActualStartPts())));
  object.Set("actualLastPts", Napi::Number::New(env, static_cast<double>(decoder->getActualLastPts())));
  object.Set("data", takeChannelBuffers(env, *decoder));
  deferred.Resolve(object);
}

void AudioChunkDecoderWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

Napi::Value DecodeChunkAudioDataAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 4) throw Napi::TypeError::New(env, texts::kExpectedChunkArguments);
  std::string filePath = mixloom::stringArgument(env, info[0], texts::kExpectedStringFilePathChunk);
  const int32_t startFrameIdx = chunkEntryArgument(env, info[1], "startFrameIdx");
  const int32_t frameCount = chunkEntryArgument(env, info[2], "frameCount");
  const RequestedRate rate = requiredSampleRateArgument(info, 3);
  // The refusal is looked at after the other arguments, so a wrong type among them throws even
  // when the rate is out of range too.
  if (rate.refusal) return rejectedPromise(env, *rate.refusal);
  auto deferred = Napi::Promise::Deferred::New(env);
  // No delete matches this new: a queued worker destroys itself after its completion callback.
  auto* worker = new AudioChunkDecoderWorker(env, std::move(filePath), startFrameIdx, frameCount, rate.hz,
                                             deferred);
  worker->Queue();
  return deferred.Promise();
}

}  // namespace amberlode
