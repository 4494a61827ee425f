#pragma once
// A soft assertion: `if (!corvaneCheck(ok, "why")) return;` logs "why" at
// ERROR when ok is false and lets the caller skip the step instead of throwing.
//
// Threads: any.
#include <juce_core/juce_core.h>

namespace mixloom {

bool corvaneCheck(bool condition, const juce::String& message);

}  // namespace mixloom
