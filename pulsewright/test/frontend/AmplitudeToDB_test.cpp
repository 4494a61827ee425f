/*
 * Tests the conversion of amplitudes to decibels, first against values worked out by hand and then
 * against torchaudio. The hand-made cases cover the choice of multiplier, the lower bound amin,
 * NaN, the tensor type and the top_db limit. The comparison runs each case here, queues the same
 * input and settings as JSON, and checks all results after a single run of the reference.
 */
#include "AmplitudeToDB.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <ATen/ATen.h>

#include "TorchaudioReference.h"

namespace {

TEST(AmplitudeToDB, PowerScalingValues) {
  AmplitudeToDBImpl db("power", std::nullopt);
  EXPECT_DOUBLE_EQ(db.multiplier, 10.0);
  EXPECT_DOUBLE_EQ(db.amin, 1e-10);
  EXPECT_DOUBLE_EQ(db.ref_value, 1.0);
  EXPECT_DOUBLE_EQ(db.db_multiplier, 0.0);
  // The result is 10 * log10(x): 0.01 gives -20. Both 0 and 1e-12 are raised to amin, 1e-10, and
  // give -100, while NaN must come through the bound unchanged.
  const at::Tensor out = db.forward(at::tensor(std::vector<float>{1.0f, 0.01f, 0.0f, 1e-12f, NAN}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  const auto values = out.accessor<float, 1>();
  EXPECT_FLOAT_EQ(values[0], 0.0f);
  EXPECT_FLOAT_EQ(values[1], -20.0f);
  EXPECT_FLOAT_EQ(values[2], -100.0f);
  EXPECT_FLOAT_EQ(values[3], -100.0f);
  EXPECT_TRUE(std::isnan(values[4]));

  // The name must match "power" exactly; these others, even "Power", get the multiplier 20, so a
  // zero input gives 20 * log10(1e-10) = -200.
  for (const char* stype : {"Power", "magnitude", ""}) {
    AmplitudeToDBImpl amplitude(stype, std::nullopt);
    EXPECT_DOUBLE_EQ(amplitude.multiplier, 20.0) << stype;
    EXPECT_FLOAT_EQ(amplitude.forward(at::zeros({1})).item<float>(), -200.0f) << stype;
  }
  EXPECT_EQ(db.forward(at::ones({2}, at::kDouble)).scalar_type(), at::kDouble);
}

TEST(AmplitudeToDB, TopDbLimitsTheWholeTensor) {
  // Two batch items: only the first reaches 0 dB, so the second is limited
  // by the first item's maximum.
  const at::Tensor x = at::tensor(std::vector<float>{1.0f, 1e-9f, 1e-3f, 1e-12f}).view({2, 1, 1, 2});
  AmplitudeToDBImpl db("power", 80.0);
  const at::Tensor out = db.forward(x).view({-1});
  // Unlimited, the values are 0, -90, -30 and -120 dB. The floor is 0 - 80 = -80 for all four; a
  // limit per item would put the second item's floor at -30 - 80 = -110.
  const std::vector<float> expected = {0.0f, -80.0f, -30.0f, -80.0f};
  for (int64_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i].item<float>(), expected[static_cast<size_t>(i)]) << i;

  // With a limit of 0 the floor equals the maximum, so every element ends up at the maximum, here
  // 0 dB.
  AmplitudeToDBImpl flat("power", 0.0);
  EXPECT_TRUE(at::equal(flat.forward(x), at::zeros_like(x)));
  // NaN is not less than zero, so it is accepted where -1 is refused.
  EXPECT_NO_THROW(AmplitudeToDBImpl("power", NAN));
  try {
    AmplitudeToDBImpl("power", -1.0);
    ADD_FAILURE() << "negative top_db accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "top_db must be positive value");
  }
}

TEST(AmplitudeToDB, MatchesTorchaudio) {
  frontend_test::TorchaudioReference reference;
  at::manual_seed(3);
  // One spectrogram (channel, freq, time): torchaudio limits per spectrogram,
  // which for a single one is the whole-tensor maximum used here.
  const at::Tensor x = at::rand({1, 64, 50}).pow(6) * 50.0;
  // A whole row of zeros makes sure that the amin bound is reached.
  x[0][3].zero_();
  const std::string input = reference.input(x);
  struct Case {
    bool transform;
    std::string stype;
    std::optional<double> top_db;
    double multiplier, amin, db_multiplier;
  };
  // Rows with transform set use the class and take only stype and top_db on this side; the others
  // call amplitude_to_db with the three numbers given.
  const std::vector<Case> cases = {{true, "power", std::nullopt, 0, 0, 0},
                                   {true, "magnitude", std::nullopt, 0, 0, 0},
                                   {true, "power", 80.0, 0, 0, 0},
                                   {true, "magnitude", 40.0, 0, 0, 0},
                                   {false, "", std::nullopt, 10.0, 1e-5, 0.5},
                                   {false, "", 30.0, 20.0, 1e-3, -0.25}};
  std::vector<at::Tensor> ours;
  for (const Case& c : cases) {
    std::ostringstream json;
    // Seventeen significant digits carry a double through text without loss, so both sides compute
    // with the same settings.
    json.precision(17);
    json << "{\"kind\": \"db\", " << input << ", \"transform\": " << (c.transform ? "true" : "false")
         << ", \"stype\": \"" << c.stype << "\", \"top_db\": ";
    if (c.top_db) {
      json << *c.top_db;
    } else {
      json << "null";
    }
    json << ", \"multiplier\": " << c.multiplier << ", \"amin\": " << c.amin
         << ", \"db_multiplier\": " << c.db_multiplier << "}";
    reference.add(json.str());
    ours.push_back(c.transform ? AmplitudeToDBImpl(c.stype, c.top_db).forward(x)
                               : amplitude_to_db(x, c.multiplier, c.amin, c.db_multiplier, c.top_db));
  }
  const auto results = reference.run();
  // Results are paired with cases by position, so the counts must agree before any indexing.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours[i].sizes().vec(), results[i].shape);
    EXPECT_LE(frontend_test::worstExcess(ours[i], results[i]), 0.0);
  }
}

}  // namespace
