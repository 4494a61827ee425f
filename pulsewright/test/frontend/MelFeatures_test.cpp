/*
 * Checks the spectrogram, mel filterbank and mel scale code against torchaudio and against values
 * worked out by hand. The comparison tests queue one JSON request per case on a
 * TorchaudioReference, compute their own tensor at the same step, then call run() once and pair
 * results with tensors by index, so both lists must grow in the same order. MelCase holds one set
 * of settings and yields both the request and the module under test, which keeps the two sides in
 * agreement. The later tests need no reference: they pin default lengths, error messages, frame
 * counts, padding and scaling with numbers small enough to follow.
 */
#include "MelFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <ATen/ATen.h>

#include "TestSignal.h"
#include "TorchaudioReference.h"

namespace {

using frontend_test::TorchaudioReference;
using frontend_test::testSignal;
using frontend_test::worstExcess;

std::string number(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// Nothing is escaped, so the text must hold no quote or backslash; the mode, norm and scale names
// used here do not.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The cases fill this by position, so the order of the fields is part of every initialiser list
// below. A win_length or hop_length of -1 asks for the default length.
struct MelCase {
  int64_t sample_rate, n_fft, win_length, hop_length;
  double f_min;
  // Left empty, it is written as JSON null, and the module takes half the sample rate.
  std::optional<double> f_max;
  int32_t pad;
  int64_t n_mels;
  // The exponent put on the magnitude; 0 keeps the complex spectrum instead.
  double power;
  // A word rather than a flag: "window" and "frame_length" select a scaling, while "", "true" and
  // "false" leave the values unscaled.
  std::string normalized;
  bool center;
  std::string pad_mode, norm, mel_scale;

  // The input argument is a ready "key": value fragment that is spliced in as it stands, whereas
  // kind is a bare word and gets its quotes here.
  std::string json(const std::string& kind, const std::string& input) const {
    std::ostringstream text;
    text << "{\"kind\": " << quoted(kind) << ", " << input << ", \"sample_rate\": " << sample_rate
         << ", \"n_fft\": " << n_fft << ", \"win_length\": " << win_length << ", \"hop_length\": " << hop_length
         << ", \"f_min\": " << number(f_min) << ", \"f_max\": " << (f_max ? number(*f_max) : "null")
         << ", \"pad\": " << pad << ", \"n_mels\": " << n_mels << ", \"power\": " << number(power)
         << ", \"normalized\": " << quoted(normalized) << ", \"center\": " << (center ? "true" : "false")
         << ", \"pad_mode\": " << quoted(pad_mode) << ", \"norm\": " << quoted(norm)
         << ", \"mel_scale\": " << quoted(mel_scale) << "}";
    return text.str();
  }
  // Labels a failing case with its settings; the null input stands in for the signal's fragment,
  // which the label does not need.
  std::string describe() const { return json("case", "\"input\": null"); }

  MelSpectrogramImpl mel() const {
    return MelSpectrogramImpl(sample_rate, n_fft, win_length, hop_length, f_min, f_max, pad, n_mels, power,
                              normalized, center, pad_mode, norm, mel_scale, at::kFloat);
  }
  // Drops the mel fields and the sample rate, which a plain spectrogram has no use for, and asks
  // for the one-sided spectrum.
  SpectrogramImpl spec() const {
    return SpectrogramImpl(n_fft, win_length, hop_length, pad, power, normalized, center, pad_mode, true, at::kFloat);
  }
};

TEST(MelSpectrogram, MatchesTorchaudioOverTheSettingsGrid) {
  TorchaudioReference reference;
  // Half a second of signal; with a hop of 128 and centring that gives 1 + 11025 / 128 = 87
  // frames.
  const at::Tensor signal = testSignal(11025, 22050);
  // Registered once and shared by all the requests of this test.
  const std::string input = reference.input(signal);
  std::vector<MelCase> cases;
  // 2 scales, 2 norms, 3 normalisations, 3 powers and 2 pad modes make 72 cases, to which the
  // three below are added.
  for (const char* scale : {"htk", "slaney"})
    for (const char* norm : {"", "slaney"})
      for (const char* normalized : {"false", "frame_length", "window"})
        for (double power : {0.0, 1.0, 2.0})
          for (const char* mode : {"reflect", "constant"})
            cases.push_back({22050, 512, -1, 128, 20.0, std::nullopt, 0, 40, power, normalized, true, mode, norm,
                             scale});
  // The beat pipeline's own settings, and odd window, pad, range and centring.
  cases.push_back({44100, 2048, -1, 441, 30.0, 11000.0, 0, 128, 1.0, "frame_length", true, "reflect", "", "slaney"});
  // The window is shorter than the FFT, and the hop of -1 becomes half the window, 150. Without
  // centring, pad 3 lengthens the signal to 11031 samples, giving 1 + (11031 - 400) / 150 = 71
  // frames.
  cases.push_back({22050, 400, 300, -1, 0.0, 8000.0, 3, 64, 2.0, "window", false, "reflect", "slaney", "htk"});
  // The odd sample rate puts the default upper limit at 11025.5 Hz, which an integer halving would
  // miss, and the negative pad has to leave the signal as it is.
  cases.push_back({22051, 1024, 1024, 256, 100.0, std::nullopt, -5, 96, 1.5, "", true, "constant", "slaney", "slaney"});

  std::vector<at::Tensor> ours;
  for (const MelCase& c : cases) {
    // Request and own result are appended in the same pass, so index i means the same case in both
    // lists.
    reference.add(c.json("melspec", input));
    ours.push_back(c.mel().forward(signal));
  }
  const auto results = reference.run();
  // Fatal on purpose, since the loop below indexes results by the number of cases.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].describe());
    EXPECT_EQ(ours[i].sizes().vec(), results[i].shape);
    // Zero is the pass mark: a positive value means that some element lies further from the
    // reference than is allowed.
    EXPECT_LE(worstExcess(ours[i], results[i]), 0.0);
  }
}

// Spectra and filterbanks go through one reference run: results 0 to 2 are the spectra and 3 to 6
// the banks, which is the index the trace prints.
TEST(MelSpectrogram, SpectrogramAndBankMatchTorchaudioForBatchesAndRanges) {
  TorchaudioReference reference;
  // Four different signals under two leading batch dimensions, so that mixed-up rows or a lost
  // dimension would show.
  const at::Tensor batch = at::stack({testSignal(6000, 16000, 1), testSignal(6000, 16000, 2),
                                      testSignal(6000, 16000, 3), testSignal(6000, 16000, 4)})
                               .view({2, 2, 6000});
  const std::string input = reference.input(batch);
  // The zeros for f_min and n_mels are mere fillers that spec() ignores. An odd FFT of 255 gives
  // 255 / 2 + 1 = 128 bins, and the made-up pad mode goes through because nothing is padded for
  // centring when center is false.
  const std::vector<MelCase> spectra = {
      {16000, 256, -1, -1, 0, std::nullopt, 0, 0, 1.0, "window", true, "reflect", "", "htk"},
      {16000, 255, 200, 64, 0, std::nullopt, 2, 0, 0.0, "frame_length", true, "constant", "", "htk"},
      {16000, 512, 512, 100, 0, std::nullopt, 0, 0, 2.0, "", false, "whatever", "", "htk"},
  };
  std::vector<at::Tensor> ours;
  for (const MelCase& c : spectra) {
    reference.add(c.json("spectrogram", input));
    ours.push_back(c.spec().forward(batch));
  }
  // The upper limit is a plain double here, as the filterbank function is handed a resolved range.
  struct Bank {
    int64_t n_freqs;
    double f_min, f_max;
    int64_t n_mels, sample_rate;
    std::string norm, mel_scale;
  };
  // n_freqs is the one-sided bin count, such as 2048 / 2 + 1 = 1025. The last bank spells its norm
  // with a capital, which has to count as no norm.
  const std::vector<Bank> banks = {{1025, 30.0, 11000.0, 128, 44100, "", "slaney"},
                                   {513, 0.0, 11025.5, 80, 22051, "slaney", "slaney"},
                                   {201, 50.0, 4000.0, 23, 8000, "slaney", "htk"},
                                   {257, 0.0, 8000.0, 40, 16000, "Slaney", "htk"}};
  for (const Bank& b : banks) {
    std::ostringstream json;
    json << "{\"kind\": \"fbanks\", \"n_freqs\": " << b.n_freqs << ", \"f_min\": " << number(b.f_min)
         << ", \"f_max\": " << number(b.f_max) << ", \"n_mels\": " << b.n_mels
         << ", \"sample_rate\": " << b.sample_rate << ", \"norm\": " << quoted(b.norm)
         << ", \"mel_scale\": " << quoted(b.mel_scale) << "}";
    reference.add(json.str());
    ours.push_back(melscale_fbanks(b.n_freqs, b.f_min, b.f_max, b.n_mels, b.sample_rate, b.norm, b.mel_scale,
                                   at::kFloat));
  }
  const auto results = reference.run();
  ASSERT_EQ(results.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours[i].sizes().vec(), results[i].shape);
    EXPECT_LE(worstExcess(ours[i], results[i]), 0.0);
  }
}

