/*
 * Checks the text that tensors and vectors turn into on the console and in the log file. Most
 * expected strings are compared after plain() has removed the colour codes, and a few expectations
 * keep the codes to pin the colours themselves. console() captures stdout around one printTensor
 * call, which lets a table of tensors be checked in a single loop. The last test goes through
 * Logger instead, where the console shows the values and the file holds only placeholders.
 */
#include "TensorLogFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <ATen/ATen.h>

#include "LogCapture.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Removes ESC, "[", digits and "m", so "\x1b[33m0.5000\x1b[0m" becomes "0.5000". A code with a
// semicolon between its numbers would stay in the text.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9]+m"), ""); }

// gtest allows one stdout capture at a time, so this must not be called while another capture is
// open.
std::string console(const at::Tensor& tensor) {
  CaptureStdout();
  TensorLogFormat::printTensor(tensor);
  return GetCapturedStdout();
}

TEST(TensorLogFormat, IndicesAndNumbers) {
  EXPECT_TRUE(TensorLogFormat::getIndices(0).empty());
  EXPECT_TRUE(TensorLogFormat::getIndices(-3).empty());
  EXPECT_EQ(TensorLogFormat::getIndices(12).size(), 12u);
  EXPECT_EQ(TensorLogFormat::getIndices(12).back(), 11);
  // Twelve indices are still listed in full; at 13 only the first three and the last three remain.
  EXPECT_EQ(TensorLogFormat::getIndices(13), (std::vector<int64_t>{0, 1, 2, 10, 11, 12}));

  EXPECT_EQ(TensorLogFormat::formatNumber(0.5f), "\x1b[33m0.5000\x1b[0m");
  EXPECT_EQ(plain(TensorLogFormat::formatNumber(-1.25f)), "-1.2500");
  EXPECT_EQ(plain(TensorLogFormat::formatNumber(100000.0f)), "100000.0000");
  EXPECT_EQ(plain(TensorLogFormat::formatNumber(NAN)), "nan");
  EXPECT_EQ(plain(TensorLogFormat::formatNumber(-INFINITY)), "-inf");

  EXPECT_EQ(TensorLogFormat::formatTensorShape(at::zeros({2, 3})),
            "shape=[\x1b[33m2\x1b[0m, \x1b[33m3\x1b[0m\x1b[0m]");
  // Rank 0 has no sizes to colour, which leaves just the closing reset between the brackets.
  EXPECT_EQ(TensorLogFormat::formatTensorShape(at::scalar_tensor(1.0)), "shape=[\x1b[0m]");
}

TEST(TensorLogFormat, ListsTheTensorsTheLoggerIsGiven) {
  struct Case {
    at::Tensor tensor;
    std::string expected;
  };
  // Ranks 1 and 2 list their values; ranks 0 and 3 print empty brackets but still report their
  // shape and type. Integers and booleans get four decimals too, so 7 reads 7.0000.
  const std::vector<Case> cases = {
      {at::arange(1, 7, at::kFloat).view({2, 3}),
       "tensor([[1.0000, 2.0000, 3.0000],\n [4.0000, 5.0000, 6.0000]], shape=[2, 3], dtype='Float', device='cpu')"},
      {at::arange(12, at::kFloat),
       "tensor([0.0000, 1.0000, 2.0000, 3.0000, 4.0000, 5.0000, 6.0000, 7.0000, 8.0000, 9.0000, 10.0000, "
       "11.0000], shape=[12], dtype='Float', device='cpu')"},
      {at::arange(13, at::kDouble),
       "tensor([0.0000, 1.0000, 2.0000, ..., 10.0000, 11.0000, 12.0000], shape=[13], dtype='Double', "
       "device='cpu')"},
      {at::zeros({0}), "tensor([], shape=[0], dtype='Float', device='cpu')"},
      {at::scalar_tensor(4.0, at::kDouble), "tensor([], shape=[], dtype='Double', device='cpu')"},
      {at::zeros({1, 2, 3}), "tensor([], shape=[1, 2, 3], dtype='Float', device='cpu')"},
      {at::full({1}, 7, at::kLong), "tensor([7.0000], shape=[1], dtype='Long', device='cpu')"},
      {at::arange(26, at::kInt).view({13, 2}),
       "tensor([[0.0000, 1.0000],\n [2.0000, 3.0000],\n [4.0000, 5.0000],\n ..., \n [20.0000, 21.0000],\n "
       "[22.0000, 23.0000],\n [24.0000, 25.0000]], shape=[13, 2], dtype='Int', device='cpu')"},
      {at::ones({1}, at::kBool), "tensor([1.0000], shape=[1], dtype='Bool', device='cpu')"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain(console(c.tensor)), c.expected);

  const std::string coloured = console(at::ones({1}));
  EXPECT_NE(coloured.find("dtype='\x1b[32mFloat\x1b[0m', device='\x1b[32mcpu\x1b[0m')"), std::string::npos);
}

TEST(TensorLogFormat, LoggerPiecesOnConsoleAndInTheFile) {
  frontend_test::LogCapture log("tensor-log");
  Logger::enableConsoleLogging = true;
  CaptureStdout();
  Logger::info("Input:", at::arange(3, at::kFloat), std::vector<float>(13, 0.25f), std::vector<float>{});
  const std::string out = GetCapturedStdout();
  // The switch is shared by the whole process, so it goes back off before the next test.
  Logger::enableConsoleLogging = false;
  EXPECT_EQ(plain(out),
            "Input: tensor([0.0000, 1.0000, 2.0000], shape=[3], dtype='Float', device='cpu') "
            "[0.2500, 0.2500, 0.2500, ..., 0.2500, 0.2500, 0.2500] shape=[13] [] shape=[0] \n");
  EXPECT_NE(out.find("] \x1b[34mshape=[13]\x1b[0m "), std::string::npos);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Input: tensor(...) vector(...) vector(...) "}));
  EXPECT_EQ(TensorLogFormat::getValueAsString(at::rand({400, 400})), "tensor(...)");
}

}  // namespace
