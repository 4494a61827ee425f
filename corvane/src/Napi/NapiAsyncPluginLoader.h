#pragma once
// The promise behind loadPluginAsync. The lane's plug-in group answers a
// deferred load later, on the message thread (the JavaScript thread, while
// the host pumps handleEvents); the answer is handed to the JavaScript
// thread through a thread-safe function and settles the promise there, so a
// pending load holds no thread of the host's worker pool while it waits.
//
// The callback handed to the group carries a token. A group that is
// destroyed with the load still pending (a reset, the Corvane object going,
// a plug-in host connection torn down) drops the callback uncalled; the
// token's destruction then answers in its place, and the promise is
// rejected instead of staying pending for ever.
//
// Threads: constructed, queued and settled on the JavaScript thread; the
// callback and the token may run on any thread. Nothing is settled once the
// environment's record has ended (the promise workers' rule).
#include <juce_audio_processors/juce_audio_processors.h>
#include <napi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "Corvane.h"
#include "EnvironmentRecord.h"
#include "PluginInstanceId.h"
#include "PluginResult.h"

class NapiAsyncPluginLoader {
 public:
  // Starts the load on the lane. An answer the group gives at once is kept
  // for getLoadPluginResult; the group then never calls back.
  NapiAsyncPluginLoader(const Napi::CallbackInfo& info, Corvane& lane, const juce::PluginDescription& description,
                        const std::optional<PluginInstanceId>& instanceId);
  NapiAsyncPluginLoader(const NapiAsyncPluginLoader&) = delete;
  NapiAsyncPluginLoader& operator=(const NapiAsyncPluginLoader&) = delete;

  Napi::Promise promise() const { return deferred.Promise(); }
  // The group's immediate answer, when it gave one.
  std::optional<LoadPluginResult> getLoadPluginResult() const { return immediateAnswer; }
  void resolveInstantly(Napi::Object object);
  // Waits for the later answer; the loader frees itself once it has settled
  // (or the environment has gone).
  static void queue(std::unique_ptr<NapiAsyncPluginLoader> loader);

 private:
  static void settle(Napi::Env env, Napi::Function unused, NapiAsyncPluginLoader* loader, void* data);
  using Wake = Napi::TypedThreadSafeFunction<NapiAsyncPluginLoader, void, &NapiAsyncPluginLoader::settle>;

 public:
  // What the group said, or that it went away without a word.
  struct Answer {
    std::mutex mutex;
    std::optional<LoadPluginResult> result;
    bool abandoned = false;
    // Set while the loader waits and may be woken.
    Wake wake;
    bool wakeable = false;

    // An empty answer: the group will never answer.
    void deliver(std::optional<LoadPluginResult> delivered);
  };

 private:
  void OnOKSafe(const LoadPluginResult& result);
  void handleError(const juce::String& message);
  // "Loading plugin failed with error; " + the message + " (" + the
  // description's XML + ")".
  juce::String failureText(const juce::String& errorMessage) const;

  Napi::Env env;
  const juce::PluginDescription description;
  const std::optional<PluginInstanceId> instanceId;
  Napi::Promise::Deferred deferred;
  std::optional<LoadPluginResult> immediateAnswer;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  mixloom::EnvironmentEnded ended;
};
