#include "AudioInformationWorker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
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

// What the frame objects still to be built take on the JavaScript heap:
// about 120 bytes each once built, twice that while a collection copies
// them, and room for the young generation the collector moves them from.
constexpr int64_t kHeapBytesPerFrame = 256;
constexpr int64_t kCollectorReserve = 96LL << 20;

// Address space the process may still map: unbounded unless a limit is set.
int64_t addressSpaceLeft() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  if (!(statm >> pages)) return INT64_MAX;
  return static_cast<int64_t>(limit.rlim_cur) - pages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// What V8's heap may still grow by, as its own statistics tell.
int64_t heapLeft(Napi::Env env) {
  const Napi::Value process = env.Global().Get("process");
  if (!process.IsObject()) return INT64_MAX;
  const Napi::Value loader = process.As<Napi::Object>().Get("getBuiltinModule");
  if (!loader.IsFunction()) return INT64_MAX;
  const Napi::Value v8 = loader.As<Napi::Function>().Call(process, {Napi::String::New(env, "v8")});
  if (!v8.IsObject()) return INT64_MAX;
  const Napi::Value statistics = v8.As<Napi::Object>().Get("getHeapStatistics");
  if (!statistics.IsFunction()) return INT64_MAX;
  const Napi::Value numbers = statistics.As<Napi::Function>().Call(v8, {});
  if (!numbers.IsObject()) return INT64_MAX;
  const Napi::Value available = numbers.As<Napi::Object>().Get("total_available_size");
  return available.IsNumber() ? static_cast<int64_t>(available.As<Napi::Number>().DoubleValue()) : INT64_MAX;
}

// Throws when the frames from `next` on may not fit: V8 cannot report a
// heap that cannot grow, it ends the process (a collection that finds no
// address space left for its own bookkeeping aborts on std::bad_alloc).
void checkRoomFor(Napi::Env env, size_t total, size_t next) {
  const auto remaining = static_cast<int64_t>(total - next);
  const int64_t needed = remaining * kHeapBytesPerFrame + kCollectorReserve;
  const int64_t left = std::min(addressSpaceLeft(), heapLeft(env));
  if (left < needed) {
    throw std::runtime_error(texts::frameIndexTooLarge(total, needed >> 20, std::max<int64_t>(left, 0) >> 20));
  }
}

// Builds frame objects into list for one slice's budget; true once the last
// one is built.
bool buildSlice(Napi::Env env, FrameSlices& slices, Napi::Array list) {
  const auto& frames = slices.info->getFrames();
  checkRoomFor(env, frames.size(), slices.next);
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
  checkRoomFor(env, info->getFrames().size(), 0);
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
