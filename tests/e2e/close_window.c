/* e2e-close-window WINDOW-ID: asks the window to close the way a window
 * manager's close button does (WM_PROTOCOLS / WM_DELETE_WINDOW). */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: e2e-close-window WINDOW-ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "e2e-close-window: cannot open the display\n");
    return 1;
  }
  /* strtoul with base 0 takes a decimal, 0x-prefixed hex or 0-prefixed octal window id. */
  Window window = (Window)strtoul(argv[1], NULL, 0);
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  /* Format 32 makes data.l hold longs: the WM_DELETE_WINDOW atom first, then the timestamp, as
     WM_PROTOCOLS messages carry them. */
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  /* XSync waits until the server has handled the send, so the event goes out before the display
     closes. */
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