TEST(MelSpectrogram, ResolvesDefaultLengthsAndRange) {
  // A win_length of -1 takes the FFT size, and a hop_length of -1 takes half the resulting window.
  const SpectrogramImpl full(2048, -1, -1, 0, 1.0, "", true, "reflect", true, at::kFloat);
  EXPECT_EQ(full.win_length, 2048);
  EXPECT_EQ(full.hop_length, 1024);
  EXPECT_EQ(full.window.size(0), 2048);
  // The hop follows the window and not the FFT: 1025 / 2 drops the half and gives 512, where half
  // the FFT would be 1024.
  const SpectrogramImpl odd(2048, 1025, -1, 0, 1.0, "", true, "reflect", true, at::kFloat);
  EXPECT_EQ(odd.hop_length, 512);

  const MelSpectrogramImpl mel(22051, 1024, -1, -1, 0.0, std::nullopt, 0, 32, 2.0, "", true, "reflect", "", "htk",
                               at::kFloat);
  EXPECT_EQ(mel.win_length, 1024);
  EXPECT_EQ(mel.hop_length, 512);
  // The halving is done in floating point; an integer division of 22051 would give 11025. The
  // inner mel scale must end up with the same limit.
  EXPECT_DOUBLE_EQ(mel.f_max, 11025.5);
  EXPECT_DOUBLE_EQ(mel.mel_scale_module->f_max, 11025.5);

  // The periodic Hann window, not the symmetric one.
  const at::Tensor n = at::arange(2048, at::kDouble);
  // Periodic means a division by 2048 and not by 2047. The relative tolerance is zero, so the
  // absolute 1e-6 alone decides, also near the window's zero end.
  EXPECT_TRUE(at::allclose(full.window.to(at::kDouble), 0.5 - 0.5 * at::cos(2 * M_PI * n / 2048.0), 0, 1e-6));

  // Comparing the whole list fixes the dotted names, their order and that there are no further
  // buffers.
  std::vector<std::string> names;
  for (const auto& buffer : mel.named_buffers()) names.push_back(buffer.key());
  EXPECT_EQ(names, (std::vector<std::string>{"spectrogram.window", "mel_scale_module.fb"}));
}

