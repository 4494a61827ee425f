/*
 * Serves the plug-in catalogue to JavaScript: scanning, listing, the blacklist, the dead man's
 * pedal file, and the settings for the scan folder and the remote host port. The listing and
 * blacklist calls build a fresh PluginList on the folder from getPluginScanDir(), so the saved
 * file, not an object in memory, carries the catalogue from one call to the next. startPluginScan
 * reports progress through a callback while it runs, whereas getPluginList leaves its work to a
 * pool worker and returns a promise.
 */
#include "CatalogueFunctions.h"

#include "ArgumentGuards.h"

#include <cmath>
#include <string>

#include "CorvaneArguments.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "ExtractClassNameAndMethodName.h"
#include "LogStatement.h"
#include "NapiArgumentLogging.h"
#include "PluginList.h"
#include "PluginScanDirectory.h"
#include "PluginScanner.h"
#include "RemotePluginHostSetting.h"
#include "SafeAsyncWorker.h"

// The caller column of a refusal's ERROR line: the enclosing function's
// signature, cut once per function as the logging statement does.
#define CORVANE_CALLER                                                                                  \
  ([](const char* prettyFunction) {                                                                     \
    static const std::string caller = mixloom::ExtractClassNameAndMethodName(prettyFunction);           \
    return caller.c_str();                                                                              \
  }(__PRETTY_FUNCTION__))

namespace {

// toStdString() yields UTF-8, which is the encoding Napi::String::New expects.
Napi::String text(Napi::Env env, const juce::String& value) { return Napi::String::New(env, value.toStdString()); }

Napi::Array toNapiPluginDescriptions(Napi::Env env, const juce::Array<juce::PluginDescription>& descriptions) {
  Napi::Array array = Napi::Array::New(env, static_cast<size_t>(descriptions.size()));
  for (int i = 0; i < descriptions.size(); ++i)
    array.Set(static_cast<uint32_t>(i), CorvaneModels::toNapiPluginDescription(Napi::Object::New(env), descriptions[i]));
  return array;
}

// A format with nothing to scan has finished: dividing its zero entries
// would hand the host NaN.
float progressOf(int index, int total) {
  // Entry 3 of 8 gives 0.375; with a total of 0 the answer is 1.
  return total == 0 ? 1.0f : static_cast<float>(index) / static_cast<float>(total);
}

}  // namespace

// The promise worker behind getPluginList.
class AsyncPluginLister : public mixloom::SafeAsyncWorker {
 public:
  // The folder is read here, on the JavaScript thread, so a later setPluginScannerDirectory does
  // not redirect a lister already queued. Unsuitable arguments are logged, not refused: clear then
  // stays false, or directories stays empty, and the listing goes ahead.
  explicit AsyncPluginLister(const Napi::CallbackInfo& info)
      : SafeAsyncWorker(info.Env()), directory(getPluginScanDir()), deferred(Napi::Promise::Deferred::New(info.Env())) {
    if (info.Length() >= 1 && info[0].IsBoolean())
      clear = info[0].As<Napi::Boolean>().Value();
    else
      MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::listerFirstArgument);
    if (info.Length() == 2) {
      if (info[1].IsArray())
        directories = CorvaneModels::parseFileArrayArgument(info[1].As<Napi::Array>());
      else
        MIXLOOM_LOG(mixloom::LogLevel::ERROR,
                    corvane::texts::listerSecondArgument +
                        juce::String::fromUTF8(napiValueToHumanReadableString(info[1]).c_str()));
    }
  }

  Napi::Promise promise() const { return deferred.Promise(); }

 protected:
  void Execute() override {
    // Listing is refused on JUCE's message thread; the error set here rejects the promise through
    // OnErrorSafe().
    if (juce::MessageManager::existsAndIsCurrentThread()) {
      SetError(corvane::texts::executeOnMainThread);
      return;
    }
    {
      // The lock covers loading, changing and saving as one step. Without it two listers could
      // load the same file, and the later save would drop what the earlier one had added. It is
      // released at the end of the block, before the file is read back.
      const std::lock_guard<std::mutex> lock(pluginListScanMutex());
      PluginList list(directory);
      // Clearing drops the blacklist as well as the known plug-ins, so the listing below starts
      // from an empty catalogue.
      if (clear) {
        list.knownPlugins.clear();
        list.knownPlugins.clearBlacklistedFiles();
      }
      list.listPluginsWithoutOpening(directories);
      list.savePluginList();
    }
    // Read back from the file just saved, as every other reader sees it.
    const PluginList saved(directory);
    // Written on the pool thread and read by OnOKSafe() only after Execute() has ended, so this
    // member needs no lock.
    descriptions = saved.getPlugins(saved.getLoopCloudPluginFilter());
  }

  void OnOKSafe() override {
    Napi::Array result = toNapiPluginDescriptions(Env(), descriptions);
    MIXLOOM_LOG(mixloom::LogLevel::INFO, corvane::texts::pluginListSucceeded);
    deferred.Resolve(result);
  }

  void OnErrorSafe(const Napi::Error& error) override {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::pluginListFailed + juce::String::fromUTF8(error.Message().c_str()));
    deferred.Reject(error.Value());
  }

 private:
  const juce::File directory;
  Napi::Promise::Deferred deferred;
  bool clear = false;
  juce::Array<juce::File> directories;
  juce::Array<juce::PluginDescription> descriptions;
};

