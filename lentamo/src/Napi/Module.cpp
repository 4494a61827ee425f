// Registration of lentamo.node: requests are copied out of JavaScript and
// queued to their instance's worker at once; results come back later through
// the one callback handed to the first initialize.
#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Logger.h"
#include "NapiExports.h"
#include "StretchRecords.h"
#include "StretchWorkerPool.h"

namespace {

std::atomic<bool> g_isShuttingDown{false};

std::unique_ptr<StretchWorkerPool>& getStretchWorkerPool() {
  static std::unique_ptr<StretchWorkerPool> pool;
  return pool;
}
Napi::ThreadSafeFunction& getCallback() {
  static Napi::ThreadSafeFunction callback;
  return callback;
}
std::atomic<bool>& getCallbackInitialized() {
  static std::atomic<bool> initialized{false};
  return initialized;
}
std::mutex& getDisposeMutex() {
  static std::mutex mutex;
  return mutex;
}
bool& getIsDisposing() {
  static bool disposing = false;
  return disposing;
}
int32_t& getTerminationSleepMs() {
  static int32_t ms = 250;
  return ms;
}
int32_t& getCallbackReleaseSleepMs() {
  static int32_t ms = 500;
  return ms;
}

const char* kShuttingDown = "System is shutting down, no new tasks accepted.";

void requireCount(const Napi::CallbackInfo& info, size_t count) {
  if (info.Length() != count) {
    throw Napi::TypeError::New(info.Env(), "Wrong number of arguments, expected " + std::to_string(count));
  }
}

int32_t toInt32(Napi::Env env, Napi::Value value) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, "A number was expected");
  return value.As<Napi::Number>().Int32Value();
}
double toDouble(Napi::Env env, Napi::Value value) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, "A number was expected");
  return value.As<Napi::Number>().DoubleValue();
}
uint32_t toUint32(Napi::Env env, Napi::Value value) {
  if (!value.IsNumber()) throw Napi::TypeError::New(env, "A number was expected");
  return value.As<Napi::Number>().Uint32Value();
}
bool toBool(Napi::Env env, Napi::Value value) {
  if (!value.IsBoolean()) throw Napi::TypeError::New(env, "A boolean was expected");
  return value.As<Napi::Boolean>().Value();
}
std::string toString(Napi::Env env, Napi::Value value) {
  if (!value.IsString()) throw Napi::TypeError::New(env, "A string was expected");
  return value.As<Napi::String>().Utf8Value();
}
Napi::Object toObject(Napi::Env env, Napi::Value value) {
  if (!value.IsObject()) throw Napi::TypeError::New(env, "An object was expected");
  return value.As<Napi::Object>();
}

Napi::Value resolved(Napi::Env env, Napi::Value value) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(value);
  return deferred.Promise();
}
Napi::Value rejected(Napi::Env env, const std::string& message) {
  auto deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::String::New(env, message));
  return deferred.Promise();
}

bool disposing() {
  std::lock_guard<std::mutex> lock(getDisposeMutex());
  return getIsDisposing();
}

// Copies a Float32Array; a typed array of another element type is refused,
// since reading it as floats would run past its end.
bool isTypedArray(Napi::Object object, const char* key) {
  return object.Has(key) && object.Get(key).IsTypedArray();
}
std::vector<float> copyChannel(Napi::Env env, Napi::Object object, const char* key) {
  Napi::TypedArray array = object.Get(key).As<Napi::TypedArray>();
  if (array.TypedArrayType() != napi_float32_array) {
    throw Napi::TypeError::New(env, std::string(key) + " must be a Float32Array");
  }
  Napi::Float32Array floats = array.As<Napi::Float32Array>();
  return std::vector<float>(floats.Data(), floats.Data() + floats.ElementLength());
}

