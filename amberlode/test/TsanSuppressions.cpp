// FFmpeg's libraries are not built with the thread sanitizer: the atomics and
// mutexes with which their frame threads and reference-counted buffers hand
// memory to our threads are invisible to it, so frees and locks inside them
// read as races. Only reports raised from inside those libraries are
// silenced; our own queues, locks and buffers stay checked. The sanitizer
// runtime reads this hook when it starts; other builds never call it.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\n"
         "called_from_lib:libavutil.so\n"
         "called_from_lib:libavformat.so\n"
         "called_from_lib:libswresample.so\n"
         "race:libavcodec.so\n"
         "race:libavutil.so\n";
}