TEST(MelSpectrogram, RejectsBadRangeAndUnknownScale) {
  auto melScale = [](double f_min, double f_max, const std::string& scale) {
    return MelScaleImpl(16, 16000, f_min, f_max, 129, "", scale, at::kFloat);
  };
  // Equal limits are allowed; the range is refused when f_min is strictly greater.
  EXPECT_NO_THROW(melScale(500.0, 500.0, "htk"));
  // Runs the callable and compares the full message. An exception of another type is not caught
  // here, so it fails the test too.
  auto expectMessage = [](auto make, const char* message) {
    try {
      make();
      ADD_FAILURE() << "no exception, expected " << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
  };
  const char* range = "Require f_min <= f_max";
  const char* scale = "mel_scale should be one of 'htk' or 'slaney'.";
  expectMessage([&] { melScale(100.0, 99.0, "htk"); }, range);
  // Both the range and the scale are wrong, and the range message wins, so that check has to come
  // first.
  expectMessage([&] { melScale(100.0, 99.0, "HTK"); }, range);
  expectMessage([&] { melScale(0.0, 8000.0, "HTK"); }, scale);
  // Scale names are case sensitive, and unlike an unknown norm an unknown scale is an error.
  expectMessage([&] { melScale(0.0, 8000.0, "Slaney"); }, scale);
  expectMessage([] { _hz_to_mel(440.0, "mel"); }, scale);
  expectMessage([] { _mel_to_hz(at::ones({2}), "mel"); }, scale);
  // The missing upper limit becomes 8000 before the range is checked, so 9000 is already too high.
  expectMessage(
      [] {
        MelSpectrogramImpl(16000, 256, -1, -1, 9000.0, std::nullopt, 0, 16, 1.0, "", true, "reflect", "", "htk",
                           at::kFloat);
      },
      range);

  // A capitalised norm is simply no normalisation.
  EXPECT_TRUE(at::equal(melscale_fbanks(129, 0, 8000, 16, 16000, "Slaney", "htk", at::kFloat),
                        melscale_fbanks(129, 0, 8000, 16, 16000, "", "htk", at::kFloat)));
}

TEST(MelSpectrogram, MelScalesHitTheirReferenceValues) {
  // Below 1000 Hz the slaney scale is linear with 200 / 3 Hz per mel, so 1000 Hz is 15 but for
  // rounding and 999 Hz is 14.985. Above, it is logarithmic with 27 mels from 1000 to 6400 Hz,
  // hence 15 + 27 = 42.
  EXPECT_DOUBLE_EQ(_hz_to_mel(1000.0, "slaney"), 14.999999999999998);
  EXPECT_DOUBLE_EQ(_hz_to_mel(999.0, "slaney"), 14.985);
  EXPECT_DOUBLE_EQ(_hz_to_mel(6400.0, "slaney"), 42.0);
  // At 700 Hz the htk formula 2595 * log10(1 + f / 700) reduces to 2595 * log10(2).
  EXPECT_DOUBLE_EQ(_hz_to_mel(700.0, "htk"), 781.1728387480312);

  // The values sit on both sides of the slaney scale's bend at 1000 Hz, and include 0 Hz, where
  // the absolute tolerance has to do the work.
  const std::vector<double> freqs = {0.0, 440.0, 999.0, 1000.0, 1001.0, 6400.0, 20000.0};
  for (const char* scale : {"htk", "slaney"}) {
    std::vector<double> mels;
    for (double f : freqs) mels.push_back(_hz_to_mel(f, scale));
    const at::Tensor back = _mel_to_hz(at::tensor(mels, at::kDouble), scale);
    EXPECT_TRUE(at::allclose(back, at::tensor(freqs, at::kDouble), 1e-12, 1e-9)) << scale;
    // Float mels must give float frequencies, not be widened on the way. The tolerance is looser
    // to match: at 20000 Hz it allows 0.02 + 0.001 Hz.
    const at::Tensor backFloat = _mel_to_hz(at::tensor(mels, at::kDouble).to(at::kFloat), scale);
    EXPECT_EQ(backFloat.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::allclose(backFloat.to(at::kDouble), at::tensor(freqs, at::kDouble), 1e-6, 1e-3)) << scale;
  }
}

TEST(MelSpectrogram, TrianglesPeakAtOneOrAtTheirAreaNorm) {
  // 1 Hz bins and corners on whole hertz, so every peak falls on a bin.
  const at::Tensor all_freqs = at::arange(0, 101, at::kDouble);
  // Five corners make three triangles: triangle i rises from corner i, peaks at corner i + 1 and
  // is back at zero at corner i + 2. The first one runs 10, 20, 40.
  const at::Tensor f_pts = at::tensor(std::vector<double>{10, 20, 40, 45, 90}, at::kDouble);
  const at::Tensor fb = _create_triangular_filterbank(all_freqs, f_pts);
  ASSERT_EQ(fb.sizes().vec(), (std::vector<int64_t>{101, 3}));
  EXPECT_GE(fb.min().item<double>(), 0.0);
  EXPECT_LE(fb.max().item<double>(), 1.0);
  for (int64_t i = 0; i < 3; ++i) {
    // With bins 1 Hz apart a corner's frequency is also its row in the bank.
    const int64_t centre = f_pts[i + 1].item<int64_t>();
    EXPECT_DOUBLE_EQ(fb[centre][i].item<double>(), 1.0);
    EXPECT_EQ(fb.select(1, i).argmax().item<int64_t>(), centre);
  }
  // 15 Hz is halfway up from 10 to 20, 30 Hz halfway down from 20 to 40, and 9 Hz lies outside,
  // where the negative slope value has to be cut to zero.
  EXPECT_DOUBLE_EQ(fb[15][0].item<double>(), 0.5);
  EXPECT_DOUBLE_EQ(fb[30][0].item<double>(), 0.5);
  EXPECT_DOUBLE_EQ(fb[9][0].item<double>(), 0.0);

  const at::Tensor plain = melscale_fbanks(513, 0, 8000, 20, 16000, "", "slaney", at::kDouble);
  const at::Tensor area = melscale_fbanks(513, 0, 8000, 20, 16000, "slaney", "slaney", at::kDouble);
  // Twenty bands need 22 corners, evenly spaced in mels and then turned back into hertz.
  const at::Tensor corners = _mel_to_hz(at::linspace(0.0, _hz_to_mel(8000, "slaney"), 22, at::kDouble), "slaney");
  // Upper corners 2 to 21 minus lower corners 0 to 19 give each band's width; a band 100 Hz wide
  // is scaled by 2 / 100 = 0.02, which gives its triangle an area of one.
  const at::Tensor enorm = 2.0 / (corners.slice(0, 2) - corners.slice(0, 0, 20));
  EXPECT_TRUE(at::allclose(area, plain * enorm.unsqueeze(0), 1e-12, 0));
}

TEST(MelSpectrogram, FrameCountsShapesAndPads) {
  const at::Tensor second = testSignal(22050, 22050);
  SpectrogramImpl s1024(1024, -1, 256, 0, 1.0, "", true, "reflect", true, at::kFloat);
  // A centred transform yields 1 + length / hop frames, rounded down: 1 + 22050 / 256 = 87, with
  // 1024 / 2 + 1 = 513 bins.
  EXPECT_EQ(s1024.forward(second).sizes().vec(), (std::vector<int64_t>{513, 87}));
  SpectrogramImpl pipeline(2048, -1, 441, 0, 1.0, "frame_length", true, "reflect", true, at::kFloat);
  EXPECT_EQ(pipeline.forward(testSignal(44100, 44100)).sizes().vec(), (std::vector<int64_t>{1025, 101}));
  SpectrogramImpl twoSided(64, -1, 16, 0, 1.0, "", true, "reflect", false, at::kFloat);
  // The two-sided spectrum keeps all 64 bins instead of 33; the frames are 1 + 160 / 16 = 11.
  EXPECT_EQ(twoSided.forward(second.slice(0, 0, 160)).sizes().vec(), (std::vector<int64_t>{64, 11}));

  // pad 3 adds six samples, enough for one more hop of 256 here; pad -5 adds none.
  const at::Tensor x = testSignal(1020, 16000);
  auto frames = [&](int32_t pad) {
    return SpectrogramImpl(512, -1, 256, pad, 1.0, "", true, "reflect", true, at::kFloat).forward(x).size(-1);
  };
  // 1020 / 256 rounds down to 3 and gives 4 frames; the 1026 samples of the next line reach 4 hops
  // and give 5.
  EXPECT_EQ(frames(0), 4);
  EXPECT_EQ(frames(3), 5);
  EXPECT_EQ(frames(-5), 4);

  MelSpectrogramImpl mel(16000, 256, -1, 128, 0.0, std::nullopt, 0, 24, 2.0, "", true, "reflect", "", "htk",
                               at::kFloat);
  const at::Tensor one = testSignal(1000, 16000);
  // 1 + 1000 / 128 = 8 frames. The leading dimensions of the two batches below have to come back
  // unchanged ahead of bands and frames.
  EXPECT_EQ(mel.forward(one).sizes().vec(), (std::vector<int64_t>{24, 8}));
  EXPECT_EQ(mel.forward(one.repeat({3, 1})).sizes().vec(), (std::vector<int64_t>{3, 24, 8}));
  EXPECT_EQ(mel.forward(one.repeat({2, 3, 1})).sizes().vec(), (std::vector<int64_t>{2, 3, 24, 8}));
  EXPECT_EQ(mel.forward(one).scalar_type(), at::kFloat);
}

TEST(MelSpectrogram, PadModesDifferOnlyAtTheEdges) {
  const at::Tensor x = testSignal(4000, 16000);
  SpectrogramImpl reflect(256, -1, 64, 0, 1.0, "", true, "reflect", true, at::kFloat);
  SpectrogramImpl constant(256, -1, 64, 0, 1.0, "", true, "constant", true, at::kFloat);
  const at::Tensor a = reflect.forward(x);
  const at::Tensor b = constant.forward(x);
  ASSERT_EQ(a.sizes(), b.sizes());
  // 1 + 4000 / 64 = 63 frames, so the slice compared below covers frames 2 to 60.
  const int64_t frames = a.size(1);
  // Frames 0 and 1 start inside the 128-sample centring pad, as do the last
  // two (4000 - 128 = 3872 < 61 * 64 = 3904 <= frame start + 128).
  EXPECT_TRUE(at::equal(a.slice(1, 2, frames - 2), b.slice(1, 2, frames - 2)));
  EXPECT_FALSE(at::allclose(a.slice(1, 0, 1), b.slice(1, 0, 1)));
  EXPECT_FALSE(at::allclose(a.slice(1, frames - 1), b.slice(1, frames - 1)));

  // The mirror must not repeat the edge samples, also for batches.
  const at::Tensor rows = at::stack({x, x.flip(0)});
  // Padding by hand and transforming without centring must equal the centred transform. The extra
  // dimension of one is the channel that the batched pad expects, and 4256 is 4000 + 2 * 128.
  const at::Tensor mirrored = at::reflection_pad1d(rows.view({2, 1, 4000}), {128, 128}).view({2, 4256});
  SpectrogramImpl uncentredReflect(256, -1, 64, 0, 1.0, "", false, "reflect", true, at::kFloat);
  EXPECT_TRUE(at::equal(reflect.forward(rows), uncentredReflect.forward(mirrored)));
  // A signal no longer than half the FFT cannot be mirrored.
  EXPECT_THROW(reflect.forward(x.slice(0, 0, 128)), c10::Error);
  // One sample more than half the FFT is the shortest signal that can be mirrored; it gives 1 +
  // 129 / 64 = 3 frames.
  EXPECT_EQ(reflect.forward(x.slice(0, 0, 129)).size(1), 3);

  // Built outside the try block, because the mode is refused by forward and not by the
  // constructor.
  SpectrogramImpl unknown(256, -1, 64, 0, 1.0, "", true, "replicate", true, at::kFloat);
  try {
    unknown.forward(x);
    ADD_FAILURE() << "replicate accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid pad_mode: replicate");
  }
  // Without centring the pad mode is not consulted, so the same name does no harm.
  SpectrogramImpl uncentred(256, -1, 64, 0, 1.0, "", false, "replicate", true, at::kFloat);
  EXPECT_EQ(uncentred.forward(x).size(1), 1 + (4000 - 256) / 64);
}

