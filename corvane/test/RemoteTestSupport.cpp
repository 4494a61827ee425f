/*
 * Runs a host program as a child process and talks to it in lines over two pipes. The constructor
 * forks, starts the program and waits for its port line; after that command() writes a line and
 * readLine() collects the answer, keeping surplus bytes in `pending`. finish() and kill() share
 * `status` and `reaped`, so the child is waited for only once, whichever of them sees its end.
 */
#include "RemoteTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

HostProcess::HostProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // The flag closes the original pipe ends at execv, while the dup2 copies on 0 and 1 stay open.
  // Otherwise the child would hold the writing end of its own input and never see it close.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Plug-in windows are not part of these tests.
    unsetenv("DISPLAY");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this writing end, reading would never report the end of the child's
  // output.
  close(out[1]);
  toChild = in[1];
  fromChild = out[0];
  const auto first = readLine(20000);
  if (first.rfind("port ", 0) != 0) throw std::runtime_error("host did not start: '" + first + "'");
  listeningPort = std::atoi(first.c_str() + 5);
}

HostProcess::~HostProcess() {
  if (finish() == -1) {
    kill();
  }
  if (fromChild >= 0) close(fromChild);
}

std::string HostProcess::readLine(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    // One read can bring several lines, so the buffer is searched before waiting for more.
    if (const auto newline = pending.find('\n'); newline != std::string::npos) {
      auto line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd fd{fromChild, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check above.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const auto n = read(fromChild, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HostProcess::command(const std::string& line) {
  const auto text = line + "\n";
  if (toChild < 0 || write(toChild, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return readLine();
}

void HostProcess::kill() {
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    // Collects the exit status so that no zombie is left behind.
    waitpid(pid, &status, 0);
    reaped = true;
  }
}

int HostProcess::finish(int ms) {
  if (toChild >= 0) {
    close(toChild);
    // Marks the input as closed, so a second finish() does not close it again and command()
    // returns an empty answer.
    toChild = -1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!reaped) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal gives 128 plus its number, so 137 after SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> testPluginHost(const std::string& logFile) {
  std::vector<std::string> argv = {CORVANE_TEST_PLUGIN_HOST, "--port=0"};
  if (!logFile.empty()) argv.push_back("--logFile=" + logFile);
  return argv;
}

}  // namespace corvane::testing
