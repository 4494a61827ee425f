// Exposes the pieces of the binding toolkit one by one, so that their rules
// are tested without any addon's own behaviour in between.
#include <napi.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ArgumentGuards.h"
#include "BufferHandOver.h"
#include "EnvironmentRecord.h"
#include "NapiExports.h"
#include "SafeAsyncWorker.h"

namespace {

// Records finished in this process, over every environment.
std::atomic<int> finishedRecords{0};

// Reports its end on standard error, so that a parent process sees the
// finish that process.exit() runs from the exiting thread.
class ToolkitRecord : public mixloom::EnvironmentRecord {
 public:
  explicit ToolkitRecord(std::string label) : label_(std::move(label)) {}

 protected:
  void finish() override {
    finishedRecords.fetch_add(1);
    std::fprintf(stderr, "record finished: %s\n", label_.c_str());
  }

 private:
  std::string label_;
};

ToolkitRecord& record(Napi::Env env) {
  auto* found = mixloom::findEnvironmentRecord<ToolkitRecord>(env);
  if (found == nullptr) throw Napi::Error::New(env, "no record in this environment");
  return *found;
}

// wholeNumber(value, minimum, maximum[, wrongKindText, outOfRangeText])
Napi::Value WholeNumber(const Napi::CallbackInfo& info) {
  mixloom::WholeNumberRule rule{"value", info[1].As<Napi::Number>().Int64Value(),
                                info[2].As<Napi::Number>().Int64Value()};
  if (info.Length() > 3 && info[3].IsString()) rule.wrongKindText = info[3].As<Napi::String>().Utf8Value();
  if (info.Length() > 4 && info[4].IsString()) rule.outOfRangeText = info[4].As<Napi::String>().Utf8Value();
  return Napi::Number::New(info.Env(), static_cast<double>(mixloom::wholeNumberArgument(info.Env(), info[0], rule)));
}

Napi::Value Int32(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), mixloom::int32Argument(info.Env(), info[0], "int32 expected"));
}

Napi::Value Uint32(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), mixloom::uint32Argument(info.Env(), info[0], "uint32 expected"));
}

Napi::Value Id(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(mixloom::idArgument(info.Env(), info[0])));
}

Napi::Value NumberText(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), mixloom::numberText(info[0].As<Napi::Number>().DoubleValue()));
}

Napi::Value CopyFloats(const Napi::CallbackInfo& info) {
  std::vector<float> copy = mixloom::copyFloat32Array(info.Env(), info[0], "Float32Array expected");
  return mixloom::handOverFloat32Array(info.Env(), std::move(copy));
}

