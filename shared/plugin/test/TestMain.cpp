// gtest's main with the framework's message thread on this thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PluginTestSupport.h"

int main(int argc, char** argv) {
#ifdef MIXLOOM_TEST_WITHOUT_DISPLAY
  // These tests check what happens without a display server.
  unsetenv("DISPLAY");
#endif
#ifdef MIXLOOM_TEST_SEED_X_ATOMS
  // A bare X server without a window manager has not interned the window
  // manager's atoms, and the framework asks for them only if they exist,
  // then sets properties with the missing (zero) atom, which the server
  // refuses fatally. Interning them first gives the windows a desktop like a
  // user's; xprop interns the atom it sets as a value. The
  // server must run with -noreset, or it forgets them when xprop leaves.
  const int seeded = std::system(
      "for atom in "
      "WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE _NET_WM_USER_TIME "
      "_NET_ACTIVE_WINDOW _NET_WM_PID _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_DIALOG "
      "_NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_FULLSCREEN "
      "_NET_FRAME_EXTENTS _NET_WM_ALLOWED_ACTIONS _NET_WM_ACTION_RESIZE _NET_WM_ACTION_FULLSCREEN "
      "_NET_WM_ACTION_MINIMIZE _NET_WM_ACTION_CLOSE _NET_WM_WINDOW_TYPE_COMBO _NET_REQUEST_FRAME_EXTENTS _NET_WORKAREA _MOTIF_WM_HINTS _NET_WM_ICON _NET_WM_NAME "
      "UTF8_STRING XdndAware XdndEnter XdndLeave XdndPosition XdndStatus XdndDrop XdndFinished XdndSelection "
      "XdndTypeList XdndActionList XdndActionCopy XdndActionPrivate XdndActionDescription XdndActionMove "
      "XdndActionLink XdndActionAsk _XEMBED _XEMBED_INFO CLIPBOARD TARGETS; do "
      "xprop -root -f _MIXLOOM_TEST_ATOM 32a -set _MIXLOOM_TEST_ATOM $atom || exit 1; done");
  if (seeded != 0) return 2;
#endif
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mixloom::testing::JuceEnvironment());
  return RUN_ALL_TESTS();
}
