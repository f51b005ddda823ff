/* The native video stage under the call window's web view: one tile per
   video id, placed by the call page's layout report and fed with frames. */
#ifndef KIMUR_VIDEO_H
#define KIMUR_VIDEO_H

#include "kimur_pixel_buffer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the stage under the web view (main thread): 1 attached, 0 when the
   view has no parent. The colour (0…1, sRGB) fills the stage. */
int32_t kimur_video_attach(void* web_view, double red, double green, double blue);

/* Places the tile of the id: box, corner radius, mode (0 cover, 1 contain,
   2 own floating tile), viewport height, zoom and pan, and an optional 4×4
   matrix (16 values m11…m44) or NULL. Any thread; the work happens later. */
void kimur_video_layout(const char* id, double x, double y, double w, double h, double radius, int32_t mode,
                        double vh, double zoom, double pan_x, double pan_y, const double* matrix);

/* Removes the tile of the id. Any thread. */
void kimur_video_remove(const char* id);

/* Removes every tile. Any thread. */
void kimur_video_clear(void);

/* A frame in a platform picture for the tile of the id. */
void kimur_video_frame(const char* id, const kimur_pixel_buffer* buffer, int32_t rotation);

/* A frame as NV12 planes for the tile of the id: luma plane and stride,
   interleaved chroma plane and stride, rotation in degrees. The planes are
   copied before the call returns. */
void kimur_video_frame_nv12(const char* id, int32_t width, int32_t height, const uint8_t* luma, int32_t luma_stride,
                            const uint8_t* chroma, int32_t chroma_stride, int32_t rotation);

#ifdef __cplusplus
}
#endif

#endif
