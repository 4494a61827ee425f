/*
 * Copies floats through the kernel in steps of at most 16 MiB, resuming after partial transfers
 * until all bytes have arrived or a call fails.
 */
#include "OwnMemoryRead.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pulsewright {

bool readOwnMemory(float* to, const float* from, std::size_t count) {
  // Bounded steps keep each call's page pinning short.
  constexpr std::size_t kStepBytes = std::size_t{16} << 20;
  auto* out = reinterpret_cast<char*>(to);
  const auto* in = reinterpret_cast<const char*>(from);
  const std::size_t bytes = count * sizeof(float);
  const pid_t self = getpid();
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t step = std::min(kStepBytes, bytes - done);
    iovec local{out + done, step};
    iovec remote{const_cast<char*>(in + done), step};
    const ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // A short transfer is no failure: the next step starts at the first missing byte, and an
    // unreadable page there then makes that call fail.
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace pulsewright
