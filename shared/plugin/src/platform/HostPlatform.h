#pragma once
// The few system calls of the plug-in host protocol and its host key that
// differ between platforms. CMake compiles one implementation:
// LinuxHostPlatform.cpp here, MacHostPlatform.cpp on macOS.
//
// Threads: any.
#include <juce_core/juce_core.h>

#include <cstddef>

namespace mixloom::platform {

// Flags for a send on a connected socket that never blocks and never raises
// SIGPIPE when the peer has gone (with keepSendsFromSignalling on the socket
// where the platform needs it).
int nonBlockingSendFlags();

// Makes sends on `socket` report a gone peer as EPIPE instead of a SIGPIPE
// where the send flags cannot.
void keepSendsFromSignalling(int socket);

// Puts `replacement` in place of the descriptor number `target`,
// close-on-exec. False when the system refuses.
bool replaceDescriptor(int replacement, int target);

// Fills `count` bytes from the system's random source; false when it has
// none to give.
bool fillRandom(unsigned char* bytes, std::size_t count);

// The user's folder of application settings (the folder that holds
// "Mixloom/").
juce::File configurationFolder();

}  // namespace mixloom::platform
