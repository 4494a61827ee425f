#pragma once
// The tensor library's intra-op threads, turned off for one scope of the
// calling thread. An element-wise pass over a spectrogram is too little work
// to pay for a parallel region: on an idle machine the threads save a few
// milliseconds, on a busy one the region waits for threads the system has
// not scheduled and the pass takes several times as long as on one thread.
//
// Threads: the count is the calling thread's own; other threads, and work
// that this thread starts after the scope, keep theirs.
class OneThreadScope {
 public:
  OneThreadScope();
  ~OneThreadScope();
  OneThreadScope(const OneThreadScope&) = delete;
  OneThreadScope& operator=(const OneThreadScope&) = delete;

 private:
  int before;
};
