/* Window helpers for the application's web-view windows: the borderless
   look of the mini window, bringing a window to the front and watching
   whether the call window is hidden, minimised or covered. Each takes the
   window's web view and works on the window that holds it; main thread only. */
#ifndef KIMUR_WINDOW_H
#define KIMUR_WINDOW_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the borderless look of the view's window on or off. */
void kimur_window_chromeless(void* web_view, bool on);

/* Brings the view's window to the front; with only_if_hidden, only when it is
   minimised, hidden or fully covered. */
void kimur_window_bring_front(void* web_view, bool only_if_hidden);

/* Watches the view's window (and no other from then on): a state that holds
   for 0.6 s is reported on the main thread as 3 application hidden,
   2 minimised, 1 partly visible, 0 fully covered. */
void kimur_window_watch_visibility(void* web_view, void (*callback)(int32_t state));

#ifdef __cplusplus
}
#endif

#endif
