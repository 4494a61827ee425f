/*
 * Runs the four encoder calls as promises, each as one worker that carries its arguments to the
 * pool and its outcome back. The static entry points check arguments on the JavaScript thread, run
 * does the work on a pool thread, and OnOKSafe settles the promise. The calls meet only in the
 * environment's registry: Start takes an id and adds the running encoder under it, Process and
 * Flush look it up, and Close removes it. An id is therefore usable only after the promise from
 * Start has resolved and until Close runs.
 */
#include "AudioEncoderWorker.h"

#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ArgumentGuards.h"
#include "AudioInputWorker.h"
#include "BindingTexts.h"
#include "Messages.h"

namespace amberlode {

namespace {

// Names match exactly and in lower case; any other text, such as "MP3" or "m4a", selects WAV
// instead of failing.
AudioEncoderWorker::Format formatFromName(const std::string& name) {
  using Format = AudioEncoderWorker::Format;
  if (name == "mp3") return Format::MP3;
  if (name == "aac") return Format::AAC;
  if (name == "flac") return Format::FLAC;
  if (name == "ogg") return Format::OGG;
  return Format::WAV;
}

// An option given as a number is a whole number an int32 holds, never cut to
// 32 bits; an option of another kind is left at its default.
void readInt(const Napi::Object& object, const char* key, int32_t& target) {
  if (!object.Has(key) || !object.Get(key).IsNumber()) return;
  target = static_cast<int32_t>(mixloom::wholeNumberArgument(
      object.Env(), object.Get(key),
      {key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}));
}

// The output rate, as the decoders take it.
void readRate(const Napi::Value& value, int32_t& target, std::optional<std::string>& refusal) {
  if (!value.IsNumber()) return;
  const double rate = value.As<Napi::Number>().DoubleValue();
  // The refusal is handed back instead of thrown so that Start can reject its promise with it;
  // target then keeps its earlier value.
  refusal = sampleRateRefusal(rate);
  if (!refusal) target = static_cast<int32_t>(rate);
}

void readBool(const Napi::Object& object, const char* key, bool& target) {
  if (object.Has(key) && object.Get(key).IsBoolean()) target = object.Get(key).As<Napi::Boolean>().Value();
}

// IsTypedArray comes first because the cast to TypedArray is valid only for a typed array.
bool isFloat32Array(const Napi::Value& value) {
  return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array;
}

// The range is that of uint32_t, 0 to 4294967295, so the cast cannot change an id that passed the
// check.
uint32_t encoderIdArgument(const Napi::CallbackInfo& info) {
  return static_cast<uint32_t>(mixloom::wholeNumberArgument(
      info.Env(), info[0],
      {"encoderId", 0, std::numeric_limits<uint32_t>::max(), texts::kExpectedEncoderId}));
}

}  // namespace

AudioEncoderWorker::AudioEncoderWorker(Napi::Env env, Operation operation, std::shared_ptr<EncoderRegistry> registry,
                                       uint32_t encoderId, Napi::Promise::Deferred deferred)
    : SafeAsyncWorker(env),
      operation(operation),
      registry(std::move(registry)),
      encoderId(encoderId),
      deferred(std::move(deferred)) {}

// Takes over the worker and returns its promise. The promise is read first because the pointer is
// empty after release. Release follows Queue so that the worker is still freed if queueing throws.
Napi::Value AudioEncoderWorker::queue(std::unique_ptr<AudioEncoderWorker> worker) {
  Napi::Promise promise = worker->deferred.Promise();
  worker->Queue();
  worker.release();  // the worker pool deletes it after completion
  return promise;
}

Napi::Value AudioEncoderWorker::Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path = mixloom::stringArgument(env, info[0], texts::kExpectedOutputPath);

  EncoderOptions options;
  Format format = Format::WAV;
  std::optional<std::string> rateRefusal;
  // The second argument is either a bare sample rate or an options object. With a number such as
  // 48000 only the rate is read, and the format stays WAV with the other options at their
  // defaults. With an object, each key that is absent also keeps its default.
  if (info.Length() > 1 && info[1].IsNumber()) {
    readRate(info[1], options.sampleRate, rateRefusal);
  } else if (info.Length() > 1 && info[1].IsObject()) {
    const Napi::Object object = info[1].As<Napi::Object>();
    if (object.Has("format") && object.Get("format").IsString()) {
      format = formatFromName(object.Get("format").As<Napi::String>().Utf8Value());
    }
    if (object.Has("sampleRate")) readRate(object.Get("sampleRate"), options.sampleRate, rateRefusal);
    readInt(object, "channels", options.channels);
    readInt(object, "bitrate", options.bitrate);
    readInt(object, "quality", options.quality);
    readBool(object, "vbr", options.vbr);
    readInt(object, "bitDepth", options.bitDepth);
    readBool(object, "extractAndDelete", options.extractAndDelete);
  }

