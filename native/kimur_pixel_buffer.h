/* A picture lent across the native C interface: planes with their strides.
   It is valid only during the call that receives it; a receiver that keeps
   the picture copies it. */
#ifndef KIMUR_PIXEL_BUFFER_H
#define KIMUR_PIXEL_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KIMUR_PIXEL_NV12 = 1, /* luma plane, then interleaved Cb Cr at half size */
  KIMUR_PIXEL_I420 = 2, /* luma plane, Cb plane, Cr plane */
  KIMUR_PIXEL_BGRA = 3  /* one plane of 4 bytes a pixel */
};

typedef struct kimur_pixel_buffer {
  int32_t format;
  int32_t width;
  int32_t height;
  const uint8_t* planes[3];
  int32_t strides[3];
} kimur_pixel_buffer;

#ifdef __cplusplus
}
#endif

#endif
