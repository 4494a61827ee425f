/*
 * Drives AudioEncoder through its life cycle on real files and judges the result with outside
 * tools such as flac, metaflac and ffprobe as well as by the encoder's own counters. The working
 * order is construct, start(), process() for each block, an optional flush(), then close() or
 * finish(). The constructor opens the codec and start() opens the file, so their failures show at
 * different points. Each test that writes has its own TempFolder; one also changes the
 * process-wide file-size limit and must put it back.
 */
#include "AudioEncoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "EncoderTestSupport.h"
#include "TempFolder.h"
#include "TestFiles.h"

using namespace amberlode;
using namespace amberlode::testing;
using mixloom_test::TempFolder;

namespace {

// Only these two settings are chosen here; the rest keep the defaults of EncoderOptions, and tests
// that need more change the returned copy.
EncoderOptions optionsWith(int channels = 2, int bitDepth = 16) {
  EncoderOptions options;
  options.channels = channels;
  options.bitDepth = bitDepth;
  return options;
}

std::string extensionOf(AudioFormat format) {
  switch (format) {
    case AudioFormat::FLAC: return ".flac";
    case AudioFormat::MP3: return ".mp3";
    case AudioFormat::AAC: return ".aac";
    case AudioFormat::OGG: return ".ogg";
    // WAV leaves the switch for the final return, which also gives the function a value on every
    // path. With no default label, compilers can warn when a new format is not listed.
    case AudioFormat::WAV: break;
  }
  return ".wav";
}

// A started WAV encoder that hands its file back on close, holding `frames`.
std::unique_ptr<AudioEncoder> extractingWav(const std::string& path, size_t frames) {
  EncoderOptions options = optionsWith();
  options.extractAndDelete = true;
  auto encoder = std::make_unique<AudioEncoder>(path, AudioFormat::WAV, options);
  // Throws because the fatal gtest assertions return void and cannot be used in a function that
  // returns a value.
  if (!encoder->start()) throw std::runtime_error("start failed");
  pushTestSignal(*encoder, frames, 1);
  return encoder;
}

}  // namespace

TEST(AudioEncoder, RefusesWorkBeforeStartAndASecondStart) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("a.wav");
  AudioEncoder encoder(path, AudioFormat::WAV, optionsWith());
  auto block = testBlock(0, 256);
  EXPECT_FALSE(encoder.process(block));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written before start";
  // Closing an encoder that never started is harmless, and the start() below must still succeed.
  EXPECT_TRUE(encoder.close().empty());

  ASSERT_TRUE(encoder.start());
  // The refused second start must leave the first session intact, which the next process() call
  // shows.
  EXPECT_FALSE(encoder.start());
  EXPECT_EQ(encoder.getLastError(), "File is already open");
  EXPECT_TRUE(encoder.process(block));
  EXPECT_TRUE(encoder.close().empty());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(AudioEncoder, RejectsChannelCountsOtherThanOneAndTwo) {
  TempFolder dir("amberlode-encoder");
  for (int channels : {0, -1, 3, 6}) {
    SCOPED_TRACE(channels);
    try {
      AudioEncoder encoder(dir.path("x.wav"), AudioFormat::WAV, optionsWith(channels));
      // FAIL() returns from the test and does not throw, so the catch below never sees it.
      FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unsupported channel count: " + std::to_string(channels) + " (an encoder takes 1 or 2 channels)");
    }
  }
}

TEST(AudioEncoder, ConstructorFailuresCarryFfmpegsReason) {
  TempFolder dir("amberlode-encoder");
  EncoderOptions badRate = optionsWith();
  // MP3 has no such sample rate, so opening the codec fails in the constructor, before any
  // start().
  badRate.sampleRate = 12345;
  try {
    AudioEncoder encoder(dir.path("x.mp3"), AudioFormat::MP3, badRate);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 is a starts-with check. Only the prefix is fixed, since the rest is
    // FFmpeg's own text.
    EXPECT_EQ(std::string(e.what()).rfind("Could not open codec: ", 0), 0u) << e.what();
  }
}

