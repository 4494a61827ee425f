#pragma once
// Runs a piece of a test in a forked child, so that a crash, a process-wide
// setting (a resource limit, dropped privileges) or a hang stays out of the
// test process and shows as a failure.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace mixloom_test {

// What `body` reported in the child: empty when it returned empty, else its
// text, or how the child ended (a signal, a throw, a hang). A child still
// running after `limit` is killed.
inline std::string runInChildProcess(const std::function<std::string()>& body,
                                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    if (!text.empty() && ::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(text.empty() ? 0 : 1);
  }
  ::close(report[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(report[0]);
      return "the child hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(report[0]);
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && text.empty()) return "the child exited " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace mixloom_test
