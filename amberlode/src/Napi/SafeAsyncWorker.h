#pragma once

#include <napi.h>

namespace amberlode {

// Base of every Amberlode worker. Settles the promise only while the
// JavaScript environment is still alive, and swallows whatever the settling
// code throws: a worker completing during shutdown must not take the host
// down with it.
class SafeAsyncWorker : public Napi::AsyncWorker {
 public:
  explicit SafeAsyncWorker(Napi::Env env);

 protected:
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

  // JavaScript thread, inside a handle scope.
  virtual void OnOKSafe() = 0;
  virtual void OnErrorSafe(const Napi::Error& error) = 0;

 private:
  bool environmentAlive();
};

}  // namespace amberlode
