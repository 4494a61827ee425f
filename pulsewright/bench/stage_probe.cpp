// Where processAsync's small stages spend their time: the beat pipeline's
// front end (mel spectrogram, log-mel model input, onset envelope) on a
// 10-minute click track, run on a thread of its own as the analysis worker
// runs it, a fresh thread per round. Per stage it prints the wall time and
// what the stage's thread got of it: its CPU time, the time it was runnable
// but waiting for a core (the scheduler's run delay), the times it was
// preempted, and the CPU time all the process's other threads used meanwhile
// (helpers taking blocks, or intra-op threads spinning after a parallel
// region). A stage whose CPU time is the same with and without threads but
// whose wall time is not lost its time waiting for a core, not computing.
//
//   OMP_NUM_THREADS=4 stage_probe [rounds] [touch]
// touch: read the mel spectrogram once on the stages' thread before the
// log-mel stage (is the stage slower on data other cores wrote?).
// STAGE_PROBE_INFO=1 prints the library's thread settings first,
// STAGE_PROBE_THREADS=1 each thread's CPU time per stage, and
// STAGE_PROBE_HANDOFF=n puts the stages' thread to sleep n times before the
// log-mel stage, each time woken by another thread, as a parallel region's
// join does (does that alone cost the thread its core?). One line per round
// and stage, tab-separated, with a header.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "BeatPipeline.h"
#include "LogMelFeatures.h"
#include "MelFeatures.h"
#include "OnsetDetection.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kSeconds = 600;

// The Node tests' click track: a decaying 1 kHz tone every half second,
// every fourth at full level.
std::vector<float> clickTrack() {
  std::vector<float> samples(static_cast<size_t>(kSeconds) * kSampleRate, 0.0f);
  for (int beat = 0;; ++beat) {
    const size_t start = static_cast<size_t>(std::lround(beat * 0.5 * kSampleRate));
    if (start >= samples.size()) break;
    const double level = beat % 4 == 0 ? 1.0 : 0.4;
    for (size_t k = 0; k < 300 && start + k < samples.size(); ++k) {
      samples[start + k] = static_cast<float>(level * std::sin(2 * M_PI * 1000.0 * k / kSampleRate) *
                                              std::exp(-static_cast<double>(k) / 60.0));
    }
  }
  return samples;
}

struct Reading {
  double wallMs, cpuMs, waitMs;
  long preempted;
  double othersMs;
};

struct Mark {
  std::chrono::steady_clock::time_point wall;
  double cpuMs, waitMs;
  long preempted;
  double processMs;
};

// CPU time of every thread of the process (the intra-op threads among them),
// from their scheduler statistics.
double processRanMs() {
  double total = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/schedstat");
      unsigned long long ran = 0;
      if (stat >> ran) total += static_cast<double>(ran) / 1e6;
    }
    closedir(tasks);
  }
  return total;
}

// The calling thread's run delay from the scheduler's own statistics:
// nanoseconds on a core, nanoseconds runnable but waiting, timeslices.
double waitedMs() {
  std::ifstream stat("/proc/thread-self/schedstat");
  unsigned long long ran = 0, waited = 0;
  stat >> ran >> waited;
  return static_cast<double>(waited) / 1e6;
}

Mark mark() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const double process = processRanMs();
  return {std::chrono::steady_clock::now(), cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, waitedMs(), usage.ru_nivcsw,
          process};
}

Reading since(const Mark& from) {
  const Mark to = mark();
  return {std::chrono::duration<double, std::milli>(to.wall - from.wall).count(), to.cpuMs - from.cpuMs,
          to.waitMs - from.waitMs, to.preempted - from.preempted,
          (to.processMs - from.processMs) - (to.cpuMs - from.cpuMs)};
}

void print(int round, const char* stage, const Reading& r) {
  printf("%d\t%s\t%d\t%.1f\t%.1f\t%.1f\t%ld\t%.1f\t%d\n", round, stage, at::get_num_threads(), r.wallMs, r.cpuMs,
         r.waitMs, r.preempted, r.othersMs, sched_getcpu());
  fflush(stdout);
}

// CPU time (ms) of each thread of the process, by thread id.
std::vector<std::pair<int, double>> threadTimes() {
  std::vector<std::pair<int, double>> times;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/schedstat");
      unsigned long long ran = 0;
      if (stat >> ran) times.emplace_back(std::atoi(task->d_name), static_cast<double>(ran) / 1e6);
    }
    closedir(tasks);
  }
  return times;
}

void printThreadTimes(const char* stage, const std::vector<std::pair<int, double>>& before) {
  if (getenv("STAGE_PROBE_THREADS") == nullptr) return;
  printf("  %s per thread:", stage);
  for (const auto& [tid, ms] : threadTimes()) {
    double was = 0;
    for (const auto& [t, m] : before) {
      if (t == tid) was = m;
    }
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (ms - was > 0.05) printf(" %s/%d=%.1f", name.c_str(), tid, ms - was);
  }
  printf("\n");
}

// Puts the calling thread to sleep `times` times, each time woken by another
// thread: what a parallel region's join does to a thread whose helpers are
// late.
void handOff(int times) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;
  std::thread other([&] {
    for (int i = 0; i < times; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return turn % 2 == 1; });
      ++turn;
      changed.notify_all();
    }
  });
  for (int i = 0; i < times; ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    ++turn;
    changed.notify_all();
    changed.wait(lock, [&] { return turn % 2 == 0; });
  }
  other.join();
}

void oneRound(int round, const std::vector<float>& track, bool touch) {
  auto melModule = std::make_shared<MelSpectrogramImpl>(kSampleRate, 2048, -1, 441, 30.0, 11000.0, 0, 128, 1.0,
                                                        "frame_length", true, "reflect", "", "slaney", at::kFloat);
  LogMelSpectrogramImpl logMel(1000.0);
  OnsetDetectionImpl onset(1);
  std::vector<float> samples = track;
  Mark start = mark();
  at::Tensor mel = generateMelSpectrogram(std::move(samples), melModule, 600);
  print(round, "mel", since(start));
  if (touch) {
    start = mark();
    volatile float sum = mel.sum().item<float>();
    (void)sum;
    print(round, "touch", since(start));
  }
  if (getenv("STAGE_PROBE_HANDOFF") != nullptr) handOff(atoi(getenv("STAGE_PROBE_HANDOFF")));
  auto threads = threadTimes();
  start = mark();
  at::Tensor input = logMelModelInput(logMel, mel);
  print(round, "log-mel", since(start));
  printThreadTimes("log-mel", threads);
  threads = threadTimes();
  start = mark();
  at::Tensor envelope = onset.compute_from_mel(mel);
  print(round, "onset", since(start));
  printThreadTimes("onset", threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  const bool touch = argc > 2 && strcmp(argv[2], "touch") == 0;
  const std::vector<float> track = clickTrack();
  if (getenv("STAGE_PROBE_INFO") != nullptr) printf("%s", at::get_parallel_info().c_str());
  printf("round\tstage\tthreads\twall_ms\tcpu_ms\twait_ms\tpreempted\tothers_cpu_ms\tcpu\n");
  // Each round on a fresh thread, as the host's worker pool hands the
  // analysis to one of its threads.
  for (int round = 0; round < rounds; ++round) {
    std::thread worker([&] { oneRound(round, track, touch); });
    worker.join();
  }
  return 0;
}
