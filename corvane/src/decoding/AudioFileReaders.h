#pragma once
// The readers decoding offers a file or a file's bytes to: the framework's
// own formats first, FFmpeg for what they turn away (src/platform).
//
// Threads: any; a format manager is used by one thread at a time.
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace corvane {

// The readers in the order a file is offered to them.
void registerDecodingFormats(juce::AudioFormatManager& formatManager);

// A reader for the file, or null when no reader takes it. A FIFO, a device
// or a socket is no audio file here: a reader would wait on it for as long as
// nobody writes to it.
std::unique_ptr<juce::AudioFormatReader> openAudioFile(juce::AudioFormatManager& formatManager,
                                                       const juce::File& file);

// A reader over the bytes of a whole file, or null when no reader takes them.
// The reader reads `data` in place: the block must outlive it.
std::unique_ptr<juce::AudioFormatReader> openAudioData(juce::AudioFormatManager& formatManager,
                                                       const juce::MemoryBlock& data);

// The reader's length in frames, no more than its file can hold.
juce::int64 framesThere(const juce::AudioFormatReader& reader);

}  // namespace corvane
