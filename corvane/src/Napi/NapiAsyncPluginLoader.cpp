#include "NapiAsyncPluginLoader.h"

#include <exception>

#include "AddonInstanceData.h"
#include "CorvaneModels.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"

namespace {

// Rides along with every copy of the callback the group keeps. The last copy
// going without an answer means the group will never answer.
struct AnswerToken {
  explicit AnswerToken(std::shared_ptr<NapiAsyncPluginLoader::Answer> waiting) : answer(std::move(waiting)) {}
  AnswerToken(const AnswerToken&) = delete;
  AnswerToken& operator=(const AnswerToken&) = delete;
  ~AnswerToken() { answer->deliver(std::nullopt); }

  const std::shared_ptr<NapiAsyncPluginLoader::Answer> answer;
};

}  // namespace

void NapiAsyncPluginLoader::Answer::deliver(std::optional<LoadPluginResult> delivered) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (result || abandoned) return;
  if (delivered)
    result = std::move(delivered);
  else
    abandoned = true;
  if (wakeable) wake.NonBlockingCall();
}

NapiAsyncPluginLoader::NapiAsyncPluginLoader(const Napi::CallbackInfo& info, Corvane& lane,
                                             const juce::PluginDescription& description_,
                                             const std::optional<PluginInstanceId>& instanceId_)
    : env(info.Env()),
      description(description_),
      instanceId(instanceId_),
      deferred(Napi::Promise::Deferred::New(info.Env())),
      ended(AddonInstanceData::of(info.Env()).endedFlag()) {
  if (description.pluginFormatName == "AudioUnit")
    MIXLOOM_LOG(mixloom::LogLevel::FATAL, corvane::texts::audioUnitFromBackground);
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG, corvane::texts::startLoadingAsync + description.createIdentifierString() +
                                            " (" + (instanceId ? instanceId->toString() : juce::String("-")) + ")");
  auto token = std::make_shared<AnswerToken>(answer);
  immediateAnswer = lane.loadPluginAsync(description, instanceId, [token](LoadPluginResult result) {
    token->answer->deliver(std::move(result));
  });
}

void NapiAsyncPluginLoader::resolveInstantly(Napi::Object object) { deferred.Resolve(object); }

void NapiAsyncPluginLoader::queue(std::unique_ptr<NapiAsyncPluginLoader> loader) {
  NapiAsyncPluginLoader* const waiting = loader.get();
  const std::shared_ptr<Answer> answer = waiting->answer;
  // The thread-safe function owns the loader from here; its finaliser runs
  // after the settling call has released it, or when the environment goes.
  Wake wake = Wake::New(waiting->env, "loadPluginAsync", 0, 1, waiting,
                        [answer](Napi::Env, void*, NapiAsyncPluginLoader* finished) {
                          {
                            const std::lock_guard<std::mutex> lock(answer->mutex);
                            answer->wakeable = false;
                          }
                          delete finished;
                        });
  loader.release();
  // A pending load does not keep the host's event loop alive by itself: its
  // answer needs the host's own handleEvents calls anyway.
  wake.Unref(waiting->env);
  const std::lock_guard<std::mutex> lock(answer->mutex);
  answer->wake = wake;
  answer->wakeable = true;
  // The group may have dropped the callback before it returned.
  if (answer->result || answer->abandoned) wake.NonBlockingCall();
}

void NapiAsyncPluginLoader::settle(Napi::Env env, Napi::Function, NapiAsyncPluginLoader* loader, void*) {
  // A null environment: the function is being torn down with the
  // environment; the finaliser frees the loader.
  if (env == nullptr || loader == nullptr) return;
  Answer& answer = *loader->answer;
  std::optional<LoadPluginResult> result;
  Wake wake;
  {
    const std::lock_guard<std::mutex> lock(answer.mutex);
    if (!answer.wakeable) return;
    answer.wakeable = false;
    result = answer.result;
    wake = answer.wake;
  }
  try {
    if (mixloom::environmentCanSettle(env, *loader->ended)) {
      if (!result)
        loader->handleError(loader->failureText(corvane::texts::loadAbandoned));
      else if (result->errorMessage.isNotEmpty())
        loader->handleError(loader->failureText(result->errorMessage));
      else
        loader->OnOKSafe(*result);
    }
  } catch (const Napi::Error& thrown) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::napiErrorOccured + juce::String::fromUTF8(thrown.what()));
  } catch (const std::exception& thrown) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, corvane::texts::cppExceptionOccured + juce::String::fromUTF8(thrown.what()));
  } catch (...) {
    MIXLOOM_LOG(mixloom::LogLevel::FATAL, corvane::texts::unknownExceptionOccured);
  }
  wake.Release();
}

juce::String NapiAsyncPluginLoader::failureText(const juce::String& errorMessage) const {
  return corvane::texts::loadingPluginFailed + errorMessage + " (" + description.createXml()->toString() + ")";
}

void NapiAsyncPluginLoader::OnOKSafe(const LoadPluginResult& result) {
  MIXLOOM_LOG(mixloom::LogLevel::DEBUG,
              corvane::texts::pluginCreated + (result.pluginId ? result.pluginId->toDashedString() : juce::String()));
  deferred.Resolve(CorvaneModels::toNapiLoadPluginResult(Napi::Object::New(env), result));
}

void NapiAsyncPluginLoader::handleError(const juce::String& message) {
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, message);
  deferred.Reject(Napi::String::New(env, message.toStdString()));
}