TEST(AudioEncoder, StartOnAnUnwritablePathKeepsTheReason) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("missing-folder/out.flac");
  // Construction succeeds although the folder is missing, because the path is first opened by
  // start().
  AudioEncoder encoder(path, AudioFormat::FLAC, optionsWith());
  EXPECT_FALSE(encoder.start());
  EXPECT_EQ(encoder.getLastError().rfind("Failed to open output file '" + path + "': ", 0), 0u)
      << encoder.getLastError();
  // FFmpeg reports system errors as negative errno values, and -2 is "no such file or directory".
  EXPECT_NE(encoder.getLastError().find("(code: -2)"), std::string::npos) << encoder.getLastError();
  EXPECT_FALSE(encoder.isOpen());
}

TEST(AudioEncoder, AacCollectsWholeFramesAndFlushesTheRest) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("a.aac");
  AudioEncoder encoder(path, AudioFormat::AAC, optionsWith());
  ASSERT_TRUE(encoder.start());
  // The counts below rest on this frame size. The first 1000 samples do not fill a frame and all
  // wait; with the next 1000 there are 2000, of which 1024 go out and 976 stay.
  ASSERT_EQ(encoder.getCodecContext()->frame_size, 1024);
  auto first = testBlock(0, 1000);
  ASSERT_TRUE(encoder.process(first));
  EXPECT_EQ(encoder.getSamplesWritten(), 0);
  EXPECT_EQ(encoder.getBufferedCount(), 1000);
  auto second = testBlock(1000, 1000);
  ASSERT_TRUE(encoder.process(second));
  EXPECT_EQ(encoder.getSamplesWritten(), 1024);
  EXPECT_EQ(encoder.getBufferedCount(), 976);
  // The 976 left over go out as a short last frame. They are counted by their real length, so the
  // total is 2000 and not two full frames, 2048.
  ASSERT_TRUE(encoder.flush());
  EXPECT_EQ(encoder.getSamplesWritten(), 2000);
  EXPECT_EQ(encoder.getBufferedCount(), 0);
  encoder.close();
  // Decoded sizes count values over both channels, hence the division by two. The result may be
  // longer than the input because ADTS cannot tell a decoder to drop the priming.
  EXPECT_GE(decodeWithFfmpeg(path).size() / 2, 2000u);
}

TEST(AudioEncoder, WavWritesEveryBlockAsItsOwnFrameAndKeepsTakingAudioAfterFlush) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("a.wav");
  AudioEncoder encoder(path, AudioFormat::WAV, optionsWith());
  ASSERT_TRUE(encoder.start());
  pushTestSignal(encoder, 777, 3);
  EXPECT_EQ(encoder.getSamplesWritten(), 3 * 777);
  // PCM has no fixed frame size, so a block of 777 goes out at once and nothing waits for a later
  // call.
  EXPECT_EQ(encoder.getBufferedCount(), 0);
  ASSERT_TRUE(encoder.flush());
  // The block starts at frame 2331, where the signal stopped. For PCM a flush does not end the
  // stream, so the file finally holds 2831 frames, or 5662 values.
  auto more = testBlock(3 * 777, 500);
  ASSERT_TRUE(encoder.process(more));
  encoder.close();
  EXPECT_EQ(decodeWithFfmpeg(path).size(), 2u * (3 * 777 + 500));
}

TEST(AudioEncoder, CompressedEncoderRefusesAudioAfterADrainedFlush) {
  TempFolder dir("amberlode-encoder");
  for (AudioFormat format : {AudioFormat::FLAC, AudioFormat::MP3, AudioFormat::AAC, AudioFormat::OGG}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string path = dir.path("drained" + extensionOf(format));
    AudioEncoder encoder(path, format, optionsWith());
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, 4096, 4);
    // Flushing drains the codec, and a drained FFmpeg encoder accepts no new frames. Unlike WAV,
    // these formats therefore end their audio here.
    ASSERT_TRUE(encoder.flush());
    ASSERT_TRUE(encoder.flush()) << "a second flush is harmless";
    auto late = testBlock(0, 512);
    // The inner catch checks the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
          try {
            encoder.process(late);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Encoder was already flushed and takes no more audio");
            throw;
          }
        },
        std::runtime_error);
    // The refused block must not be counted: the total stays at 16384.
    EXPECT_EQ(encoder.getSamplesWritten(), 4 * 4096);
  }
}

