/*
 * Gives the tests one temporary working folder per process, plus helpers to isolate a scenario in
 * a forked child, read files and run shell commands. The folder object is created during static
 * initialization and registered as a global test environment. workFolder() reads its path, and
 * freshFolder() empties and recreates a subfolder there, so a name used twice loses its earlier
 * content.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TempFolder.h"

namespace fs = std::filesystem;

namespace dudovozi_test {
namespace {

mixloom_test::TempWorkingFolder* const working = new mixloom_test::TempWorkingFolder("dudovozi-test");
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(working);

}  // namespace

const std::string& workFolder() { return working->path(); }

std::string freshFolder(const std::string& name) {
    fs::path path = fs::path(workFolder()) / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path.string();
}

int runInChild(const std::function<void()>& body, bool keepStdout) {
    // fork copies unflushed stdio buffers, so pending text would otherwise be printed by both
    // processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!keepStdout) {
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            close(quiet);
        }
        int code = 0;
        try {
            body();
        } catch (const std::exception& e) {
            fprintf(stderr, "child failed: %s\n", e.what());
            code = 1;
        } catch (...) {
            code = 1;
        }
        fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the parent. It also
        // skips flushing stdio, hence the fflush before it.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace dudovozi_test

namespace dudovozi_test {

std::string runTool(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + command + ": " + output);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High half first: 0x4f becomes "4f". The unsigned loop variable keeps bytes from 0x80 up
        // from giving a negative index.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace dudovozi_test
