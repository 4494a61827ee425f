#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "ArgumentGuards.h"
#include "AudioInput.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// Base of the workers whose request reads an AudioInput. An ArrayBuffer is
// not copied on the JavaScript thread: the worker keeps it alive through a
// reference and copies its bytes at the start of Execute, so a large buffer
// never blocks the event loop. The caller must leave the buffer untouched
// until the promise settles.
class AudioInputWorker : public mixloom::SafeAsyncWorker {
 public:
  AudioInputWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                   const char* unknownErrorMessage);

  // JavaScript thread, before Queue().
  void attachBuffer(Napi::ArrayBuffer buffer);

 protected:
  // Worker-pool thread: builds the engine object from the input. Throwing is
  // the way to fail; the text of a std::exception becomes the rejection.
  virtual void run(const AudioInput& input) = 0;
  // Whether the engine built by run may still read the input's bytes. When
  // not, the worker's copy of an ArrayBuffer is freed on the pool thread as
  // soon as run ends: freed with the worker, an hour of audio's file image
  // held the JavaScript thread as the promise settled.
  virtual bool inputNeededAfterRun() const { return true; }

  void Execute() final;
  void OnErrorSafe(const Napi::Error& error) override;

  Napi::Promise::Deferred deferred;

 private:
  void releaseInputUnlessNeeded();

  Napi::Reference<Napi::ArrayBuffer> bufferReference;
  const uint8_t* bufferData = nullptr;
  uint64_t bufferLength = 0;
  AudioInput input;
  const char* unknownErrorMessage;
};

// Engines that close their input before their constructor returns say so
// with a static constexpr bool kClosesInputWhenBuilt = true.
template <class Engine, class = void>
struct ClosesInputWhenBuilt : std::false_type {};
template <class Engine>
struct ClosesInputWhenBuilt<Engine, std::void_t<decltype(Engine::kClosesInputWhenBuilt)>>
    : std::bool_constant<Engine::kClosesInputWhenBuilt> {};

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
  bool inputNeededAfterRun() const override { return !ClosesInputWhenBuilt<Engine>::value; }

  std::tuple<Params...> params;
  std::unique_ptr<Engine> result;
};

// The rate argument of the decoding functions. Anything but a number, or
// nothing, is 44100. A number that is not a whole rate the decoders accept
// (NaN, a fraction, 0, -1, 2^31 or 1e12 alike) is refused with the clear
// "Sample rate out of range: ..." text, as a rejection of the call's promise.
struct RequestedRate {
  int32_t hz = 44100;
  std::optional<std::string> refusal;
};
RequestedRate sampleRateArgument(const Napi::CallbackInfo& info, size_t index);
// The same for a rate that must be given (a number of any value).
RequestedRate requiredSampleRateArgument(const Napi::CallbackInfo& info, size_t index);
// The refusal of a rate read from a number.
std::optional<std::string> sampleRateRefusal(double rate);
// What a path names, looked at before any reader opens it: a FIFO, a
// device or a socket would hold a reader (and a pool thread) for as long as
// nobody writes to it, so the calls refuse what is not a regular file.
// LeftToReaders: a regular file, or a folder, which the readers refuse with
// their own texts.
enum class InputFileState { LeftToReaders, Missing, Empty, NotRegular };
InputFileState inputFileState(const std::string& path);
// The decoders' opening text for a path that names no regular file.
std::string couldNotOpen(const std::string& path);

// A pts argument: any whole number an int64 holds, else a RangeError naming
// it (a value that is no number: the pts text).
mixloom::WholeNumberRule ptsRule(const char* name);
// A promise already rejected with `text`.
Napi::Value rejectedPromise(Napi::Env env, const std::string& text);

template <class Worker, class... Extra>
Napi::Value queueRefusableAudioInputRequest(const Napi::CallbackInfo& info, const char* inputMessage,
                                            const std::optional<std::string>& refusal, Extra&&... extra) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || (!info[0].IsArrayBuffer() && !info[0].IsString())) {
    throw Napi::TypeError::New(env, inputMessage);
  }
  if (refusal) return rejectedPromise(env, *refusal);
  auto deferred = Napi::Promise::Deferred::New(env);
  std::unique_ptr<Worker> worker;
  if (info[0].IsArrayBuffer()) {
    worker = std::make_unique<Worker>(env, AudioInput{std::vector<uint8_t>{}}, deferred,
                                      std::forward<Extra>(extra)...);
    worker->attachBuffer(info[0].As<Napi::ArrayBuffer>());
  } else {
    worker = std::make_unique<Worker>(env, AudioInput{info[0].As<Napi::String>().Utf8Value()},
                                      deferred, std::forward<Extra>(extra)...);
  }
  worker->Queue();
  worker.release();  // the worker pool deletes it after completion
  return deferred.Promise();
}

// Entry-function body shared by the functions that take an AudioInput as
// their first argument: checks it, creates the promise, queues Worker
// (constructed from env, input, deferred, then extra) and returns the
// promise. Argument errors throw a TypeError with inputMessage.
template <class Worker, class... Extra>
Napi::Value queueAudioInputRequest(const Napi::CallbackInfo& info, const char* inputMessage,
                                   Extra&&... extra) {
  return queueRefusableAudioInputRequest<Worker>(info, inputMessage, std::nullopt, std::forward<Extra>(extra)...);
}

// The same, where a request parameter was refused: once the input has
// passed its check, the promise is returned rejected with `refusal`.
template <class Worker, class... Extra>
Napi::Value queueRatedAudioInputRequest(const Napi::CallbackInfo& info, const char* inputMessage,
                                        const RequestedRate& rate, Extra&&... extra) {
  return queueRefusableAudioInputRequest<Worker>(info, inputMessage, rate.refusal, rate.hz,
                                                 std::forward<Extra>(extra)...);
}
}  // namespace amberlode