  // Both refusals come before takeId, so a call refused here uses up no id and never reaches the
  // worker pool.
  if (rateRefusal) return rejectedPromise(env, *rateRefusal);
  if (inputFileState(path) == InputFileState::NotRegular) return rejectedPromise(env, texts::outputNotRegular(path));

  // The id is used up here, even if the encoder then fails to start.
  std::shared_ptr<EncoderRegistry> registry = EncoderRegistry::of(env);
  // The id has to be taken before the next statement moves the registry pointer into the worker.
  const uint32_t id = registry->takeId();
  auto worker = std::make_unique<AudioEncoderWorker>(env, Operation::Start, std::move(registry), id,
                                                     Napi::Promise::Deferred::New(env));
  worker->outputPath = std::move(path);
  worker->options = options;
  worker->format = format;
  return queue(std::move(worker));
}

Napi::Value AudioEncoderWorker::Process(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3) throw Napi::TypeError::New(env, texts::kExpectedEncoderArguments);
  const uint32_t id = encoderIdArgument(info);
  // Other typed arrays are refused, since the samples are later read through float pointers.
  if (!isFloat32Array(info[1]) || !isFloat32Array(info[2])) {
    throw Napi::TypeError::New(env, texts::kExpectedFloat32Channels);
  }
  const Napi::Float32Array left = info[1].As<Napi::Float32Array>();
  const Napi::Float32Array right = info[2].As<Napi::Float32Array>();
  // One sampleCount serves both channels, so a shorter right array would be read past its end.
  if (left.ElementLength() != right.ElementLength()) throw Napi::TypeError::New(env, texts::kChannelLengthsDiffer);
  if (left.ElementLength() == 0) throw Napi::TypeError::New(env, texts::kChannelsEmpty);

  auto worker = std::make_unique<AudioEncoderWorker>(env, Operation::Process, EncoderRegistry::of(env), id,
                                                     Napi::Promise::Deferred::New(env));
  // The samples are read when the work runs; the references keep the
  // caller's memory alive until then.
  worker->leftReference = Napi::Persistent(left.ArrayBuffer());
  worker->rightReference = Napi::Persistent(right.ArrayBuffer());
  // Data points at the first element of the view, so a view that starts partway into its
  // ArrayBuffer is read from the right place.
  worker->leftSamples = left.Data();
  worker->rightSamples = right.Data();
  worker->sampleCount = left.ElementLength();
  return queue(std::move(worker));
}

Napi::Value AudioEncoderWorker::queueCall(const Napi::CallbackInfo& info, Operation operation) {
  Napi::Env env = info.Env();
  const uint32_t id = encoderIdArgument(info);
  return queue(std::make_unique<AudioEncoderWorker>(env, operation, EncoderRegistry::of(env), id,
                                                    Napi::Promise::Deferred::New(env)));
}

Napi::Value AudioEncoderWorker::Flush(const Napi::CallbackInfo& info) { return queueCall(info, Operation::Flush); }

Napi::Value AudioEncoderWorker::Close(const Napi::CallbackInfo& info) { return queueCall(info, Operation::Close); }

// Looks up the encoder for a pool-thread call, or throws the message for that call. The shared
// pointer returned keeps the encoder alive for the caller even if a Close removes its registry
// entry meanwhile.
std::shared_ptr<AudioEncoder> AudioEncoderWorker::find(const char* missingMessage) {
  std::shared_ptr<AudioEncoder> encoder = registry->find(encoderId);
  if (!encoder) throw std::runtime_error(missingMessage);
  return encoder;
}

