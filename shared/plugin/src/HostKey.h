#pragma once
// The secret that lets only the user's own host drive the plug-in host
// program, and lets a lane know that it talks to that program. The program
// makes a fresh one at start and writes it into a file that only its user can
// read, in the user's own configuration folder and named by the port; a lane
// reads it from there. The key itself never travels: each end sends a fresh
// random nonce and proves that it holds the key with an HMAC-SHA256 over both
// nonces, under a label of its own side, so that neither end's proof can be
// replayed or reflected as the other's.
#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace mixloom::hostkey {

// 32 random bytes as 64 lower-case hexadecimal digits.
inline constexpr int keyBytes = 32;

// <configuration folder>/Mixloom/velarium-<port>.key, where the folder is
// $XDG_CONFIG_HOME when that is an absolute path, else ~/.config (on macOS,
// the user's application-data folder).
juce::File fileFor(int port);

// A fresh nonce: 32 random bytes as 64 lower-case hexadecimal digits; empty
// when the system gave no random bytes.
juce::String makeNonce();
// Whether `text` has a nonce's form.
bool isNonce(const juce::String& text);

enum class Side { host, lane };
// The proof of `side` for the pair of nonces, as 64 lower-case hexadecimal
// digits; empty for an empty key.
juce::String proof(const juce::String& key, Side side, const juce::String& laneNonce, const juce::String& hostNonce);
// Whether `presented` is the proof of `side`; false for an empty key or a
// nonce of the wrong form.
bool proves(const juce::String& key, Side side, const juce::String& laneNonce, const juce::String& hostNonce,
            const juce::String& presented);

// A fresh key from the system's random source; empty when none could be had.
juce::String generate();

// The file a program wrote, known by its device and inode as well as by the key.
struct WrittenFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool valid = false;
};

// Writes the key into a new file (created exclusively, mode 0600) for the
// port; a file left by an earlier program on the port is replaced. Invalid
// when the file cannot be written (the reason is logged).
WrittenFile createFileFor(int port, const juce::String& key);

// The key of the file for the port; empty when there is none or it is unreadable.
juce::String readFor(int port);

// Whether `presented` equals `expected`, in a time that does not depend on
// where they differ. An empty expected key matches nothing.
bool matches(const juce::String& expected, const juce::String& presented);

// Removes the file for the port at the end of a program that made it, unless
// it is no longer the file that program wrote or no longer holds its key.
void removeFileFor(int port, const juce::String& key, const WrittenFile& written);

}  // namespace mixloom::hostkey
