#pragma once
// A plain text log file of its own: values streamed into it while it is
// enabled, each write flushed, under its own mutex. Sits beside a log's other
// outputs (Lentamo's stretch handlers keep one each; its engine log one for
// the process). An empty path opens nothing: a log without a folder to live in
// writes nowhere rather than into the working directory.
//
// Threads: any; every write and open takes the log's mutex.
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>

namespace mixloom::logging {

class TextFileLog {
 public:
  enum class Mode { append, truncate };

  TextFileLog() = default;
  // Opens path (an empty one: nothing) and enables writing when asked to and
  // the file opened.
  TextFileLog(const std::string& path, bool enable, Mode mode = Mode::append);
  TextFileLog(const TextFileLog&) = delete;
  TextFileLog& operator=(const TextFileLog&) = delete;

  template <typename T>
  TextFileLog& operator<<(const T& value) {
    if (enabled) {
      std::lock_guard<std::mutex> lock(mutex);
      stream << value;
      stream.flush();
    }
    return *this;
  }
  TextFileLog& operator<<(std::ostream& (*manipulator)(std::ostream&));

  // Opens path unless a file is open already; false when none is open after.
  bool openOnce(const std::string& path, Mode mode);
  // The line and a line end, flushed, when a file is open (enabled or not).
  void writeLine(const std::string& line);
  bool isEnabled() const { return enabled; }
  bool isOpen();

 private:
  std::ofstream stream;
  std::mutex mutex;
  bool enabled = false;
};

}  // namespace mixloom::logging