TEST(AudioEncoder, MonoEncoderIgnoresTheSecondChannel) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("mono.wav");
  // 32-bit output comes back without rounding, which allows the exact comparison below.
  AudioEncoder encoder(path, AudioFormat::WAV, optionsWith(1, 32));
  ASSERT_TRUE(encoder.start());
  pushTestSignal(encoder, 1000, 2, 2);
  encoder.close();
  const auto decoded = decodeWithFfmpeg(path);
  ASSERT_EQ(decoded.size(), 2000u);
  // One value is expected per frame, taken from channel 0 alone and not from a mix of both
  // channels.
  for (size_t i = 0; i < decoded.size(); ++i) ASSERT_EQ(decoded[i], testSample(0, static_cast<int64_t>(i))) << i;
}

// Codec settings each option maps to, read back from the opened codec.
TEST(AudioEncoder, QualityAndBitRateSettings) {
  // FFmpeg scales quality by 118 (FF_QP2LAMBDA): quality 3 gives 354. Too high a value is capped,
  // for OGG at 10 (1180) and for MP3 at 9 (1062). With vbr off, the MP3 row ignores its quality
  // and expects 320000 bits per second. OGG at 192 expects 590, which is 5 times 118, but without
  // the quality flag. AAC with neither setting gets 128000.
  struct Case {
    AudioFormat format;
    int bitrate;
    int quality;
    bool vbr;
    int64_t expectedBitRate;  // -1: not checked
    bool qscale;
    int globalQuality;
  } cases[] = {
      {AudioFormat::OGG, 0, 3, true, -1, true, 354},
      {AudioFormat::OGG, 0, 12, true, -1, true, 1180},
      {AudioFormat::OGG, 192, -1, true, -1, false, 590},
      {AudioFormat::MP3, 0, 12, true, 320000, true, 9 * 118},
      {AudioFormat::MP3, 0, 2, false, 320000, false, 0},
      {AudioFormat::MP3, 192, -1, true, 192000, false, 0},
      {AudioFormat::AAC, 0, -1, true, 128000, false, 0},
      {AudioFormat::AAC, 96, -1, true, 96000, false, 0},
  };
  TempFolder dir("amberlode-encoder");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " q" + std::to_string(c.quality));
    EncoderOptions options = optionsWith();
    options.bitrate = c.bitrate;
    options.quality = c.quality;
    options.vbr = c.vbr;
    // No start() is needed: the constructor has already opened the codec, so its settings can be
    // read and no audio is written.
    AudioEncoder encoder(dir.path("q" + extensionOf(c.format)), c.format, options);
    const AVCodecContext* codec = encoder.getCodecContext();
    if (c.expectedBitRate >= 0) {
      EXPECT_EQ(codec->bit_rate, c.expectedBitRate);
    }
    EXPECT_EQ((codec->flags & AV_CODEC_FLAG_QSCALE) != 0, c.qscale);
    EXPECT_EQ(codec->global_quality, c.globalQuality);
  }
  AudioEncoder mp3(dir.path("lame.mp3"), AudioFormat::MP3, optionsWith());
  EXPECT_STREQ(mp3.getCodecContext()->codec->name, "libmp3lame");
  // FFmpeg also has a Vorbis encoder of its own, so the name shows that the library one was
  // chosen.
  AudioEncoder ogg(dir.path("vorbis.ogg"), AudioFormat::OGG, optionsWith());
  EXPECT_STREQ(ogg.getCodecContext()->codec->name, "libvorbis");
}

// Every sample pushed comes back, also when the blocks are whole multiples of
// the codec frame (the case where nothing is left buffered at flush time).
TEST(AudioEncoder, DecodedLengthMatchesPushedLength) {
  // MP3 frames hold 1152 samples. Twenty blocks of 1152 leave nothing over, while 11 blocks of
  // 2048 make 22528 samples, which is 19 frames and a rest of 640 that only the flush can send.
  struct Case {
    AudioFormat format;
    size_t block;
    int blocks;
    bool exact;  // false: at least the pushed length (ADTS keeps priming)
  } cases[] = {
      {AudioFormat::FLAC, 4608, 5, true},  {AudioFormat::FLAC, 1000, 23, true},
      {AudioFormat::MP3, 1152, 20, true},  {AudioFormat::MP3, 2048, 11, true},
      {AudioFormat::AAC, 1024, 20, false}, {AudioFormat::AAC, 2048, 11, false},
      {AudioFormat::AAC, 1000, 21, false}, {AudioFormat::WAV, 2048, 11, true},
      {AudioFormat::OGG, 2048, 11, true},  {AudioFormat::OGG, 1024, 7, true},
  };
  TempFolder dir("amberlode-encoder");
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.block) + "x" + std::to_string(c.blocks) + extensionOf(c.format);
    SCOPED_TRACE(name);
    const std::string path = dir.path(name);
    AudioEncoder encoder(path, c.format, optionsWith());
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, c.block, c.blocks);
    ASSERT_TRUE(encoder.flush());
    encoder.close();
    const size_t pushed = c.block * static_cast<size_t>(c.blocks);
    const auto samples = c.format == AudioFormat::OGG ? decodeWithSox(path) : decodeWithFfmpeg(path);
    const size_t decoded = samples.size() / 2;
    if (c.exact) {
      EXPECT_EQ(decoded, pushed);
    } else {
      EXPECT_GE(decoded, pushed);
      // Priming and the padding of the last frame may add up to three AAC frames: 20480 pushed
      // samples may decode to at most 23552.
      EXPECT_LE(decoded, pushed + 3 * 1024);
    }
  }
}

