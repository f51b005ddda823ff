// FIXME: the video stage under the web view comes with the native layer;
// until then tiles are not drawn and frames are dropped here.
#include "kimur_video.h"

extern "C" {

int32_t kimur_video_attach(void*, double, double, double) { return 0; }

void kimur_video_layout(const char*, double, double, double, double, double, int32_t, double, double, double, double,
                        const double*) {}

void kimur_video_remove(const char*) {}

void kimur_video_clear(void) {}

void kimur_video_frame(const char*, const kimur_pixel_buffer*, int32_t) {}

void kimur_video_frame_nv12(const char*, int32_t, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t) {}

}  // extern "C"
