/*
 * Carries a file path or an ArrayBuffer from a JavaScript call to an engine built on a pool
 * thread, and holds rate, pts and path checks for the entry functions. attachBuffer notes on the
 * JavaScript thread where the bytes lie; Execute then turns away special files, copies the bytes,
 * calls the subclass's run and drops the input if the subclass allows it. The rate helpers return
 * a refusal as data, so callers must look at it before they use hz.
 */
#include "AudioInputWorker.h"

#include "ArgumentGuards.h"
#include "BindingTexts.h"
#include "FrameResampling.h"
#include "Messages.h"

#include <sys/stat.h>

#include <limits>
#include <stdexcept>

namespace amberlode {

AudioInputWorker::AudioInputWorker(Napi::Env env, AudioInput input, Napi::Promise::Deferred deferred,
                                   const char* unknownErrorMessage)
    : SafeAsyncWorker(env),
      deferred(std::move(deferred)),
      input(std::move(input)),
      unknownErrorMessage(unknownErrorMessage) {}

void AudioInputWorker::attachBuffer(Napi::ArrayBuffer buffer) {
  bufferReference = Napi::Persistent(buffer);
  // Pointer and length are read now because Execute runs off the JavaScript thread, where Node-API
  // calls are not allowed.
  bufferData = static_cast<const uint8_t*>(buffer.Data());
  bufferLength = buffer.ByteLength();
}

void AudioInputWorker::Execute() {
  runGuarded(
      [this] {
        if (const auto* path = std::get_if<std::string>(&input);
            path != nullptr && inputFileState(*path) == InputFileState::NotRegular) {
          throw std::runtime_error(couldNotOpen(*path));
        }
        if (bufferData != nullptr && bufferLength > 0) {
          // A buffer request starts out with an empty vector as its input, so this copy must come
          // before run. An ArrayBuffer of 0 bytes skips it, and run gets the empty vector.
          input = std::vector<uint8_t>(bufferData, bufferData + bufferLength);
        }
        try {
          run(input);
        } catch (...) {
          releaseInputUnlessNeeded();
          throw;
        }
        releaseInputUnlessNeeded();
      },
      unknownErrorMessage);
}

void AudioInputWorker::releaseInputUnlessNeeded() {
  // The temporary takes over the old bytes and frees them at the end of this statement, still on
  // the pool thread.
  if (!inputNeededAfterRun()) AudioInput().swap(input);
}

void AudioInputWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

std::optional<std::string> sampleRateRefusal(double rate) {
  if (mixloom::wholeNumberWithin(rate, kMinimumOutputRate, kMaximumOutputRate)) return std::nullopt;
  // The decoders' own text, with the rate as the caller wrote it.
  return "Sample rate out of range: must be " + std::to_string(kMinimumOutputRate) + " to " +
         std::to_string(kMaximumOutputRate) + " Hz (got " + mixloom::numberText(rate) + ")";
}

namespace {

RequestedRate rateFromNumber(const Napi::Value& value) {
  const double rate = value.As<Napi::Number>().DoubleValue();
  RequestedRate requested;
  requested.refusal = sampleRateRefusal(rate);
  if (!requested.refusal) requested.hz = static_cast<int32_t>(rate);
  return requested;
}

}  // namespace

RequestedRate sampleRateArgument(const Napi::CallbackInfo& info, size_t index) {
  // The string "48000" is no number, so it gives 44100 without a refusal.
  if (info.Length() > index && info[index].IsNumber()) return rateFromNumber(info[index]);
  return RequestedRate{};
}

RequestedRate requiredSampleRateArgument(const Napi::CallbackInfo& info, size_t index) {
  if (!info[index].IsNumber()) throw Napi::TypeError::New(info.Env(), texts::kNumberExpected);
  return rateFromNumber(info[index]);
}

InputFileState inputFileState(const std::string& path) {
  struct stat status {};
  // stat follows links, so a link to a FIFO ends up as NotRegular. A failure for another reason,
  // such as a folder that may not be searched, also reads as Missing.
  if (::stat(path.c_str(), &status) != 0) return InputFileState::Missing;
  if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) {
    // A folder fails the readers' own opening, with their text.
    return S_ISREG(status.st_mode) && status.st_size == 0 ? InputFileState::Empty : InputFileState::LeftToReaders;
  }
  return InputFileState::NotRegular;
}

std::string couldNotOpen(const std::string& path) { return "Could not open input file: " + path; }

mixloom::WholeNumberRule ptsRule(const char* name) {
  return {name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
          texts::kExpectedPtsNumbers};
}

Napi::Value rejectedPromise(Napi::Env env, const std::string& text) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::Error::New(env, text).Value());
  return deferred.Promise();
}

}  // namespace amberlode
