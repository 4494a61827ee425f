// A test addon over the query worker base and the JSON converters: its
// workers report through the real query callback, scripted by the test,
// so the promise shapes and argument readings are seen from JavaScript.
#include <napi.h>

#include <thread>

#include "AsyncWorkers.h"
#include "Environment.h"
#include "Members.h"
#include "NapiExports.h"
#include "NapiJson.h"
#include "dudovozi/guest_client.h"

namespace {

// Reports what the test scripted, from another thread (or at once, on the
// worker's own, when asked).
class ScriptedQueryWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    status = GetArgument(0, 0, true);
    text = GetArgument(1, std::string());
    json = GetArgument(2, std::string());
    next = GetArgument(3, std::string());
    sameThread = GetArgument(4, false);
    ids = GetArgument(5, std::vector<long long>());
    replyCode = GetArgument(6, 0);
  }
  void ExecuteQuery() override {
    if (status == 99) throw std::runtime_error("Client is not valid or user is not logged in.");
    void* userData = queryUserData();
    auto deliver = [=] {
      dudovozi::json_unique_ptr tree(json.empty() ? nullptr : dudovozi::json::parse(json.c_str()));
      // The request as the networking layer hands it back, with its reply's status.
      std::unique_ptr<dudovozi::request> answered;
      if (replyCode != 0) {
        answered = std::make_unique<dudovozi::request>("/catalog/tracks/");
        answered->reply_code = replyCode;
      }
      dudovozi_query_callback(nullptr, userData, answered.get(), static_cast<dudovozi::query::status>(status),
                              text.empty() ? nullptr : text.c_str(), tree.get(), next.empty() ? nullptr : next.c_str(),
                              nullptr, 7, 5, 1, 2);
    };
    if (sameThread) {
      deliver();
    } else {
      std::thread(deliver).detach();
    }
  }

 private:
  int status = 0;
  std::string text, json, next;
  bool sameThread = false;
  std::vector<long long> ids;
  int replyCode = 0;
};

// A catalogue search through the guest client, switching guest mode on first.
class GuestSearchWorker : public GuestClientQueryAsyncWorker {
 public:
  using GuestClientQueryAsyncWorker::GuestClientQueryAsyncWorker;

 protected:
  void ProcessArguments() override { text = GetArgument(0, std::string(), true); }
  void ExecuteQuery() override {
    guestClient->search(dudovozi_query_callback, queryUserData(), dudovozi::SearchTracks, text.c_str(), 20, {});
  }

 private:
  std::string text;
};

Napi::Value GuestSearch(const Napi::CallbackInfo& info) {
  auto* worker = new GuestSearchWorker(info, "GuestSearchWorker");
  worker->Init();
  worker->Queue();
  return worker->GetPromise();
}

Napi::Value ScriptedQuery(const Napi::CallbackInfo& info) {
  auto* worker = new ScriptedQueryWorker(info, "ScriptedQueryWorker");
  worker->Init();
  worker->Queue();
  return worker->GetPromise();
}

Napi::Value ConvertJson(const Napi::CallbackInfo& info) {
  return NapiNlohmannJson::ConvertJsonToNapiValue(
      info.Env(), nlohmann::json::parse(info[0].As<Napi::String>().Utf8Value()));
}

Napi::Value ConvertSdkJson(const Napi::CallbackInfo& info) {
  dudovozi::json_unique_ptr tree(dudovozi::json::parse(info[0].As<Napi::String>().Utf8Value().c_str()));
  return NapiDudovoziJson::ConvertJsonToNapiValue(info.Env(), tree.get());
}

Napi::Object InitProbe(Napi::Env env, Napi::Object exports) {
  installQuillonEnvironment(env);
  napi_value external;
  NAPI_THROW_IF_FAILED(env, napi_create_external(env, DudovoziContext::getInstance(), nullptr, nullptr, &external),
                       exports);
  exports.Set("context", Napi::Value(env, external));
  exports.Set("scriptedQuery", Napi::Function::New(env, ScriptedQuery));
  exports.Set("init", Napi::Function::New(env, DudovoziClient::Init));
  exports.Set("release", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
    BaseContext::getInstance(info)->release();
    return info.Env().Undefined();
  }));
  exports.Set("guestSearch", Napi::Function::New(env, GuestSearch));
  exports.Set("convertJson", Napi::Function::New(env, ConvertJson));
  exports.Set("convertSdkJson", Napi::Function::New(env, ConvertSdkJson));
  return exports;
}

}  // namespace

MIXLOOM_REGISTER_ADDON(InitProbe)
