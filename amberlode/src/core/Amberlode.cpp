/*
 * Selects the decoding options for the two whole-file decoders: the float one passes true and the
 * start pts, the 16-bit one keeps the defaults of Options. All decoding happens in
 * WholeFileDecoder.
 */
#include "Amberlode.h"

namespace amberlode {

Amberlode::Amberlode(const std::string& path, int outputSampleRate, long long startPts)
    : WholeFileDecoder(path, outputSampleRate, Options{true, startPts}) {}

Amberlode::Amberlode(const std::vector<uint8_t>& bytes, int outputSampleRate, long long startPts)
    : WholeFileDecoder(bytes, outputSampleRate, Options{true, startPts}) {}

AmberlodeWav::AmberlodeWav(const std::string& path, int outputSampleRate)
    : WholeFileDecoder(path, outputSampleRate, Options{}) {}

AmberlodeWav::AmberlodeWav(const std::vector<uint8_t>& bytes, int outputSampleRate)
    : WholeFileDecoder(bytes, outputSampleRate, Options{}) {}

}  // namespace amberlode
