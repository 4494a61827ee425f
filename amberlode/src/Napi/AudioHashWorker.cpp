/*
 * Computes the hash of a file's decoded audio on the worker pool and resolves with it.
 * GetAudioHashAsync checks the arguments and queues the worker, Execute checks the file and builds
 * the AudioHash, and OnOKSafe reads the hash from it. Unlike the decoding calls it takes only a
 * path, not bytes in memory.
 */
#include "AudioHashWorker.h"

#include <stdexcept>

#include "ArgumentGuards.h"
#include "AudioInputWorker.h"
#include "Messages.h"

namespace amberlode {

AudioHashWorker::AudioHashWorker(Napi::Env env, std::string path, int sampleRate, Napi::Promise::Deferred deferred)
    : SafeAsyncWorker(env), path(std::move(path)), sampleRate(sampleRate), deferred(std::move(deferred)) {}

void AudioHashWorker::Execute() {
  runGuarded(
      [this] {
        // A path that names no file with audio in it is refused as the
        // decoders refuse it, never answered with the digest of nothing.
        if (inputFileState(path) != InputFileState::LeftToReaders) throw std::runtime_error(couldNotOpen(path));
        // Left empty if the constructor throws, which is why OnOKSafe tests it before reading the
        // hash.
        result = std::make_unique<AudioHash>(path, sampleRate);
      },
      texts::kUnknownHash);
}

void AudioHashWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!result) {
    deferred.Reject(Napi::Error::New(env, texts::kFailedToHash).Value());
    return;
  }
  Napi::Object object = Napi::Object::New(env);
  object.Set("hash", Napi::String::New(env, result->getHash()));
  deferred.Resolve(object);
}

void AudioHashWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

Napi::Value GetAudioHashAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) throw Napi::TypeError::New(env, texts::kExpectedFilePath);
  std::string path = mixloom::stringArgument(env, info[0], texts::kExpectedStringFilePath);
  const RequestedRate rate = sampleRateArgument(info, 1);
  // A refused rate rejects the promise, while a missing path is thrown at the caller directly;
  // both happen before a worker exists.
  if (rate.refusal) return rejectedPromise(env, *rate.refusal);
  auto deferred = Napi::Promise::Deferred::New(env);
  // The worker deletes itself after completion, so it is not touched once queued. The promise
  // comes from the local deferred, of which the worker holds its own copy.
  auto* worker = new AudioHashWorker(env, std::move(path), rate.hz, deferred);
  worker->Queue();
  return deferred.Promise();
}

}  // namespace amberlode