// A function-local static is created on the first call, and C++ makes that creation thread-safe.
// Callers thus share one mutex without depending on the order in which static objects are
// initialised.
std::mutex& pluginListScanMutex() {
  static std::mutex mutex;
  return mutex;
}

// The static's initialiser runs the lambda exactly once per process, even if several threads
// arrive together; later calls leave defaultPluginScanDir alone. The cast to void only keeps the
// compiler from warning about an unused variable.
void fixDefaultPluginScanDir() {
  static const bool fixed = [] {
    defaultPluginScanDir = computeDefaultPluginScanDir();
    return true;
  }();
  (void)fixed;
}

Napi::Value setRemotePluginHostPort(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::setRemotePluginHostPortName);
  checkArguments(info, 1, {JsType::Number}, CORVANE_CALLER);
  // The argument is converted before anything is assigned, so if the conversion throws, the
  // earlier port remains. The limits are those of a TCP port, 0 to 65535.
  remotePluginHostPort = static_cast<int>(mixloom::wholeNumberArgument(info.Env(), info[0], {"port", 0, 65535}));
  return info.Env().Null();
}

Napi::Value setPluginScannerDirectory(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::setPluginScannerDirectoryName);
  checkArguments(info, 1, {JsType::String}, CORVANE_CALLER);
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  // An empty string stores the empty juce::File, the same value the shared module state puts back
  // when the last environment ends.
  pluginScanDir = path.empty() ? juce::File() : juce::File(juce::String::fromUTF8(path.c_str()));
  return info.Env().Null();
}

