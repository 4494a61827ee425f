#pragma once
// The `Mixloom` classes are the addon library's native interface: other
// native code links against pulsewright.node and calls them directly. The
// addon is built with hidden visibility, so these classes opt back in; the
// addon links this static core whole so that none of them is dropped.
#define MIXLOOM_EXPORT __attribute__((visibility("default")))
