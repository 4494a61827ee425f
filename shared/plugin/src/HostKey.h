#pragma once
// The secret that lets only the user's own host drive the plug-in host
// program. The program makes a fresh one at start and writes it into a file
// that only its user can read, in the user's own data folder and named by the
// port; a lane reads it from there and presents it in `init`. A peer that
// cannot read the file cannot present it.
#include <juce_core/juce_core.h>

namespace mixloom::hostkey {

// 32 random bytes as 64 lower-case hexadecimal digits.
inline constexpr int keyBytes = 32;

// <user data folder>/Mixloom/velarium-<port>.key
juce::File fileFor(int port);

// A fresh key from the system's random source; empty when none could be had.
juce::String generate();

// Writes the key into a new file (created exclusively, mode 0600) for the
// port; a file left by an earlier program on the port is replaced. False when
// the file cannot be written (the reason is logged).
bool createFileFor(int port, const juce::String& key);

// The key of the file for the port; empty when there is none or it is unreadable.
juce::String readFor(int port);

// Whether `presented` equals `expected`, in a time that does not depend on
// where they differ. An empty expected key matches nothing.
bool matches(const juce::String& expected, const juce::String& presented);

// Removes the file for the port at the end of a program that made it, unless
// it no longer holds that program's key.
void removeFileFor(int port, const juce::String& key);

}  // namespace mixloom::hostkey
