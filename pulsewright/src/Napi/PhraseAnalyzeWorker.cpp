/*
 * Runs a phrase analysis off the JavaScript thread and hands its segments and labels back through
 * a promise. ProcessPhraseAsync checks and copies the arguments, then queues a worker; Execute
 * computes under torchGlobalMutex and touches only native data; resolve or OnErrorSafe then
 * settles the promise. Bad arguments throw at the call itself, while failures during the analysis
 * reject the promise. The timer is one shared instance, so every way a request can end clears it.
 */
#include "PhraseAnalyzeWorker.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "Environment.h"
#include "HierarchicalTimer.h"
#include "Logger.h"
#include "Messages.h"
#include "SampleCopy.h"
#include "PhraseAnalysis.h"
#include "TorchRuntime.h"

namespace pulsewright {

namespace {

bool isFloat32Array(const Napi::Value& value) {
  // The type test comes first because the cast to TypedArray only holds for a typed array.
  return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array;
}

}  // namespace

PhraseAnalyzeWorker::PhraseAnalyzeWorker(std::vector<float> audioData, std::vector<float> beatTimes,
                                         std::string modelPath, std::string apiUrl,
                                         Napi::Promise::Deferred deferred)
    : SafeAsyncWorker(deferred.Env()),
      audioData(std::move(audioData)),
      beatTimes(std::move(beatTimes)),
      modelPath(std::move(modelPath)),
      apiUrl(std::move(apiUrl)),
      deferred(deferred) {}

PhraseAnalyzeWorker::~PhraseAnalyzeWorker() = default;

void PhraseAnalyzeWorker::Execute() {
  // Taken before the clock starts, so processTime leaves out the wait behind another analysis.
  std::lock_guard<std::mutex> lock(torchGlobalMutex);
  const auto start = std::chrono::steady_clock::now();
  try {
    PhraseReply reply = analyzePhrases(audioData, beatTimes, modelPath, apiUrl);
    segments = std::move(reply.segments);
    labels = std::move(reply.labels);
    // Swapping with an empty vector gives the memory back now; clear() would keep the capacity
    // until the worker is destroyed.
    std::vector<float>().swap(audioData);
    std::vector<float>().swap(beatTimes);
    // The cast drops the fraction: a run of 1234.9 ms reports 1234.
    processTime = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  } catch (const std::exception& error) {
    // JavaScript values may not be created on this thread, so only the text is kept; it reaches
    // OnErrorSafe as an Error on the JavaScript thread.
    SetError(messageWithoutBacktrace(error));
  }
}

// Nobody is left to see the timings; the next analysis must not print them.
void PhraseAnalyzeWorker::settleSkipped() { HierarchicalTimer::getInstance().clear(); }

void PhraseAnalyzeWorker::OnOKSafe() { resolve(); }

void PhraseAnalyzeWorker::resolve() {
  Napi::Env env = Env();
  Napi::Object object = Napi::Object::New(env);
  Napi::Array segmentArray = Napi::Array::New(env, segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    segmentArray.Set(static_cast<uint32_t>(i), static_cast<double>(segments[i]));
  }
  object.Set("segments", segmentArray);
  Napi::Array labelArray = Napi::Array::New(env, labels.size());
  for (size_t i = 0; i < labels.size(); ++i) labelArray.Set(static_cast<uint32_t>(i), labels[i]);
  object.Set("labels", labelArray);
  object.Set("processTime", processTime);
  HierarchicalTimer& timer = HierarchicalTimer::getInstance();
  timer.printTimings();
  timer.clear();
  deferred.Resolve(object);
}

void PhraseAnalyzeWorker::OnErrorSafe(const Napi::Error& error) {
  // Cleared without printing, so the partial timings of a failed run do not mix with those of the
  // next.
  HierarchicalTimer::getInstance().clear();
  deferred.Reject(error.Value());
}

Napi::Value ProcessPhraseAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Logger::info("ProcessPhraseAsync called");
  try {
    if (info.Length() < 3) {
      // Leaves the exception pending and returns, so the caller gets a synchronous throw and no
      // promise.
      Napi::TypeError::New(env, texts::kAtLeastThreeArguments).ThrowAsJavaScriptException();
      return env.Null();
    }
    if (!isFloat32Array(info[0])) throw Napi::TypeError::New(env, texts::kExpectedFloat32Audio);
    Logger::info("Processing audio from Float32Array");
    // The worker gets its own copy, so the caller may change or drop the array as soon as the call
    // returns.
    std::vector<float> audio = copySamples(info[0].As<Napi::Float32Array>());
    Logger::info("Audio array processed:", audio.size(), "samples");
    // A string is singled out before the general type check only to give it a different message.
    if (info[1].IsString()) {
      Napi::TypeError::New(env, texts::kExpectedPhraseArguments).ThrowAsJavaScriptException();
      return env.Null();
    }
    if (!isFloat32Array(info[1])) throw Napi::TypeError::New(env, texts::kExpectedBeatTimes);
    Logger::info("Processing beat times from Float32Array");
    std::vector<float> beatTimes = copySamples(info[1].As<Napi::Float32Array>());
    Logger::info("Beat times processed:", beatTimes.size(), "beats");
    // A call with exactly three arguments passes the first length check and is refused here, after
    // both arrays were copied.
    if (info.Length() < 4 || !info[2].IsString() || !info[3].IsString()) {
      Napi::TypeError::New(env, texts::kExpectedPhraseArguments).ThrowAsJavaScriptException();
      return env.Null();
    }
    std::string modelPath = info[2].As<Napi::String>().Utf8Value();
    std::string apiUrl = info[3].As<Napi::String>().Utf8Value();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto* worker = new PhraseAnalyzeWorker(std::move(audio), std::move(beatTimes), std::move(modelPath),
                                           std::move(apiUrl), deferred);
    worker->Queue();
    // The local deferred names the same promise as the worker's copy, so the worker is not touched
    // again once it is queued.
    return deferred.Promise();
  } catch (const std::exception& error) {
    Logger::info("Error in ProcessPhraseAsync:", error.what());
    // Rethrown so that the Node-API wrapper turns it into a JavaScript exception. Refusals that
    // return null above never reach this handler and are not logged by it.
    throw;
  }
}

}  // namespace pulsewright
