#pragma once

#include <napi.h>

#include <functional>

namespace amberlode {

// Base of every Amberlode worker. Settles the promise only while the
// JavaScript environment is still alive, and lets nothing the settling code
// throws escape: a worker completing during shutdown must not take the host
// down with it. When OnOKSafe throws, the promise is rejected through
// OnErrorSafe with the exception's text.
class SafeAsyncWorker : public Napi::AsyncWorker {
 public:
  explicit SafeAsyncWorker(Napi::Env env);

 protected:
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

  // JavaScript thread, inside a handle scope.
  virtual void OnOKSafe() = 0;
  virtual void OnErrorSafe(const Napi::Error& error) = 0;

  // Worker-pool thread, from Execute: runs work so that nothing escapes. A
  // std::exception becomes the error with its text, anything else the
  // error unknownErrorMessage.
  void runGuarded(const std::function<void()>& work, const char* unknownErrorMessage);

 private:
  bool environmentAlive();
};

}  // namespace amberlode
