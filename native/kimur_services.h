/* Small platform services of the native layer: one C function per service. */
#ifndef KIMUR_SERVICES_H
#define KIMUR_SERVICES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the system's network context. Linux has nothing to warm up: true. */
bool kimur_network_warm_up(void);

/* Moves a file or folder (UTF-8 path) to the user's Trash: 1 moved, 0 failed
   (the reason is printed on standard error). */
int32_t kimur_trash(const char* path);

/* Hands the foreground over to another application; nothing to do here. */
void kimur_yield_activation(const char* bundle_id);

/* True when microphone access is authorised. */
bool kimur_request_microphone(void);

/* True when the device owner authenticated for the given reason. */
bool kimur_authenticate_owner(const char* reason);

#ifdef __cplusplus
}
#endif

#endif
