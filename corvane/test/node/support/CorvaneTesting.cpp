// corvane_testing.node: the module of corvane.node (the same Init) plus a
// `testing` object through which the Node tests reach what the product
// exports nothing for yet: work posted from other threads, promise workers,
// the value texts and the record converters.
#include <juce_audio_processors/juce_audio_processors.h>
#include <napi.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "CorvaneModels.h"
#include "TestingModule.h"
#include "NapiArgumentLogging.h"
#include "PropertyReaders.h"
#include "SafeAsyncWorker.h"
#include "VirtualAudioTesting.h"
#include "ClassCoreTesting.h"
#include "PluginsTesting.h"

namespace {

// Nothing resets these counters, so they add up for the life of the process and a test has to
// compare readings taken before and after its own calls. They are atomic because a posted lambda
// may run on a different thread from the one that reads them.
std::atomic<int> delivered{0};
std::atomic<int> deliveredOffMessageThread{0};
std::atomic<int> handlerCalls{0};

// Posts from a thread of its own, as the playback and plug-in threads do;
// with a second argument true, each message throws once it has counted.
Napi::Value postFromThread(const Napi::CallbackInfo& info) {
  const int count = info[0].As<Napi::Number>().Int32Value();
  // The flag is optional: with a single argument the length test fails first, so info[1] is not
  // read as a boolean and the messages do not throw.
  const bool failing = info.Length() > 1 && info[1].As<Napi::Boolean>().Value();
  std::thread poster([count, failing] {
    for (int i = 0; i < count; ++i) {
      juce::MessageManager::callAsync([failing] {
        // The off-thread count goes up before the total, and deliveries reads the two in the
        // opposite order, so a delivery that shows in `count` has already been checked for its
        // thread. Both come before the throw, which lets a failing message still count as
        // delivered.
        if (!juce::MessageManager::existsAndIsCurrentThread()) ++deliveredOffMessageThread;
        ++delivered;
        if (failing) throw std::runtime_error("posted work failed");
      });
    }
  });
  // Waits for the posting, not for the deliveries: after postFromThread(3) all three messages have
  // been posted, but `count` may not have risen by 3 yet, so a test has to wait for it. Without
  // the join, destroying the running std::thread would terminate the process.
  poster.join();
  return info.Env().Undefined();
}

Napi::Value deliveries(const Napi::CallbackInfo& info) {
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("count", delivered.load());
  result.Set("offMessageThread", deliveredOffMessageThread.load());
  return result;
}

// Sleeps on the worker pool, then settles as its mode says.
class TestWorker : public mixloom::SafeAsyncWorker {
 public:
  // Runs on the JavaScript thread, where the deferred has to be made, because Execute later runs
  // on a pool thread that may not touch Node-API values. Inside the initialiser, std::move(mode)
  // takes the parameter, not the member of the same name.
  TestWorker(Napi::Env env, int milliseconds, std::string mode)
      : SafeAsyncWorker(env), deferred(Napi::Promise::Deferred::New(env)), milliseconds(milliseconds),
        mode(std::move(mode)) {}

  Napi::Promise promise() const { return deferred.Promise(); }

  // Off the JavaScript thread, so it uses only the plain members. The handler modes do nothing
  // here but sleep; their failure comes later, in OnOKSafe.
  void Execute() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    if (mode == "setError") SetError("the work set an error");
    if (mode == "throwInWork") throw std::runtime_error("the work threw");
  }

  // The call is counted before a mode can throw, so a handler that fails still shows in
  // handlerCalls, and OnErrorSafe adds to the same total. In the three throwing modes Resolve is
  // not reached, so this method leaves the promise unsettled. A mode name that is not tested for
  // resolves with "done".
  void OnOKSafe() override {
    ++handlerCalls;
    if (mode == "handlerThrowsStd") throw std::runtime_error("the handler threw");
    if (mode == "handlerThrowsNapi") throw Napi::Error::New(Env(), "the handler failed in Node-API");
    // An int is not a std::exception, so a catch clause for that type lets it pass; this mode
    // exercises what happens to a thrown value without a message.
    if (mode == "handlerThrowsOther") throw 42;
    deferred.Resolve(Napi::String::New(Env(), "done"));
  }