// handOver(count, reserved, unfilled): a vector of `count` floats 0, 1, 2,
// ... with room for `reserved`, handed over; answers the array and whether
// its memory is the vector's own (no copy) as {array, external}. With
// `unfilled` it is a buffer whose growth writes nothing, sized first and
// then written, as the decoders build their channels; its memory is always
// handed over, cut to size, and heldBytes says how much the heap holds for it.
template <class Vector>
Napi::Value handOverVector(const Napi::CallbackInfo& info, size_t count, size_t reserved) {
  Vector values;
  values.reserve(reserved);
  values.resize(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  const float* before = values.data();
  Napi::Float32Array array = mixloom::handOverFloat32Array(info.Env(), std::move(values));
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("array", array);
  result.Set("external", Napi::Boolean::New(info.Env(), count > 0 && array.Data() == before));
  result.Set("sourceEmptied", Napi::Boolean::New(info.Env(), values.empty()));
  // What the heap still holds for the array: the slack that was kept.
  if constexpr (std::is_same_v<Vector, mixloom::UnfilledBuffer<float>>) {
    if (count > 0) {
      result.Set("heldBytes", Napi::Number::New(info.Env(), static_cast<double>(mixloom::resultBlockHeldBytes(array.Data()))));
    }
  }
  return result;
}

Napi::Value HandOver(const Napi::CallbackInfo& info) {
  const auto count = static_cast<size_t>(info[0].As<Napi::Number>().Int64Value());
  const auto reserved = static_cast<size_t>(info[1].As<Napi::Number>().Int64Value());
  if (info.Length() > 2 && info[2].ToBoolean().Value()) {
    return handOverVector<mixloom::UnfilledBuffer<float>>(info, count, reserved);
  }
  return handOverVector<std::vector<float>>(info, count, reserved);
}

// Workers alive in this process, and the failed settle steps the base
// reported, as "resolve|reject:napi|standard|other:text" (JavaScript thread).
std::atomic<int> liveWorkers{0};
std::vector<std::string> settleFailures;

// Lets the "hold" workers go.
std::mutex holdMutex;
std::condition_variable holdReleased;
bool released = false;

void logSettleFailure(mixloom::SafeAsyncWorker::SettleStep step, mixloom::SafeAsyncWorker::FailureKind kind,
                      const std::string& what) {
  using Worker = mixloom::SafeAsyncWorker;
  const char* kindName = kind == Worker::FailureKind::NodeApi    ? "napi"
                         : kind == Worker::FailureKind::Standard ? "standard"
                                                                 : "other";
  settleFailures.push_back(std::string(step == Worker::SettleStep::Resolve ? "resolve" : "reject") + ":" + kindName +
                           ":" + what);
}

// A promise worker that does what `mode` says. Work: "resolve" finishes with
// a text; "fail" and "fail-other" fail it; "hold" waits up to 30 s for
// release(). Completion: "throw-standard", "throw-napi" and "throw-other"
// throw while building the result; "throw-both" throws there and in the
// rejection; "reject-throws" fails the work and throws in the rejection;
// "refuse" is a call whose arguments were refused.
class SettleWorker : public mixloom::SafeAsyncWorker {
 public:
  SettleWorker(Napi::Env env, std::string mode, RunOn runOn, int delayMs)
      : SafeAsyncWorker(env, "ToolkitSettle", runOn), deferred(Napi::Promise::Deferred::New(env)),
        mode(std::move(mode)), delayMs(delayMs) {
    liveWorkers.fetch_add(1);
  }
  ~SettleWorker() override { liveWorkers.fetch_sub(1); }

  Napi::Promise promise() const { return deferred.Promise(); }

 protected:
  void Execute() override {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (mode == "fail") throw std::runtime_error("the work failed");
    if (mode == "fail-other") throw 42;
    if (mode == "reject-throws") {
      SetError("the work failed");
      return;
    }
    if (mode == "hold") {
      std::unique_lock<std::mutex> lock(holdMutex);
      if (!holdReleased.wait_for(lock, std::chrono::seconds(30), [] { return released; })) {
        text = "never released";
        return;
      }
    }
    text = "done";
  }
  void OnOKSafe() override {
    if (mode == "throw-standard") throw std::bad_alloc();
    if (mode == "throw-napi") throw Napi::Error::New(Env(), "the result could not be made");
    if (mode == "throw-other") throw 7;
    if (mode == "throw-both") throw std::runtime_error("the result failed");
    deferred.Resolve(Napi::String::New(Env(), text));
  }
  void OnErrorSafe(const Napi::Error& error) override {
    if (mode == "throw-both" || mode == "reject-throws") throw Napi::Error::New(Env(), "the rejection failed");
    deferred.Reject(error.Value());
  }
  bool ArgumentsRefused() const override { return mode == "refuse"; }

 private:
  Napi::Promise::Deferred deferred;
  std::string mode;
  int delayMs;
  std::string text;
};

// settle(mode[, "pool" | "thread"[, delayMs]])
Napi::Value Settle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string mode = info[0].As<Napi::String>().Utf8Value();
  const bool ownThread = info.Length() > 1 && info[1].As<Napi::String>().Utf8Value() == "thread";
  const int delayMs = info.Length() > 2 ? info[2].As<Napi::Number>().Int32Value() : 0;
  auto* worker = new SettleWorker(env, mode, ownThread ? mixloom::SafeAsyncWorker::RunOn::OwnThread
                                                       : mixloom::SafeAsyncWorker::RunOn::WorkerPool,
                                  delayMs);
  Napi::Promise promise = worker->promise();
  if (mode == "refuse") Napi::TypeError::New(env, "the arguments were refused").ThrowAsJavaScriptException();
  worker->Queue();
  return promise;
}

Napi::Value Release(const Napi::CallbackInfo& info) {
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    released = true;
  }
  holdReleased.notify_all();
  return info.Env().Undefined();
}

Napi::Value LiveWorkers(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), liveWorkers.load()); }

// The failures reported since the last call.
Napi::Value SettleFailures(const Napi::CallbackInfo& info) {
  Napi::Array array = Napi::Array::New(info.Env(), settleFailures.size());
  for (size_t i = 0; i < settleFailures.size(); ++i) array.Set(static_cast<uint32_t>(i), settleFailures[i]);
  settleFailures.clear();
  return array;
}

Napi::Value FinishedRecords(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), finishedRecords.load());
}

Napi::Value RecordEnded(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), record(info.Env()).hasEnded());
}

const mixloom::NapiExport kExports[] = {
    {"wholeNumber", WholeNumber}, {"int32", Int32},
    {"uint32", Uint32},           {"id", Id},
    {"numberText", NumberText},   {"copyFloats", CopyFloats},
    {"handOver", HandOver},       {"settle", Settle},
    {"release", Release},         {"liveWorkers", LiveWorkers},
    {"settleFailures", SettleFailures}, {"finishedRecords", FinishedRecords},
    {"recordEnded", RecordEnded},
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  const char* label = std::getenv("TOOLKIT_RECORD_LABEL");
  mixloom::installEnvironmentRecord<ToolkitRecord>(env, label != nullptr ? label : "unnamed");
  mixloom::SafeAsyncWorker::logSettleFailures(logSettleFailure);
  return mixloom::setExports(env, exports, kExports);
}

}  // namespace

MIXLOOM_REGISTER_ADDON(Init)