// The callbacks refer to locals of this function and call into JavaScript, so startScan() must
// finish with them before this returns, and must run them on the calling thread.
Napi::Value startPluginScan(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::startPluginScanName);
  const char* caller = CORVANE_CALLER;
  checkArgumentCount(info, 2, caller);
  checkArgumentType(info, 0, JsType::Boolean, corvane::texts::catalogueBoolType, caller);
  checkArgumentType(info, 1, JsType::Function, caller);
  // The third argument may be left out, but once passed it has to be an array; an explicit
  // undefined is refused too.
  if (info.Length() > 2 && !info[2].IsArray()) refuseArgumentType(info, 2, corvane::texts::catalogueArrayType, caller);

  const bool clear = info[0].As<Napi::Boolean>().Value();
  const Napi::Function progressFunction = info[1].As<Napi::Function>();
  const juce::Array<juce::File> directories =
      info.Length() > 2 ? CorvaneModels::parseFileArrayArgument(info[2].As<Napi::Array>()) : juce::Array<juce::File>();
  const Napi::Env env = info.Env();

  PluginScanner scanner;
  scanner.onFinished = [] { MIXLOOM_LOG(mixloom::LogLevel::INFO, corvane::texts::scanDone); };
  scanner.onProgress = [env, &progressFunction](const juce::String& formatName, const juce::String& pluginName,
                                                int index, int total, const juce::String& typeName) {
    // The script receives this fraction unrounded, while the log shows a whole percentage: 1 of 8
    // is 0.125, or 12.5, logged as 12%, and 3 of 8 is 37.5, logged as 38%.
    const float progress = progressOf(index, total);
    // nearbyint rounds halves to even in the default rounding mode.
    MIXLOOM_LOG(mixloom::LogLevel::INFO,
                corvane::texts::scanProgress + juce::String(static_cast<int>(std::nearbyint(progress * 100.0f))) + "%" +
                    " - " + pluginName);
    Napi::Object report = Napi::Object::New(env);
    report.Set("pluginFormat", text(env, formatName));
    report.Set("plugin", text(env, pluginName));
    report.Set("progress", Napi::Number::New(env, progress));
    report.Set("pluginIndex", Napi::Number::New(env, index));
    report.Set("numPlugins", Napi::Number::New(env, total));
    // The key is left out when there is no type name, so a script sees undefined and not an empty
    // string.
    if (typeName.isNotEmpty()) report.Set("typeName", text(env, typeName));
    progressFunction.Call(env.Undefined(), {report});
  };
  scanner.startScan(getPluginScanDir(), directories, clear);
  return env.Null();
}

Napi::Value removeDeadMansPedalFile(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::removeDeadMansPedalFileName);
  const PluginList list(getPluginScanDir());
  const juce::File pedal = list.getDeadMansPedalFile();
  MIXLOOM_LOG(mixloom::LogLevel::INFO, "\"" + pedal.getFullPathName() + "\"");
  pedal.deleteFile();
  // The answer is whether the file is gone, not whether this call deleted it: true as well when
  // there was no such file to begin with.
  return Napi::Boolean::New(info.Env(), !pedal.exists());
}

Napi::Value clearBlackListedPlugins(const Napi::CallbackInfo& info) {
  PluginList list(getPluginScanDir());
  list.knownPlugins.clearBlacklistedFiles();
  // Clearing changes only this local list; without the save, the next call would load the old
  // blacklist again.
  list.savePluginList();
  return info.Env().Null();
}

// No argument is refused here; the worker's constructor logs unsuitable ones and carries on with
// its defaults.
Napi::Value getPluginList(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::getPluginListName);
  MIXLOOM_LOG(mixloom::LogLevel::INFO,
              corvane::texts::requestedPluginScan + juce::String::fromUTF8(napiArgumentsToHumanReadableString(info).c_str()));
  auto* worker = new AsyncPluginLister(info);
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value getPluginListWithoutScanning(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::getPluginListWithoutScanningName);
  const PluginList list(getPluginScanDir());
  // The filter is empty here, whereas getPluginList applies getLoopCloudPluginFilter(), so the two
  // calls can return different lists for the same saved file.
  return toNapiPluginDescriptions(info.Env(), list.getPlugins({}));
}

Napi::Value getBlackListedPlugins(const Napi::CallbackInfo& info) {
  verboseLogNapiArgs(info, corvane::texts::getBlackListedPluginsName);
  const PluginList list(getPluginScanDir());
  // This refers into list, which therefore has to stay alive until the loop has copied the entries
  // out.
  const juce::StringArray& blacklist = list.knownPlugins.getBlacklistedFiles();
  Napi::Array array = Napi::Array::New(info.Env(), static_cast<size_t>(blacklist.size()));
  for (int i = 0; i < blacklist.size(); ++i) array.Set(static_cast<uint32_t>(i), text(info.Env(), blacklist[i]));
  return array;
}
