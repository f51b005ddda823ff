/* The calendar reader of the standalone client: the user's meetings in a
   time range, read from the organisation's Exchange server and written as
   one JSON calendar answer into the caller's buffer. */
#ifndef KIMUR_CALENDAR_H
#define KIMUR_CALENDAR_H

#include "client_cert/identity_chooser.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the calendar answer for [from, to] (Unix seconds) into out as
   compact UTF-8 JSON without a terminating NUL: {"meetings": [...]} or
   {"error": "..."}. Answers the number of bytes written, or -1 when the
   answer is longer than capacity (then nothing is written). Blocks until
   every request has ended; never on the main thread. */
intptr_t kimur_calendar_meetings(double from, double to, kimur_identity_callback identity, uint8_t* out,
                                 intptr_t capacity);

#ifdef __cplusplus
}
#endif

#endif