TEST(AudioEncoder, FlacCarriesItsSampleCountAndMd5) {
  TempFolder dir("amberlode-encoder");
  // The total is known only once the last frame is encoded, so the file header has to be completed
  // at the end. Different block sizes check that this works however the audio was cut; for 333 the
  // header must say 3996.
  for (size_t block : {size_t{4608}, size_t{2048}, size_t{333}}) {
    SCOPED_TRACE(block);
    const std::string path = dir.path("check" + std::to_string(block) + ".flac");
    AudioEncoder encoder(path, AudioFormat::FLAC, optionsWith());
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, block, 12);
    ASSERT_TRUE(encoder.flush());
    encoder.close();
    const auto verify = runCommand("flac -t -s " + shellQuote(path));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // When the MD5 is unset, flac can only warn that it has nothing to compare with, so the exit
    // status alone would not reveal it.
    EXPECT_EQ(verify.output.find("WARNING"), std::string::npos) << verify.output;
    const auto total = runCommand("metaflac --show-total-samples --show-md5sum " + shellQuote(path));
    // metaflac prints the sample count on the first line and the MD5 on the second.
    EXPECT_EQ(total.output.substr(0, total.output.find('\n')), std::to_string(block * 12));
    EXPECT_EQ(total.output.find("00000000000000000000000000000000"), std::string::npos) << total.output;
  }
}

TEST(AudioEncoder, LosslessOutputKeepsTheSamples) {
  // The tolerance is one step of the integer format, 1/32768 for 16 bits and 1/8388608 for 24. The
  // 32-bit file must match exactly.
  struct Case {
    AudioFormat format;
    int bitDepth;
    double tolerance;
  } cases[] = {
      {AudioFormat::FLAC, 16, 1.0 / 32768},     {AudioFormat::FLAC, 24, 1.0 / 8388608},
      {AudioFormat::WAV, 16, 1.0 / 32768},      {AudioFormat::WAV, 24, 1.0 / 8388608},
      {AudioFormat::WAV, 32, 0.0},
  };
  TempFolder dir("amberlode-encoder");
  for (const Case& c : cases) {
    const std::string path = dir.path("lossless" + std::to_string(c.bitDepth) + extensionOf(c.format));
    SCOPED_TRACE(path);
    AudioEncoder encoder(path, c.format, optionsWith(2, c.bitDepth));
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, 1500, 7);
    ASSERT_TRUE(encoder.flush());
    encoder.close();
    const auto decoded = decodeWithFfmpeg(path);
    ASSERT_EQ(decoded.size(), 2u * 1500 * 7);
    double worst = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      // Decoded values alternate between left and right: index 5 is channel 1 of frame 2.
      worst = std::max(worst, std::abs(double(decoded[i]) - testSample(int(i % 2), int64_t(i / 2))));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// The file must not depend on how the host happened to cut the audio.
TEST(AudioEncoder, OutputDoesNotDependOnBlockSizes) {
  TempFolder dir("amberlode-encoder");
  for (AudioFormat format : {AudioFormat::FLAC, AudioFormat::WAV, AudioFormat::MP3}) {
    std::vector<std::vector<uint8_t>> files;
    // Each size divides 30000 evenly, giving 1, 12 and 30000 blocks. A size that leaves a
    // remainder would push less audio and make the files differ for that reason alone.
    for (size_t block : {size_t{30000}, size_t{2500}, size_t{1}}) {
      const std::string path = dir.path("cut" + std::to_string(block) + extensionOf(format));
      AudioEncoder encoder(path, format, optionsWith());
      ASSERT_TRUE(encoder.start());
      const int blocks = static_cast<int>(30000 / block);
      pushTestSignal(encoder, block, blocks);
      ASSERT_TRUE(encoder.flush());
      encoder.close();
      files.push_back(readBytes(path));
    }
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(files[0], files[2]);
  }
}

TEST(AudioEncoder, CloseWithoutFlushStillWritesTheTail) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("tail.flac");
  AudioEncoder encoder(path, AudioFormat::FLAC, optionsWith());
  ASSERT_TRUE(encoder.start());
  pushTestSignal(encoder, 1000, 3);
  // All 3000 frames are still waiting for a full FLAC frame, so close() has to encode and drain
  // them itself or the file would hold no audio.
  EXPECT_EQ(encoder.getBufferedCount(), 3000);
  encoder.close();
  EXPECT_EQ(decodeWithFfmpeg(path).size(), 6000u);
  EXPECT_EQ(runCommand("flac -t -s " + shellQuote(path)).status, 0);
}