TEST(MelSpectrogram, PowersAndNormalisations) {
  const at::Tensor x = testSignal(2000, 16000);
  auto spec = [&](double power, const std::string& normalized) {
    return SpectrogramImpl(256, -1, 64, 0, power, normalized, true, "reflect", true, at::kFloat).forward(x);
  };
  // Power 0 keeps the phase, and the other powers are checked against this one spectrum.
  const at::Tensor complex = spec(0.0, "");
  EXPECT_TRUE(complex.is_complex());
  const at::Tensor magnitude = spec(1.0, "");
  EXPECT_EQ(magnitude.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::allclose(magnitude, complex.abs()));
  EXPECT_TRUE(at::allclose(spec(2.0, ""), magnitude.pow(2), 1e-5, 1e-6));
  // Both words mean no scaling, so the values must be equal to the last bit.
  EXPECT_TRUE(at::equal(spec(1.0, "false"), magnitude));
  EXPECT_TRUE(at::equal(spec(1.0, "true"), magnitude));

  const at::Tensor window = at::hann_window(256, true, at::kFloat);
  // Divides by the root of the window's summed squares; for this window the sum is 3 / 8 * 256 =
  // 96, so the divisor is about 9.8.
  EXPECT_TRUE(at::allclose(spec(1.0, "window"), magnitude / window.pow(2).sum().sqrt(), 1e-5, 1e-7));
  // The divisor is the root of the window length, sqrt(256) = 16.
  EXPECT_TRUE(at::allclose(spec(1.0, "frame_length"), magnitude / 16.0, 1e-5, 1e-7));

  // A complex spectrum converts the bank once and keeps it converted.
  MelScaleImpl mel(16, 16000, 0.0, std::nullopt, 129, "", "htk", at::kFloat);
  const at::Tensor complexMel = mel.forward(complex);
  EXPECT_TRUE(complexMel.is_complex());
  EXPECT_EQ(mel.fb.scalar_type(), at::kComplexFloat);
  // The registered buffer has to follow the member, or the two would hold different banks after
  // the conversion.
  EXPECT_EQ(mel.named_buffers()["fb"].scalar_type(), at::kComplexFloat);
  // The weights are real, so the real part of the result depends on the real part of the spectrum
  // alone. The transposes put frequency last for the product with the bins by bands matrix, then
  // bring the bands back to the front.
  EXPECT_TRUE(at::allclose(at::real(complexMel), at::matmul(at::real(complex).transpose(0, 1),
                                                            at::real(mel.fb)).transpose(0, 1), 1e-5, 1e-6));
}

}  // namespace