void AudioEncoderWorker::runStart() {
  // Numbers follow the Format enum, so MP3 gives 1 and OGG gives 4; 5 or more would fall back to
  // 3, WAV. The cast below relies on AudioFormat using the same numbering.
  const int32_t formatNumber = static_cast<int32_t>(format) >= 5 ? 3 : static_cast<int32_t>(format);
  auto encoder = std::make_shared<AudioEncoder>(outputPath, static_cast<AudioFormat>(formatNumber), options);
  if (!encoder->start()) {
    throw std::runtime_error(std::string(texts::kEncoderStartFailed) + std::to_string(formatNumber) +
                             ", Path: " + outputPath + ", SampleRate: " + std::to_string(options.sampleRate) +
                             ", Channels: " + std::to_string(options.channels) +
                             ", BitDepth: " + std::to_string(options.bitDepth) +
                             ", Bitrate: " + std::to_string(options.bitrate) +
                             ". Last error: " + encoder->getLastError());
  }
  // Only a started encoder is registered. After a failed start the id finds nothing, and the local
  // encoder has already been destroyed by the throw.
  registry->add(encoderId, std::move(encoder));
}

void AudioEncoderWorker::run() {
  switch (operation) {
    case Operation::Start:
      runStart();
      break;
    case Operation::Process: {
      const std::shared_ptr<AudioEncoder> encoder = find(texts::kEncoderNotFoundEncode);
      // Copies the caller's samples into one vector per channel: two arrays of 1024 samples become
      // two vectors of 1024 floats.
      block = {std::vector<float>(leftSamples, leftSamples + sampleCount),
               std::vector<float>(rightSamples, rightSamples + sampleCount)};
      if (!encoder->process(block)) throw std::runtime_error(texts::kEncodeFailed);
      break;
    }
    case Operation::Flush:
      if (!find(texts::kEncoderNotFoundFlush)->flush()) throw std::runtime_error(texts::kFlushFailed);
      break;
    case Operation::Close: {
      // The entry goes whatever close reports; a failed close keeps the file.
      const std::shared_ptr<AudioEncoder> encoder = registry->remove(encoderId);
      // A second Close on the same id ends here, because the first one already took the entry out.
      if (!encoder) throw std::runtime_error(texts::kEncoderNotFoundClose);
      resultPath = encoder->getOutputPath();
      resultBytes = encoder->close();
      break;
    }
  }
}

// Every exception is stored as text instead of leaving this method, so failed work also arrives in
// OnOKSafe, which rejects when errorMessage is set.
void AudioEncoderWorker::Execute() {
  try {
    run();
  } catch (const std::exception& e) {
    errorMessage = e.what();
  } catch (...) {
    errorMessage = texts::kUnknownEncoding;
  }
}

void AudioEncoderWorker::OnOKSafe() {
  Napi::Env env = Env();
  if (!errorMessage.empty()) {
    deferred.Reject(Napi::Error::New(env, errorMessage).Value());
    return;
  }
  try {
    Napi::Object result = Napi::Object::New(env);
    switch (operation) {
      case Operation::Start: result.Set("message", texts::kEncoderStarted); break;
      case Operation::Process: result.Set("message", texts::kEncoderProcessed); break;
      case Operation::Flush: result.Set("message", texts::kEncoderFlushed); break;
      case Operation::Close: result.Set("message", texts::kEncoderClosed); break;
    }
    if (operation == Operation::Close) {
      result.Set("path", resultPath);
      // data is null when close returned no bytes. Otherwise the bytes are copied into memory
      // JavaScript owns, since resultBytes goes away with the worker.
      result.Set("data", resultBytes.empty()
                             ? env.Null()
                             : Napi::Buffer<uint8_t>::Copy(env, resultBytes.data(), resultBytes.size()).As<Napi::Value>());
    } else {
      // For Start this is how the caller learns the id that the later calls need.
      result.Set("encoderId", Napi::Number::New(env, encoderId));
    }
    deferred.Resolve(result);
  } catch (const Napi::Error& e) {
    // Failures while building the result reject with a plain string, unlike failed encoder work,
    // which rejects with an Error object.
    deferred.Reject(Napi::String::New(env, texts::kNapiErrorPrefix + e.Message()));
  } catch (const std::exception& e) {
    deferred.Reject(Napi::String::New(env, std::string(texts::kNativeErrorPrefix) + e.what()));
  } catch (...) {
    deferred.Reject(Napi::String::New(env, texts::kUnknownInOnOK));
  }
}

void AudioEncoderWorker::OnErrorSafe(const Napi::Error& error) { deferred.Reject(error.Value()); }

}  // namespace amberlode
