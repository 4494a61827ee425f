#pragma once
// Runs test/reference_tools.py with Debian's interpreter (which has NumPy and
// SciPy) and hands back what it printed, one vector of numbers per line.
#include <string>
#include <vector>

namespace pulsewright_test {

// Empty (and a test failure recorded) when the script fails.
std::vector<std::vector<double>> run_reference(const std::vector<std::string>& arguments);

// Writes `values` as bare little-endian doubles.
void write_doubles(const std::string& path, const std::vector<double>& values);

}  // namespace pulsewright_test
