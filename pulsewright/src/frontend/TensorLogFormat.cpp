/*
 * Writes tensors and float vectors as short coloured text. Both writers get the positions to show
 * from getIndices and pass them to writeRow with a callback that reads one value, so vectors, rows
 * and columns are shortened by one rule. The elision marks are chosen separately from the
 * positions, and the two must agree on the length at which shortening starts.
 */
#include "TensorLogFormat.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include <ATen/ATen.h>

namespace {

// Scalar-type names by type code. The list runs past what this libtorch
// knows, so a newer library's codes still print their names.
constexpr const char* kScalarTypeNames[] = {
    "Byte",     "Char",           "Short",          "Int",      "Long",        "Half",
    "Float",    "Double",         "ComplexHalf",    "ComplexFloat", "ComplexDouble", "Bool",
    "QInt8",    "QUInt8",         "QInt32",         "BFloat16", "QUInt4x2",    "QUInt2x4",
    "Bits1x8",  "Bits2x4",        "Bits4x2",        "Bits8",    "Bits16",      "Float8_e5m2",
    "Float8_e4m3fn", "Float8_e5m2fnuz", "Float8_e4m3fnuz"};

// The type code indexes the table directly, so the names must stay in the order of the library's
// enum.
const char* scalarTypeName(c10::ScalarType type) {
  const auto code = static_cast<int>(type);
  if (code < 0 || code >= static_cast<int>(std::size(kScalarTypeNames))) return "UNKNOWN_SCALAR";
  return kScalarTypeNames[code];
}

// Between shown values: the elision mark follows the third value when the
// middle is left out.
const char* separatorAfter(size_t shown, int64_t n) { return (n >= 13 && shown == 2) ? ", ..., " : ", "; }

// The values of a one-dimensional listing at `positions`, read by `valueAt`.
template <typename ValueAt>
void writeRow(std::ostream& out, const std::vector<int64_t>& positions, int64_t n, ValueAt valueAt) {
  // Here i counts shown values, not elements: for n = 20 the mark follows i = 2 and stands between
  // elements 2 and 17.
  for (size_t i = 0; i < positions.size(); ++i) {
    out << TensorLogFormat::formatNumber(valueAt(positions[i]));
    if (i + 1 < positions.size()) out << separatorAfter(i, n);
  }
}

}  // namespace

std::vector<int64_t> TensorLogFormat::getIndices(int64_t n) {
  std::vector<int64_t> positions;
  // At n = 13 the positions are 0, 1, 2, 10, 11, 12. Changing this limit means changing the tests
  // for 13 in separatorAfter and writeTensor too, or values would be dropped without a mark.
  if (n <= 12) {
    for (int64_t i = 0; i < n; ++i) positions.push_back(i);
  } else {
    positions = {0, 1, 2, n - 3, n - 2, n - 1};
  }
  return positions;
}

std::string TensorLogFormat::formatNumber(float value) {
  // A stream of its own keeps the fixed notation and precision from sticking to the caller's
  // stream.
  std::ostringstream text;
  text << Colors::YELLOW << std::fixed << std::setprecision(4) << value << Colors::RESET;
  return text.str();
}

std::string TensorLogFormat::formatTensorShape(const at::Tensor& tensor) {
  std::ostringstream text;
  text << "shape=[";
  const auto sizes = tensor.sizes();
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text << ", ";
    text << Colors::YELLOW << sizes[i] << Colors::RESET;
  }
  text << Colors::RESET << "]";
  return text.str();
}

std::string TensorLogFormat::getValueAsString(const at::Tensor& tensor) {
  (void)tensor;
  // The values are not read, so the file form costs no copy from a device.
  return "tensor(...)";
}

void TensorLogFormat::printTensor(const at::Tensor& tensor) { writeTensor(std::cout, tensor); }

void TensorLogFormat::writeTensor(std::ostream& out, const at::Tensor& tensor) {
  // One copy up front spares a device transfer for each value read below. The closing line still
  // uses the tensor passed in, so it reports the real device.
  const at::Tensor values = tensor.device().is_cpu() ? tensor : tensor.to(at::kCPU);
  out << "tensor([";
  if (values.dim() == 1) {
    const int64_t n = values.size(0);
    writeRow(out, getIndices(n), n, [&](int64_t p) { return values.select(0, p).item<float>(); });
  } else if (values.dim() == 2) {
    const int64_t rows = values.size(0);
    const int64_t columns = values.size(1);
    const std::vector<int64_t> rowPositions = getIndices(rows);
    const std::vector<int64_t> columnPositions = getIndices(columns);
    for (size_t r = 0; r < rowPositions.size(); ++r) {
      if (r > 0) out << ' ';
      const at::Tensor row = values.select(0, rowPositions[r]);
      out << '[';
      writeRow(out, columnPositions, columns, [&](int64_t p) { return row.select(0, p).item<float>(); });
      out << ']';
      // The mark between rows gets a line of its own: with 20 rows it stands between rows 2 and
      // 17.
      if (r + 1 < rowPositions.size()) out << ((rows >= 13 && r == 2) ? ",\n ..., \n" : ",\n");
    }
  }
  // A tensor with no dimensions, or with three or more, arrives here with no values listed and
  // prints as "tensor([], " and its shape.
  out << "], " << formatTensorShape(tensor) << ", dtype='" << Colors::GREEN << scalarTypeName(tensor.scalar_type())
      << Colors::RESET << "', device='" << Colors::GREEN << tensor.device() << Colors::RESET << "')";
}

void TensorLogFormat::writeFloatVector(std::ostream& out, const std::vector<float>& values) {
  const auto n = static_cast<int64_t>(values.size());
  out << '[';
  // The positions come from getIndices(n), so each lies in 0 to n - 1 and the unchecked index
  // stays in range.
  writeRow(out, getIndices(n), n, [&](int64_t p) { return values[static_cast<size_t>(p)]; });
  out << "] " << Colors::BLUE << "shape=[" << n << "]" << Colors::RESET;
}