void deliver(Napi::Env env, Napi::Function function, EventDataOut* raw) {
  std::unique_ptr<EventDataOut> reply(raw);
  if (env == nullptr || function.IsEmpty()) return;
  try {
    Napi::Object object = Napi::Object::New(env);
    object.Set("type", reply->type);
    object.Set("instanceId", reply->instanceId);
    object.Set("workId", reply->workId);
    object.Set("workSequence", reply->workSequence);
    object.Set("beatNr", reply->beatNr);
    object.Set("lastBlock", reply->lastBlock);
    object.Set("outputOffset", reply->outputOffset);
    object.Set("stretchSpeed", static_cast<double>(reply->stretchSpeed));
    object.Set("latency", reply->latency);
    object.Set("startDelay", reply->startDelay);
    object.Set("length", reply->length);
    const size_t length = reply->length > 0 ? static_cast<size_t>(reply->length) : 0;
    for (int c = 0; c < 2; ++c) {
      const std::vector<float>& source = c == 0 ? reply->left : reply->right;
      const size_t n = std::min(length, source.size());
      Napi::Float32Array array = Napi::Float32Array::New(env, length);
      std::copy_n(source.begin(), n, array.Data());
      object.Set(c == 0 ? "left" : "right", array);
    }
    function.Call(env.Undefined(), {object});
  } catch (const Napi::Error& error) {
    std::fprintf(stderr, "N-API callback error: %s\n", error.Message().c_str());
    // The host's callback threw: reported here, not left pending.
    if (env.IsExceptionPending()) env.GetAndClearPendingException();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "C++ callback error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown callback error occurred\n");
  }
}

void replyCallback(EventDataOut reply) {
  if (g_isShuttingDown) return;
  auto* copy = new EventDataOut(std::move(reply));
  if (getCallback().NonBlockingCall(copy, deliver) != napi_ok) delete copy;
}

Napi::Value InitializeLog(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 5 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsNumber() ||
      !info[3].IsBoolean() || !info[4].IsBoolean()) {
    throw Napi::TypeError::New(env, "String, number, number, boolean, boolean arguments expected");
  }
  try {
    const uint64_t maxLines =
        static_cast<uint64_t>(static_cast<int64_t>(info[2].As<Napi::Number>().Int32Value()));
    Logger::getInstance().Initialize(info[0].As<Napi::String>().Utf8Value(),
                                     static_cast<LogLevel>(info[1].As<Napi::Number>().Int32Value()), maxLines,
                                     info[3].As<Napi::Boolean>(), info[4].As<Napi::Boolean>());
  } catch (const std::exception& error) {
    throw Napi::Error::New(env, error.what());
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value InitializeMessage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireCount(info, 2);
  if (disposing()) return rejected(env, kShuttingDown);
  EventDataIn record;
  record.instanceId = toInt32(env, info[0]);
  Napi::Object message = toObject(env, info[1]);
  record.type = toString(env, message.Get("type"));
  record.sampleRate = toInt32(env, message.Get("sampleRate"));
  record.workSequence = toInt32(env, message.Get("workSequence"));
  if (message.Has("stretchMap") && message.Get("stretchMap").IsArray()) {
    Napi::Array map = message.Get("stretchMap").As<Napi::Array>();
    record.stretchMap.reserve(map.Length());
    for (uint32_t i = 0; i < map.Length(); ++i) {
      Napi::Object entry = toObject(env, map.Get(i));
      StretchData data;
      data.time = toDouble(env, entry.Get("time"));
      data.duration = toDouble(env, entry.Get("duration"));
      data.outputTime = toDouble(env, entry.Get("outputTime"));
      data.outputDuration = toDouble(env, entry.Get("outputDuration"));
      data.repitchFlags = toUint32(env, entry.Get("repitchFlags"));
      data.stretchRatio = toDouble(env, entry.Get("stretchRatio"));
      data.pitchRatio = toDouble(env, entry.Get("pitchRatio"));
      record.stretchMap.push_back(data);
    }
  }
  if (message.Has("elastiqueMode") && message.Get("elastiqueMode").IsString()) {
    record.elastiqueMode = message.Get("elastiqueMode").As<Napi::String>().Utf8Value();
  }
  if (auto& pool = getStretchWorkerPool()) pool->addEvent(record.instanceId, record);
  return resolved(env, Napi::Boolean::New(env, true));
}

Napi::Value ProcessRequest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireCount(info, 2);
  if (disposing()) return rejected(env, kShuttingDown);
  EventDataIn record;
  record.instanceId = toInt32(env, info[0]);
  Napi::Object request = toObject(env, info[1]);
  record.type = toString(env, request.Get("type"));
  record.sampleRate = toInt32(env, request.Get("sampleRate"));
  record.workId = toInt32(env, request.Get("workId"));
  record.workSequence = toInt32(env, request.Get("workSequence"));
  record.beatNr = toInt32(env, request.Get("beatNr"));
  record.isFirstBeat = toBool(env, request.Get("isFirstBeat"));
  record.isLastBeat = toBool(env, request.Get("isLastBeat"));
  record.outputOffset = toInt32(env, request.Get("outputOffset"));
  record.length = toInt32(env, request.Get("length"));
  if (isTypedArray(request, "left") && isTypedArray(request, "right")) {
    record.left = copyChannel(env, request, "left");
    record.right = copyChannel(env, request, "right");
  } else {
    std::fputs("Error: left or right object is not a TypedArray", stdout);
    std::fflush(stdout);
  }
  if (isTypedArray(request, "preRollLeft") && isTypedArray(request, "preRollRight")) {
    record.preRollLeft = copyChannel(env, request, "preRollLeft");
    record.preRollRight = copyChannel(env, request, "preRollRight");
  }
  if (auto& pool = getStretchWorkerPool()) pool->addEvent(record.instanceId, record);
  return resolved(env, Napi::Boolean::New(env, true));
}