TEST(AudioEncoder, ExtractAndDeleteHandsBackTheFileAndRemovesIt) {
  TempFolder dir("amberlode-encoder");
  const std::string kept = dir.path("kept.flac");
  const std::string extracted = dir.path("extracted.flac");
  // The order matters: the run that keeps its file comes first, because the second run compares
  // its returned bytes with that file.
  for (bool extract : {false, true}) {
    EncoderOptions options = optionsWith();
    options.extractAndDelete = extract;
    const std::string& path = extract ? extracted : kept;
    AudioEncoder encoder(path, AudioFormat::FLAC, options);
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, 2048, 4);
    ASSERT_TRUE(encoder.flush());
    const std::vector<uint8_t> bytes = encoder.close();
    EXPECT_FALSE(encoder.isOpen());
    if (extract) {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(bytes, readBytes(kept)) << "the same audio makes the same file";
    } else {
      EXPECT_TRUE(bytes.empty());
      EXPECT_TRUE(std::filesystem::exists(path));
    }
  }
}

// An owner that goes away finishes the recording: the file is complete (the
// same bytes close() writes) and stays, even when it was to be handed back.
TEST(AudioEncoder, FinishCompletesAndKeepsTheFileEvenWhenItWasToBeExtracted) {
  TempFolder dir("amberlode-encoder");
  const std::string closed = dir.path("closed.flac");
  const std::string finished = dir.path("finished.flac");
  for (const std::string& path : {closed, finished}) {
    EncoderOptions options = optionsWith();
    // Only the finish() run asks for extraction; the other is an ordinary close() that supplies
    // the reference bytes. Neither run calls flush(), so both ways of ending must write whatever
    // is still buffered.
    options.extractAndDelete = path == finished;
    AudioEncoder encoder(path, AudioFormat::FLAC, options);
    ASSERT_TRUE(encoder.start());
    pushTestSignal(encoder, 2048, 4);
    if (path == finished) {
      encoder.finish();
      EXPECT_FALSE(encoder.isOpen());
      encoder.finish();  // a second finish does nothing
      EXPECT_TRUE(encoder.close().empty()) << "nothing left to hand back";
    } else {
      encoder.close();
    }
  }
  ASSERT_TRUE(std::filesystem::exists(finished));
  EXPECT_EQ(readBytes(finished), readBytes(closed));
  EXPECT_EQ(runCommand("flac -t -s " + shellQuote(finished)).status, 0);
}

// When the finished file cannot be read back, what is at its path stays.
TEST(AudioEncoder, FailedReadBackKeepsWhatIsThere) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("moved.wav");
  auto encoder = extractingWav(path, 2048);
  // On POSIX systems this removes only the name. The encoder can go on writing to its open file,
  // so the failure comes when close() opens the path again and finds a directory there.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::ofstream(path + "/precious.txt") << "keep me";
  try {
    encoder->close();
    FAIL() << "close succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file for reading: " + path);
  }
  EXPECT_TRUE(std::filesystem::exists(path + "/precious.txt"));
  // The file was finished before the read-back failed, so the encoder counts as closed although
  // close() threw. A failed trailer, tested next, leaves it open.
  EXPECT_FALSE(encoder->isOpen());
}

