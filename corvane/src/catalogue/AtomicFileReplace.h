#pragma once
// Replaces a file's whole content so that a reader sees either the old file
// or the new one, never a mix or a cut-short file: the bytes go to a hidden
// file beside the target, are made durable and read back, and only then is
// that file renamed over the target.
//
// Threads: any; two callers replacing one file each leave a whole file, the
// later rename wins.
#include <juce_core/juce_core.h>

// False, with the target as it was and nothing left beside it, when any step
// fails (folder not writable, disk full, a read-back that differs).
bool replaceFileAtomically(const juce::File& target, const juce::MemoryBlock& content);