Napi::Value Initialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireCount(info, 4);
  const int32_t instanceId = toInt32(env, info[1]);
  const StretchHandlerType type = stretchHandlerTypeFromName(toString(env, info[2]));
  auto& pool = getStretchWorkerPool();
  if (!pool) {
    if (!info[3].IsFunction()) throw Napi::TypeError::New(env, "The callback must be a function");
    g_isShuttingDown = false;
    getCallback() = Napi::ThreadSafeFunction::New(env, info[3].As<Napi::Function>(), "Callback", 0, 1);
    getCallbackInitialized() = true;
    pool = std::make_unique<StretchWorkerPool>(replyCallback);
  }
  pool->initialize(instanceId, type);
  std::printf("RubberBandStretcher instanceId: %d\n", instanceId);
  std::fflush(stdout);
  return resolved(env, Napi::Boolean::New(env, true));
}

Napi::Value Terminate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireCount(info, 1);
  const int32_t instanceId = toInt32(env, info[0]);
  auto& pool = getStretchWorkerPool();
  if (!pool) return rejected(env, "workerPool is null.");
  try {
    pool->terminate(instanceId);
  } catch (const std::exception& error) {
    return rejected(env, error.what());
  } catch (...) {
    return rejected(env, "Unknown error during termination.");
  }
  return resolved(env, env.Undefined());
}

void sleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Napi::Value Dispose(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto deferred = Napi::Promise::Deferred::New(env);
  {
    std::lock_guard<std::mutex> lock(getDisposeMutex());
    if (getIsDisposing()) {
      deferred.Resolve(Napi::Boolean::New(env, true));
      return deferred.Promise();
    }
    getIsDisposing() = true;
  }
  g_isShuttingDown = true;
  try {
    if (auto& pool = getStretchWorkerPool()) {
      pool->shutdown();
      sleepMs(2 * getTerminationSleepMs());
    }
    if (getCallbackInitialized() && getCallback()) {
      getCallback().Abort();
      sleepMs(3 * getCallbackReleaseSleepMs());
      getCallbackInitialized() = false;
    }
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> lock(getDisposeMutex());
    getIsDisposing() = false;
    deferred.Reject(Napi::String::New(env, error.what()));
    return deferred.Promise();
  } catch (...) {
    std::lock_guard<std::mutex> lock(getDisposeMutex());
    getIsDisposing() = false;
    deferred.Reject(Napi::String::New(env, "Unknown error during dispose"));
    return deferred.Promise();
  }
  getStretchWorkerPool().reset();
  {
    std::lock_guard<std::mutex> lock(getDisposeMutex());
    getIsDisposing() = false;
  }
  deferred.Resolve(Napi::Boolean::New(env, true));
  return deferred.Promise();
}

Napi::Value SetSleepDurations(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsNumber()) {
    throw Napi::TypeError::New(env, "Two number arguments expected");
  }
  getTerminationSleepMs() = info[0].As<Napi::Number>().Int32Value();
  getCallbackReleaseSleepMs() = info[1].As<Napi::Number>().Int32Value();
  return Napi::Boolean::New(env, true);
}

void CleanupAddon(void*) {
  g_isShuttingDown = true;
  if (auto& pool = getStretchWorkerPool()) {
    pool->shutdown();
    pool.reset();
  }
  if (getCallbackInitialized() && getCallback()) {
    getCallback().Abort();
    getCallbackInitialized() = false;
  }
}

const mixloom::NapiExport kExports[] = {
    {"initializeLog", InitializeLog},   {"processRequest", ProcessRequest}, {"initializeMessage", InitializeMessage},
    {"initialize", Initialize},         {"terminate", Terminate},           {"dispose", Dispose},
    {"setSleepDurations", SetSleepDurations},
};

Napi::Object Addon(Napi::Env env, Napi::Object exports) {
  napi_add_env_cleanup_hook(env, CleanupAddon, nullptr);
  return mixloom::setExports(env, exports, kExports);
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, Addon);
}

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }
