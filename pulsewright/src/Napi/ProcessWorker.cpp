/*
 * Runs the beat pipeline on a worker thread and resolves a promise with beat times, labelled
 * beats, tempo and duration. ProcessAsync validates the arguments and wraps the samples in
 * HeldSamples, which either copies them or refers to the caller's array. Execute takes the samples
 * and computes under torchGlobalMutex without touching JavaScript values. Back on the JavaScript
 * thread, OnOKSafe first confirms that the caller's buffer stayed in place, and only then does
 * resolve build the reply.
 */
#include "ProcessWorker.h"

#include <limits>

#include "ArgumentGuards.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "BeatPipeline.h"
#include "Environment.h"
#include "HierarchicalTimer.h"
#include "Logger.h"
#include "Messages.h"
#include "SampleCopy.h"
#include "TorchRuntime.h"

namespace pulsewright {

namespace {

// Turns each pair into an object, first as time and second as position: a pair (0.5, 1) becomes {
// time: 0.5, position: 1 }. The order of the list is kept.
Napi::Array labelledBeats(Napi::Env env, const std::vector<LabelledBeat>& beats) {
  Napi::Array array = Napi::Array::New(env, beats.size());
  for (size_t i = 0; i < beats.size(); ++i) {
    Napi::Object beat = Napi::Object::New(env);
    beat.Set("time", beats[i].first);
    beat.Set("position", beats[i].second);
    array.Set(static_cast<uint32_t>(i), beat);
  }
  return array;
}

template <typename T>
void release(std::vector<T>& values) {
  // The temporary takes over the storage and frees it at the end of the statement; clear() would
  // keep the capacity.
  std::vector<T>().swap(values);
}

}  // namespace

// The samples are moved in because they may hold a Node-API reference, which must be created and
// released on the JavaScript thread.
ProcessWorker::ProcessWorker(Napi::Env env, HeldSamples samples, std::string modelPath, int32_t numFolds,
                             Napi::Promise::Deferred deferred)
    : SafeAsyncWorker(env),
      audioData(std::move(samples)),
      modelPath(std::move(modelPath)),
      numFolds(numFolds),
      deferred(deferred) {}

ProcessWorker::~ProcessWorker() = default;

void ProcessWorker::Execute() {
  // One analysis runs at a time in the process. The clock starts after the wait, so time spent
  // queueing here is not counted.
  std::lock_guard<std::mutex> lock(torchGlobalMutex);
  const auto start = std::chrono::steady_clock::now();
  try {
    Logger::info("Starting async processing with model:", modelPath);
    Logger::info("Number of folds:", numFolds);
    // The pipeline takes the copy over and lets it go once it is read.
    result = processAudio(audioData.take(), modelPath, numFolds);
    // Includes reading a long input out of the caller's array, since take() runs inside the timed
    // part.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Set after the assignment above, which replaces the whole result and would overwrite an
    // earlier value. Fractions of a millisecond are dropped.
    result.processTime =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    Logger::info("Async processing completed in", result.processTime, "ms");
    // Done while the lock is still held, so no other analysis is running when the cache goes, and
    // after the time was taken, so it is not counted.
    clearTorchCache(chooseDevice());
  } catch (const std::exception& error) {
    const std::string message = messageWithoutBacktrace(error);
    Logger::info("Error in async processing:", message);
    SetError(message);
  }
}

// Nobody is left to see the timings; the next analysis must not print them.
void ProcessWorker::settleSkipped() { HierarchicalTimer::getInstance().clear(); }

void ProcessWorker::OnOKSafe() {
  // A finished result is thrown away when the buffer was detached or replaced, because the samples
  // read may have been someone else's memory. Inputs copied at the call have no origin pointer and
  // pass at once. take() leaves that pointer set, so the check still works after the samples were
  // read.
  if (!audioData.intact()) {
    HierarchicalTimer::getInstance().clear();
    deferred.Reject(Napi::Error::New(Env(), texts::kSamplesGone).Value());
    return;
  }
  resolve();
}

void ProcessWorker::resolve() {
  Napi::Env env = Env();
  Napi::Object object = Napi::Object::New(env);
  Napi::Array beatTimes = Napi::Array::New(env, result.beatTimes.size());
  for (size_t i = 0; i < result.beatTimes.size(); ++i) beatTimes.Set(static_cast<uint32_t>(i), result.beatTimes[i]);
  object.Set("beatTimes", beatTimes);
  object.Set("beats", labelledBeats(env, result.beats));
  object.Set("beats_aligned", labelledBeats(env, result.beats_aligned));
  object.Set("stableBPM", result.stableBPM);
  object.Set("processTime", result.processTime);
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.printTimings();
  timer.clear();
  deferred.Resolve(object);
  // The JavaScript arrays hold their own values by now, so the native lists can go before the
  // worker itself does.
  release(result.beatTimes);
  release(result.beats);
  release(result.beats_aligned);
}

void ProcessWorker::OnErrorSafe(const Napi::Error& error) {
  HierarchicalTimer::getInstance().clear();
  deferred.Reject(error.Value());
}

Napi::Value ProcessAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Logger::info("ProcessAsync called");
  try {
    // The model path is checked before the audio, so a call with both wrong reports the path.
    if (info.Length() < 2 || !info[1].IsString()) {
      Napi::TypeError::New(env, texts::kExpectedModelPath).ThrowAsJavaScriptException();
      return env.Null();
    }
    if (info[0].IsString()) {
      Logger::info("Loading audio from file");
      throw Napi::Error::New(env, texts::kFileLoadingDisabled);
    }
    if (info[0].IsTypedArray() && info[0].As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
      Logger::info("Processing audio from Float32Array");
    } else {
      throw Napi::TypeError::New(env, texts::kExpectedAudio);
    }
    // Below 16 MiB the samples are copied here. That is 4,194,304 floats, about 95 seconds at 44.1
    // kHz; from there on the worker reads the caller's array, if the kernel allows it.
    HeldSamples samples(info[0].As<Napi::Float32Array>());
    Logger::info("Audio array processed:", samples.size(), "samples");
    std::string modelPath = info[1].As<Napi::String>().Utf8Value();
    // Stands when the third argument is left out. An explicit undefined counts as an argument and
    // is refused as not a number.
    int32_t numFolds = 1;
    if (info.Length() > 2) {
      if (!info[2].IsNumber()) {
        Napi::TypeError::New(env, texts::kExpectedFolds).ThrowAsJavaScriptException();
        return env.Null();
      }
      // At least one fold, and never a count cut to 32 bits or NaN read as
      // 0, which would run no model and resolve an empty result.
      const double folds = info[2].As<Napi::Number>().DoubleValue();
      const mixloom::WholeNumberRule rule{"number of folds", 1, std::numeric_limits<int32_t>::max()};
      const auto whole = mixloom::wholeNumberWithin(folds, rule.minimum, rule.maximum);
      if (!whole) {
        Napi::RangeError::New(env, mixloom::outOfRangeText(rule, folds)).ThrowAsJavaScriptException();
        return env.Null();
      }
      // The rule's maximum is the largest int32_t, so the narrowing loses nothing.
      numFolds = static_cast<int32_t>(*whole);
    }
    // Created only once every argument has passed, so a refused call leaves no promise that never
    // settles.
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto* worker =
        new ProcessWorker(env, std::move(samples), std::move(modelPath), numFolds, deferred);
    worker->Queue();
    return deferred.Promise();
  } catch (const std::exception& error) {
    Logger::info("Error in ProcessAsync:", error.what());
    // Passed on after logging so that the caller sees it as a JavaScript exception from the call,
    // not as a rejected promise.
    throw;
  }
}

}  // namespace pulsewright
