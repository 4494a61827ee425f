#pragma once
// The member call shared by the catalogue, account and playlist members.

#include <napi.h>

#include <memory>

#include "AsyncWorkers.h"

namespace DudovoziClient {

// JavaScript thread: names the member in the log, makes its worker, which
// reads the call's arguments, and queues it. A worker whose arguments were
// refused has made the call throw and never runs; one whose reading threw a
// native exception is freed here and the call throws that.
template <typename Worker>
Napi::Value queueQuery(const Napi::CallbackInfo& info, const char* member, const char* workerName) {
  BaseContext::getInstance(info)->getLogger()->Log(INFO, member, member);
  auto worker = std::make_unique<Worker>(info, workerName);
  worker->Init();
  Napi::Promise promise = worker->GetPromise();
  worker.release()->Queue();
  return promise;
}

// The native function of one member: `Member` queues a `Worker`, named by
// its class name.
#define QUILLON_QUERY_MEMBER(Member, Worker) \
  Napi::Value Member(const Napi::CallbackInfo& info) { return queueQuery<Worker>(info, #Member, #Worker); }

}  // namespace DudovoziClient