  void OnErrorSafe(const Napi::Error& error) override {
    ++handlerCalls;
    deferred.Reject(error.Value());
  }

 private:
  Napi::Promise::Deferred deferred;
  int milliseconds;
  std::string mode;
};

// settleAfter(milliseconds, mode): for example, settleAfter(10, "setError") sleeps 10 ms on the
// pool and then takes the error path. The promise goes back to JavaScript at once, before the work
// is done.
Napi::Value settleAfter(const Napi::CallbackInfo& info) {
  auto* worker = new TestWorker(info.Env(), info[0].As<Napi::Number>().Int32Value(),
                                info[1].As<Napi::String>().Utf8Value());
  // Fetched before Queue, since from then on the worker is out of this function's hands; nothing
  // here deletes it.
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value handlerCallCount(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), handlerCalls); }

Napi::Value valueText(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), napiValueToHumanReadableString(info[0]));
}

Napi::Value argumentsText(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), napiArgumentsToHumanReadableString(info));
}

// This hook and the next three pass on their own call info, so a test chooses what is logged by
// the arguments it gives. They return undefined whatever was written.
Napi::Value verboseLog(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, "verboseLog");
  return info.Env().Undefined();
}

Napi::Value traceLog(const Napi::CallbackInfo& info) {
  traceLogNapiArgs(info, "traceLog");
  return info.Env().Undefined();
}

Napi::Value audioLog(const Napi::CallbackInfo& info) {
  audioLogNapiArgs(info, "audioLog");
  return info.Env().Undefined();
}

Napi::Value infoLog(const Napi::CallbackInfo& info) {
  infoLogNapiArgs(info);
  return info.Env().Undefined();
}

// A missing key gives an empty string, but a key that is present must hold a string, because As
// does not convert. fromUTF8 is needed since the plain juce::String constructor expects ASCII.
juce::String stringField(const Napi::Object& fields, const char* key) {
  return fields.Has(key) ? juce::String::fromUTF8(fields.Get(key).As<Napi::String>().Utf8Value().c_str())
                         : juce::String();
}

// A missing key gives 0. Int32Value drops fractions and keeps the low 32 bits of larger numbers:
// 2.9 becomes 2 and 4294967297 becomes 1.
int intField(const Napi::Object& fields, const char* key) {
  return fields.Has(key) ? fields.Get(key).As<Napi::Number>().Int32Value() : 0;
}

// A description built natively from the fields given, written out by the
// product's converter.
Napi::Value describePlugin(const Napi::CallbackInfo& info) {
  const Napi::Object fields = info[0].As<Napi::Object>();
  // Fields that are not assigned below, such as deprecatedUid and hasSharedContainer, keep JUCE's
  // defaults, so a test cannot set them through this hook.
  juce::PluginDescription description;
  description.name = stringField(fields, "name");
  description.descriptiveName = stringField(fields, "descriptiveName");
  description.pluginFormatName = stringField(fields, "pluginFormatName");
  description.category = stringField(fields, "category");
  description.manufacturerName = stringField(fields, "manufacturerName");
  description.version = stringField(fields, "version");
  description.fileOrIdentifier = stringField(fields, "fileOrIdentifier");
  description.uniqueId = intField(fields, "uniqueId");
  description.isInstrument = fields.Has("isInstrument") && fields.Get("isInstrument").As<Napi::Boolean>().Value();
  description.numInputChannels = intField(fields, "numInputChannels");
  description.numOutputChannels = intField(fields, "numOutputChannels");
  return CorvaneModels::toNapiPluginDescription(Napi::Object::New(info.Env()), description);
}

