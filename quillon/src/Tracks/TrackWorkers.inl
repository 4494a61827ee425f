#pragma once
#include "SentryManager.h"

namespace DudovoziClient {

template <typename F>
void TrackWorker::reported(F work) {
  try {
    work();
  } catch (const std::exception& failure) {
    SentryManager::captureException(failure, __FILE__, __LINE__);
    SetError(failure.what());
  } catch (...) {
    SentryManager::captureException(std::runtime_error("Unknown error"), __FILE__, __LINE__);
    SetError("Unknown error");
  }
}

template <typename F>
void TrackWorker::withClient(bool guest, F work) {
  auto body = [&] {
    if (!context->isClientValid(!guest)) {
      SetError(kNotLoggedIn);
      return;
    }
    if (guest) prepareGuestMode("Execute getting GuestClient took ");
    work();
  };
  if (guest) {
    body();
  } else {
    reported(body);
  }
}

}  // namespace DudovoziClient
