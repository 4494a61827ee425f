#pragma once
// Test helpers: every test process works in a fresh temporary folder (the SDK
// log lands there), and scenarios that touch process-wide state or may crash
// run in a child process.

#include <functional>
#include <string>

namespace dudovozi_test {

// The temporary working folder of this test process.
const std::string& workFolder();

// A new empty folder under the working folder.
std::string freshFolder(const std::string& name);

// Runs `body` in a forked child; returns its exit code, or 128 + the signal
// that ended it. The child exits 0 when body returns, 1 when it throws. Its
// standard output goes nowhere unless keepStdout is set.
int runInChild(const std::function<void()>& body, bool keepStdout = false);

std::string readText(const std::string& path);

// Runs a shell command; its standard output with the last newline removed.
// Throws std::runtime_error, with the output, when it exits other than 0.
std::string runTool(const std::string& command);

// The lower-case hexadecimal form of bytes, as openssl's -K and -iv take it.
std::string hex(const std::string& bytes);

}  // namespace dudovozi_test
