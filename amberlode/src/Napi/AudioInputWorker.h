#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

#include "AudioInput.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// Base of the workers whose request reads an AudioInput. An ArrayBuffer is
// not copied on the JavaScript thread: the worker keeps it alive through a
// reference and copies its bytes at the start of Execute, so a large buffer
// never blocks the event loop. The caller must leave the buffer untouched
// until the promise settles.
class AudioInputWorker : public SafeAsyncWorker {
 public:
  AudioInputWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                   const char* unknownErrorMessage);

  // JavaScript thread, before Queue().
  void attachBuffer(Napi::ArrayBuffer buffer);

 protected:
  // Worker-pool thread: builds the engine object from the input. Throwing is
  // the way to fail; the text of a std::exception becomes the rejection.
  virtual void run(const AudioInput& input) = 0;

  void Execute() final;
  void OnErrorSafe(const Napi::Error& error) override;

  Napi::Promise::Deferred deferred;

 private:
  Napi::Reference<Napi::ArrayBuffer> bufferReference;
  const uint8_t* bufferData = nullptr;
  uint64_t bufferLength = 0;
  AudioInput input;
  const char* unknownErrorMessage;
};

// The workers whose whole request is one engine object built from the input
// and the request parameters (Engine(source, params...)): decoding, the full
// preview, WAV conversion and durations. Each adds only its result object.
template <class Engine, class... Params>
class EngineWorker : public AudioInputWorker {
 public:
  EngineWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred, const char* unknownErrorMessage,
               Params... params)
      : AudioInputWorker(env, std::move(input), std::move(deferred), unknownErrorMessage),
        params(std::move(params)...) {}

 protected:
  void run(const AudioInput& input) override {
    result = std::visit(
        [this](const auto& source) {
          return std::apply([&source](const auto&... p) { return std::make_unique<Engine>(source, p...); }, params);
        },
        input);
  }

  std::tuple<Params...> params;
  std::unique_ptr<Engine> result;
};

// The rate argument of the decoding functions: a number is taken as a signed
// 32-bit integer (fractions truncated); anything else, or nothing, is 44100.
int32_t sampleRateArgument(const Napi::CallbackInfo& info, size_t index);

// Entry-function body shared by the functions that take an AudioInput as
// their first argument: checks it, creates the promise, queues Worker
// (constructed from env, input, deferred, then extra) and returns the
// promise. Argument errors throw a TypeError with inputMessage.
template <class Worker, class... Extra>
Napi::Value queueAudioInputRequest(const Napi::CallbackInfo& info, const char* inputMessage,
                                   Extra&&... extra) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) throw Napi::TypeError::New(env, inputMessage);
  auto deferred = Napi::Promise::Deferred::New(env);
  std::unique_ptr<Worker> worker;
  if (info[0].IsArrayBuffer()) {
    worker = std::make_unique<Worker>(env, AudioInput{std::vector<uint8_t>{}}, deferred,
                                      std::forward<Extra>(extra)...);
    worker->attachBuffer(info[0].As<Napi::ArrayBuffer>());
  } else if (info[0].IsString()) {
    worker = std::make_unique<Worker>(env, AudioInput{info[0].As<Napi::String>().Utf8Value()},
                                      deferred, std::forward<Extra>(extra)...);
  } else {
    throw Napi::TypeError::New(env, inputMessage);
  }
  worker->Queue();
  worker.release();  // the worker pool deletes it after completion
  return deferred.Promise();
}

}  // namespace amberlode
