/*
 * Ties the server grab to a display connection of its own.
 */
#include "XServerGrab.h"

#include <X11/Xlib.h>

namespace velarium::testing {

XServerGrab::XServerGrab() {
  auto* opened = XOpenDisplay(nullptr);
  if (opened == nullptr) return;
  XGrabServer(opened);
  // Xlib buffers requests, so this waits until the server has processed the grab.
  XSync(opened, False);
  display = opened;
}

XServerGrab::~XServerGrab() { release(); }

void XServerGrab::release() {
  // Covers a failed open and repeated release.
  if (display == nullptr) return;
  auto* opened = static_cast<Display*>(display);
  XUngrabServer(opened);
  XCloseDisplay(opened);
  display = nullptr;
}

}  // namespace velarium::testing
