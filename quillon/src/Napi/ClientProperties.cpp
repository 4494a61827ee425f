// getVersion, getState, getUsername, goOnline and goOffline: one worker
// template that runs one operation on the context's client.
#include <functional>

#include "AsyncWorkers.h"
#include "Members.h"

namespace DudovoziClient {

namespace {

// The three overloads are the types a property may have: OnOKSafe passes its T and the compiler
// picks the JavaScript type. A new T needs an overload here.
Napi::Value toJs(Napi::Env env, const std::string& value) { return Napi::String::New(env, value); }
Napi::Value toJs(Napi::Env env, int value) { return Napi::Number::New(env, value); }
Napi::Value toJs(Napi::Env env, bool value) { return Napi::Boolean::New(env, value); }

template <typename T, typename F>
class ClientPropertyWorker : public ContextWorker {
 public:
  ClientPropertyWorker(Napi::Env env, BaseContext* context, F operation)
      : ContextWorker(env, context), operation(std::move(operation)) {}

 protected:
  // Runs away from the JavaScript thread, so it makes no Node-API call and leaves its answer in
  // result for OnOKSafe to convert.
  void Execute() override {
    if (!context->isClientValid(false)) throw std::runtime_error("Client not initialized");
    std::shared_ptr<dudovozi::client> client = context->getClientManager()->getClient();
    // A release may come between the validity check and getClient, so the pointer is tested again.
    // The local shared_ptr then holds the client until operation returns.
    if (!client) throw std::runtime_error("Client not initialized");
    result = operation(*client);
  }
  void OnOKSafe() override {
    log("OnOK", "OnOK");
    deferred.Resolve(toJs(Env(), result));
  }

 private:
  T result{};
  F operation;
};

// T is named by the caller and F is deduced. A wrong `this` throws here at once, while an
// uninitialised client only shows up later, in Execute.
template <typename T, typename F>
Napi::Value queueProperty(const Napi::CallbackInfo& info, const char* name, F operation) {
  BaseContext* context = BaseContext::getInstance(info);
  context->getLogger()->Log(INFO, name, name);
  auto* worker = new ClientPropertyWorker<T, F>(info.Env(), context, std::move(operation));
  Napi::Promise promise = worker->GetPromise();
  worker->Queue();
  return promise;
}

using Reader = std::function<std::string(const dudovozi::client&)>;
using Counter = std::function<int(const dudovozi::client&)>;
using Changer = std::function<bool(dudovozi::client&)>;

}  // namespace

Napi::Value GetVersion(const Napi::CallbackInfo& info) {
  return queueProperty<std::string>(info, "GetVersion", Reader([](const dudovozi::client& client) {
                                      // Copied into a string of its own, because the conversion to
                                      // JavaScript happens after Execute has let go of the client.
                                      return std::string(client.getInfo().getVersion().getRaw());
                                    }));
}

Napi::Value GetState(const Napi::CallbackInfo& info) {
  // The cast to int makes the result fit the number overload of toJs.
  return queueProperty<int>(info, "GetState",
                            Counter([](const dudovozi::client& client) { return static_cast<int>(client.getState()); }));
}

Napi::Value GetUsername(const Napi::CallbackInfo& info) {
  return queueProperty<std::string>(info, "GetUsername",
                                    Reader([](const dudovozi::client& client) { return client.getUsername(); }));
}

Napi::Value GoOnline(const Napi::CallbackInfo& info) {
  // Changer takes the client without const, as the call alters it. A false from the SDK still
  // resolves the promise, with false; it is not turned into an error.
  return queueProperty<bool>(info, "GoOnline", Changer([](dudovozi::client& client) { return client.goOnline(); }));
}

Napi::Value GoOffline(const Napi::CallbackInfo& info) {
  return queueProperty<bool>(info, "GoOffline", Changer([](dudovozi::client& client) { return client.goOffline(); }));
}

}  // namespace DudovoziClient
