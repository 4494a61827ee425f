/*
 * Connects the C++ tests to the Python reference: one function turns the text a shell command
 * prints into rows of numbers, the other stores doubles as raw bytes.
 */
#include "PythonReference.h"

#include "CommandOutput.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pulsewright_test {

std::vector<std::vector<double>> run_reference(const std::vector<std::string>& arguments) {
  std::string command = std::string(PULSEWRIGHT_PYTHON) + " " + PULSEWRIGHT_REFERENCE_TOOLS;
  // The quotes stop the shell from splitting or expanding an argument, so an argument must not
  // contain a single quote itself.
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  const std::optional<std::string> output = mixloom_test::commandOutput(command, "the reference");
  if (!output) return {};
  std::vector<std::vector<double>> lines;
  std::istringstream text(*output);
  std::string row;
  // A blank line still adds an empty row, which keeps row indices equal to line indices.
  while (std::getline(text, row)) {
    std::istringstream numbers(row);
    std::vector<double> values;
    double v;
    while (numbers >> v) values.push_back(v);
    lines.push_back(values);
  }
  return lines;
}

void write_doubles(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  for (double v : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Lowest byte first on any host: 1.0 becomes six zero bytes, then F0 and 3F.
    for (int b = 0; b < 8; ++b) out.put(static_cast<char>((bits >> (8 * b)) & 0xff));
  }
}

}  // namespace pulsewright_test
