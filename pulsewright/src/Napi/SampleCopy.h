#pragma once
// The one copy of a caller's samples that a request keeps (the caller may
// reuse its array as soon as the call returns). It runs on the JavaScript
// thread, where its cost is mostly the first touch of fresh memory: an hour
// at 44.1 kHz is 635 MB, a hundred and fifty thousand page faults. Asking for
// huge pages for the copy cuts those to a few hundred where the kernel
// allows them; the samples are the same either way.
#include <napi.h>

#include <vector>

namespace pulsewright {

std::vector<float> copySamples(const Napi::Float32Array& array);

}  // namespace pulsewright
