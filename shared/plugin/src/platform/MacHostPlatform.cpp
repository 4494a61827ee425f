#include "HostPlatform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mixloom::platform {

// The system has no MSG_NOSIGNAL: the socket carries SO_NOSIGPIPE instead.
int nonBlockingSendFlags() { return MSG_DONTWAIT; }

void keepSendsFromSignalling(int socket) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

// No dup3 here: the flag is set in a second step.
bool replaceDescriptor(int replacement, int target) {
  if (::dup2(replacement, target) < 0) return false;
  return ::fcntl(target, F_SETFD, FD_CLOEXEC) == 0;
}

bool fillRandom(unsigned char* bytes, std::size_t count) { return getentropy(bytes, count) == 0; }

juce::File configurationFolder() {
  return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
}

}  // namespace mixloom::platform
