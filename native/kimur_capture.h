/* Camera and screen capture of the native layer. Starts answer later
   through their callbacks, on the native layer's own threads. */
#ifndef KIMUR_CAPTURE_H
#define KIMUR_CAPTURE_H

#include "kimur_pixel_buffer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kimur_frame_callback)(const kimur_pixel_buffer* buffer, int64_t timestamp_us);
typedef void (*kimur_state_callback)(int32_t state);
typedef void (*kimur_json_callback)(const char* json);
typedef void (*kimur_stopped_callback)(void);
typedef void (*kimur_started_callback)(int32_t ok, int32_t width, int32_t height);

/* Passes the camera list [{"id", "name", "selected"}] to the callback,
   once, before returning. */
void kimur_camera_devices(kimur_json_callback on_list);

/* Remembers the chosen camera and switches the capture to it. on_switched
   (may be null) is called exactly once, later: 1 when the choice is in
   effect (or only remembered, before the first start), 0 when the chosen
   camera cannot be opened; the camera in use then stays, and stays the
   chosen one. */
void kimur_camera_select(const char* unique_id, kimur_state_callback on_switched);

/* Starts the camera; frames go to on_frame, and on_state is called exactly
   once, later: 1 started, 0 failed. */
void kimur_camera_start(kimur_frame_callback on_frame, kimur_state_callback on_state);

void kimur_camera_stop(void);

/* Lists the displays and windows that can be shared; on_sources is called
   exactly once, later, with the JSON list. */
void kimur_screen_sources(kimur_json_callback on_sources);

/* Starts capturing the source; on_started is called exactly once with
   (1, width, height) or (0, 0, 0); on_stop when the capture ends by itself
   (never after kimur_screen_stop). */
void kimur_screen_start(const char* source_id, kimur_frame_callback on_frame, kimur_stopped_callback on_stop,
                        kimur_started_callback on_started);

/* Stops the running capture without calling its on_stop. Once it returns no
   frame of that capture arrives any more, unless it was called from one of
   the capture's own callbacks. A start still under way is answered
   (0, 0, 0). */
void kimur_screen_stop(void);

#ifdef __cplusplus
}
#endif

#endif