// Every field of the description the product's reader builds.
Napi::Value readPluginDescription(const Napi::CallbackInfo& info) {
  const juce::PluginDescription description = CorvaneModels::fromNapiPluginDescription(info[0].As<Napi::Object>());
  const Napi::Env env = info.Env();
  Napi::Object fields = Napi::Object::New(env);
  fields.Set("name", description.name.toStdString());
  fields.Set("descriptiveName", description.descriptiveName.toStdString());
  fields.Set("pluginFormatName", description.pluginFormatName.toStdString());
  fields.Set("category", description.category.toStdString());
  fields.Set("manufacturerName", description.manufacturerName.toStdString());
  fields.Set("version", description.version.toStdString());
  fields.Set("fileOrIdentifier", description.fileOrIdentifier.toStdString());
  fields.Set("uniqueId", description.uniqueId);
  fields.Set("deprecatedUid", description.deprecatedUid);
  fields.Set("isInstrument", description.isInstrument);
  fields.Set("numInputChannels", description.numInputChannels);
  fields.Set("numOutputChannels", description.numOutputChannels);
  fields.Set("hasSharedContainer", description.hasSharedContainer);
  return fields;
}

Napi::Value readString(const Napi::CallbackInfo& info) {
  // The type of the default decides what kind of value is read, so the literal is wrapped in a
  // juce::String rather than passed as a character pointer.
  return Napi::String::New(info.Env(), getPropertyOrDefault(info[0], juce::String("fallback")).toStdString());
}

Napi::Value readInt(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), getPropertyOrDefault(info[0], -7));
}

Napi::Value readBool(const Napi::CallbackInfo& info) {
  // As the default is true, only a result of false proves that the value itself was read.
  return Napi::Boolean::New(info.Env(), getPropertyOrDefault(info[0], true));
}

// Called with no argument to read an empty handle.
Napi::Value readStringOfNothing(const Napi::CallbackInfo& info) {
  // A missing info[0] would arrive as JavaScript's undefined, which is a real value. A
  // default-constructed Napi::Value holds no handle at all, a case no JavaScript argument can
  // produce, so it is made here.
  return Napi::String::New(info.Env(), getPropertyOrDefault(Napi::Value(), juce::String("fallback")).toStdString());
}

Napi::Value parseFiles(const Napi::CallbackInfo& info) {
  const juce::Array<juce::File> files = CorvaneModels::parseFileArrayArgument(info[0].As<Napi::Array>());
  // Sized from the parsed list, not from the input, so a difference between the two shows in the
  // result's length.
  Napi::Array result = Napi::Array::New(info.Env(), static_cast<size_t>(files.size()));
  for (int i = 0; i < files.size(); ++i) result.Set(static_cast<uint32_t>(i), files[i].getFullPathName().toStdString());
  return result;
}

}  // namespace

static Napi::Object InitCorvaneTesting(Napi::Env napiEnv, Napi::Object exports) {
  // Must stay a plain array, because corvaneWithTesting deduces the number of hooks from its type.
  // The key "handlerCalls" maps to handlerCallCount because the counter already has that name in
  // C++.
  const mixloom::NapiExport functions[] = {
      {"postFromThread", postFromThread},
      {"deliveries", deliveries},
      {"settleAfter", settleAfter},
      {"handlerCalls", handlerCallCount},
      {"valueText", valueText},
      {"argumentsText", argumentsText},
      {"verboseLog", verboseLog},
      {"traceLog", traceLog},
      {"audioLog", audioLog},
      {"infoLog", infoLog},
      {"describePlugin", describePlugin},
      {"readPluginDescription", readPluginDescription},
      {"readString", readString},
      {"readInt", readInt},
      {"readBool", readBool},
      {"readStringOfNothing", readStringOfNothing},
      {"parseFiles", parseFiles},
  };
  // This call runs the product's Init and then creates `testing`, so the three nested groups can
  // only be added after it.
  Napi::Object module = corvaneWithTesting(napiEnv, exports, functions);
  Napi::Object testing = module.Get("testing").As<Napi::Object>();
  testing.Set("virtualAudio", virtualAudioTesting(napiEnv));
  testing.Set("classCore", classCoreTesting(napiEnv));
  testing.Set("plugins", pluginsTesting(napiEnv));
  return module;
}

MIXLOOM_REGISTER_ADDON(InitCorvaneTesting)
