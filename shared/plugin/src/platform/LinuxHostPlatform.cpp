#include "HostPlatform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mixloom::platform {

int nonBlockingSendFlags() { return MSG_DONTWAIT | MSG_NOSIGNAL; }

// MSG_NOSIGNAL on every send already keeps the signal away.
void keepSendsFromSignalling(int) {}

bool replaceDescriptor(int replacement, int target) { return ::dup3(replacement, target, O_CLOEXEC) >= 0; }

bool fillRandom(unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const auto got = getrandom(bytes + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

juce::File configurationFolder() {
  // The framework takes this folder from ~/.config/user-dirs.dirs only; a
  // Linux user sets it through the environment.
  if (const char* configured = std::getenv("XDG_CONFIG_HOME"); configured != nullptr && configured[0] == '/')
    return juce::File(juce::String::fromUTF8(configured));
  return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
}

}  // namespace mixloom::platform
