#include "AudioInformationWorker.h"

#include <chrono>
#include <exception>
#include <string>

#include "AddonState.h"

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

namespace {

// How long one slice of frame objects may hold the JavaScript thread.
constexpr auto kSliceBudget = std::chrono::milliseconds(4);
// Frames built between two looks at the clock.
constexpr size_t kFramesBetweenClockReads = 256;

// What the slices after the first share: the index they read, the promise
// they settle and the next frame to build. The objects being filled travel
// as the arguments of each continuation, so nothing here needs a reference
// that outlives the environment.
struct FrameSlices {
  std::shared_ptr<const AudioInformation> info;
  Napi::Promise::Deferred deferred;
  mixloom::EnvironmentEnded ended;
  size_t next = 0;
};

Napi::Object frameObject(Napi::Env env, const AudioInformation::Frame& frame) {
  Napi::Object entry = Napi::Object::New(env);
  entry.Set("index", Napi::Number::New(env, frame.index));
  entry.Set("pts", Napi::Number::New(env, static_cast<double>(frame.pts)));
  entry.Set("byteOffset", Napi::Number::New(env, static_cast<double>(frame.byteOffset)));
  entry.Set("byteLength", Napi::Number::New(env, frame.byteLength));
  entry.Set("samples", Napi::Number::New(env, frame.samples));
  entry.Set("actualSamples", Napi::Number::New(env, frame.actualSamples));
  entry.Set("seekable", Napi::Boolean::New(env, frame.seekable));
  return entry;
}

// Builds frame objects into list for one slice's budget; true once the last
// one is built.
bool buildSlice(Napi::Env env, FrameSlices& slices, Napi::Array list) {
  const auto& frames = slices.info->getFrames();
  const auto start = std::chrono::steady_clock::now();
  while (slices.next < frames.size()) {
    list.Set(static_cast<uint32_t>(slices.next), frameObject(env, frames[slices.next]));
    ++slices.next;
    if (slices.next % kFramesBetweenClockReads == 0 && std::chrono::steady_clock::now() - start >= kSliceBudget) {
      break;
    }
  }
  return slices.next == frames.size();
}

void rejectQuietly(Napi::Env env, FrameSlices& slices, const std::string& what) {
  try {
    slices.deferred.Reject(Napi::Error::New(env, what.empty() ? texts::kResultNotBuilt : what).Value());
  } catch (...) {
    // The environment is going away: nobody is left to tell.
  }
}

// One slice, then either the resolve or the next slice, queued behind what
// else the event loop has to do (setImmediate). A one-hour file has a
// hundred thousand frames and more: built at once they would hold the
// JavaScript thread for a third of a second. Throws on the first slice (the
// worker's completion step settles); later slices reject the promise.
void continueSlices(Napi::Env env, const std::shared_ptr<FrameSlices>& slices, Napi::Object result,
                    Napi::Array list) {
  if (buildSlice(env, *slices, list)) {
    slices->deferred.Resolve(result);
    return;
  }
  Napi::Function step = Napi::Function::New(
      env,
      [slices](const Napi::CallbackInfo& call) {
        Napi::Env env = call.Env();
        if (!mixloom::environmentCanSettle(env, *slices->ended)) return;
        try {
          continueSlices(env, slices, call[0].As<Napi::Object>(), call[1].As<Napi::Array>());
        } catch (const Napi::Error& error) {
          rejectQuietly(env, *slices, error.Message());
        } catch (const std::exception& error) {
          rejectQuietly(env, *slices, error.what());
        } catch (...) {
          rejectQuietly(env, *slices, std::string());
        }
      },
      "getAudioInformationFrames");
  env.Global().Get("setImmediate").As<Napi::Function>().Call({step, result, list});
}

}  // namespace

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

  Napi::Array list = Napi::Array::New(env, info->getFrames().size());
  object.Set("frames", list);
  auto slices = std::make_shared<FrameSlices>(FrameSlices{info, deferred, AddonState::of(env).endedFlag()});
  continueSlices(env, slices, object, list);
}

Napi::Value GetAudioInformationAsync(const Napi::CallbackInfo& info) {
  return queueRatedAudioInputRequest<AudioInformationWorker>(info, texts::kExpectedInput,
                                                             sampleRateArgument(info, 1));
}

}  // namespace amberlode
