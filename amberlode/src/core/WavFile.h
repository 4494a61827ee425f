#pragma once

#include <cstdint>

#include "Amberlode.h"

namespace amberlode {

// The 16-bit stereo PCM WAV file convertToWav returns: a 44-byte header and
// the interleaved left/right samples. A mono source is written to both
// sides; channels after the second are left out.

// Whole file size in bytes for framesPerChannel sample frames.
uint64_t stereoWavSize(int64_t framesPerChannel);

// Whether the RIFF and data chunk sizes of such a file fit their 32-bit
// fields (about 1073 million sample frames at most).
bool fitsWavSizeFields(int64_t framesPerChannel);

// Writes the whole file into out, which holds stereoWavSize() bytes.
// Precondition: fitsWavSizeFields(decoded.getSamplesPerChannel()).
void writeStereoWav(const AmberlodeWav& decoded, uint8_t* out);

}  // namespace amberlode
