#pragma once
// Holds the X server of DISPLAY for this client alone: every other client's
// next round trip waits until release. Xlib's macros stay in the .cpp.
namespace velarium::testing {

class XServerGrab {
 public:
  // Grabs at once; ok() tells whether the display could be opened.
  XServerGrab();
  ~XServerGrab();
  XServerGrab(const XServerGrab&) = delete;
  XServerGrab& operator=(const XServerGrab&) = delete;

  bool ok() const { return display != nullptr; }
  void release();

 private:
  void* display = nullptr;
};

}  // namespace velarium::testing
