#pragma once
// Who is at the other end of an accepted loopback TCP connection, where the
// system can tell: on Linux the kernel reports the owner of every socket
// through its socket diagnostics; elsewhere nothing is known.
//
// Threads: plain functions; any thread.
#include <sys/types.h>

#include <optional>

namespace mixloom::peer {

// The user id that owns the peer's end of `socket` (a connected TCP socket
// over IPv4 loopback); nothing when the system cannot tell or the peer's end
// is gone.
std::optional<uid_t> ownerOfLoopbackPeer(int socket);

}  // namespace mixloom::peer