// A file-size limit makes the operating system refuse the trailer's write.
TEST(AudioEncoder, FailedTrailerIsReportedAndTheFileKept) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("limited.wav");
  auto encoder = extractingWav(path, 8192);  // 32 KiB: still in the output buffer

  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  // By default this signal kills the process. Ignored, it lets the oversized write fail with an
  // error that FFmpeg can report.
  const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // Only the soft limit is lowered. With the hard limit untouched, the process may raise it again
  // afterwards. The 32768 bytes of audio are well over 4096.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // A flag is used in place of FAIL(), whose early return would skip the restoring lines and leave
  // the limit in force for later tests.
  bool threw = false;
  try {
    encoder->close();
  } catch (const std::runtime_error& e) {
    threw = true;
    EXPECT_EQ(std::string(e.what()).rfind("Error writing trailer: ", 0), 0u) << e.what();
  }
  // Restored before the checks and before the encoder is destroyed, so neither runs under the
  // limit.
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(encoder->isOpen()) << "the contexts stay for the destructor";
}

// The size fields of WAV are 32 bits: the encoder refuses whole blocks rather
// than let them wrap. A small limit stands in for the 4 GiB one.
TEST(AudioEncoder, WavRefusesToGrowPastItsSizeLimit) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("limit.wav");
  // An encoder that gets no audio leaves only the header, whose size is measured here so that the
  // limit does not depend on a fixed number.
  AudioEncoder reference(dir.path("header.wav"), AudioFormat::WAV, optionsWith());
  ASSERT_TRUE(reference.start());
  reference.close();
  const uint64_t header = std::filesystem::file_size(dir.path("header.wav"));

  const uint64_t limit = header + 4 * 1000 * 4;  // room for 4000 stereo 16-bit frames
  AudioEncoder encoder(path, AudioFormat::WAV, optionsWith(), limit);
  ASSERT_TRUE(encoder.start());
  pushTestSignal(encoder, 1000, 3);
  // With 3000 frames written, 4000 bytes are left and 1001 frames need 4004. The block must be
  // refused whole: had any part of it been written, the 1000 frames that follow would no longer
  // fit.
  auto overflowing = testBlock(3000, 1001);
  EXPECT_THROW(encoder.process(overflowing), std::runtime_error);
  auto fitting = testBlock(3000, 1000);
  EXPECT_TRUE(encoder.process(fitting));
  // The file now stands exactly at the limit, which is itself allowed, so even one more frame of 4
  // bytes is too much.
  auto oneMore = testBlock(4000, 1);
  EXPECT_THROW(encoder.process(oneMore), std::runtime_error);
  encoder.close();
  EXPECT_EQ(std::filesystem::file_size(path), limit);
  const auto decoded = decodeWithFfmpeg(path);
  EXPECT_EQ(decoded.size(), 2u * 4000);
  // Also checks the length that ffprobe reports for the stream, in frames, and not just the bytes
  // on disk.
  const auto probe = runCommand("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + shellQuote(path));
  EXPECT_EQ(probe.output, "4000\n");
}

TEST(AudioEncoder, WavLimitIsTheLargestFileA32BitSizeFieldDescribes) {
  // The RIFF size field leaves out the first 8 bytes, the tag and the field itself, so the largest
  // file is 4294967303 bytes.
  EXPECT_EQ(AudioEncoder::kWavFileSizeLimit - 8, uint64_t{0xFFFFFFFF});
}

// Each operation holds the encoder's own lock, so blocks from two threads
// arrive whole and none is lost.
TEST(AudioEncoder, TwoThreadsMayShareOneEncoder) {
  TempFolder dir("amberlode-encoder");
  const std::string path = dir.path("shared.flac");
  AudioEncoder encoder(path, AudioFormat::FLAC, optionsWith());
  ASSERT_TRUE(encoder.start());
  auto pushMany = [&encoder] { pushTestSignal(encoder, 700, 40); };
  std::thread first(pushMany);
  std::thread second(pushMany);
  // Both threads must be done before the flush, since a drained FLAC encoder throws on more audio
  // and an exception leaving a thread ends the process.
  first.join();
  second.join();
  ASSERT_TRUE(encoder.flush());
  encoder.close();
  // The order in which the blocks interleave is not fixed, so only the length is checked: two
  // times 28000 frames, in two channels.
  EXPECT_EQ(decodeWithFfmpeg(path).size(), 2u * 2 * 700 * 40);
}
