#pragma once

namespace DudovoziClient {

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
