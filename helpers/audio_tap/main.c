/* kimur-audio-tap: records one microphone through the sound server and
 * writes its samples to standard output as 32-bit little-endian floats, one
 * channel, at the rate it announces on standard error.
 *
 *   kimur-audio-tap --mic [--mic-name NAME]
 *
 * Standard error: "READY <rate>" once recording has begun, or "ERROR <text>"
 * when it cannot begin. NAME is the device's description as device lists
 * show it (or its server-side name); without it the server's default input
 * is recorded. The program runs until it is killed or its output is closed.
 */
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { RATE = 48000, FRAMES = 960 /* 20 ms */ };

struct lookup {
  const char* wanted;
  char* found; /* the source's server-side name, malloc'd */
  int done;
};

static void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
  (void)context;
  struct lookup* lookup = data;
  if (eol) {
    lookup->done = 1;
    return;
  }
  if (!info || lookup->found) return;
  if ((info->description && strcmp(info->description, lookup->wanted) == 0) ||
      (info->name && strcmp(info->name, lookup->wanted) == 0)) {
    lookup->found = strdup(info->name);
  }
}

/* The server-side name of the source whose description (or name) is NAME;
 * NULL when the server cannot be asked or has no such source. */
static char* source_named(const char* name) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return NULL;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kimur-audio-tap");
  struct lookup lookup = {name, NULL, 0};
  if (context && pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) >= 0) {
    pa_operation* operation = NULL;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
      if (state == PA_CONTEXT_READY && !operation) {
        operation = pa_context_get_source_info_list(context, on_source, &lookup);
        if (!operation) break;
      }
      if (lookup.done) break;
      if (pa_mainloop_iterate(loop, 1, NULL) < 0) break;
    }
    if (operation) pa_operation_unref(operation);
    pa_context_disconnect(context);
  }
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return lookup.found;
}

static int fail(const char* text) {
  fprintf(stderr, "ERROR %s\n", text);
  fflush(stderr);
  return 1;
}

int main(int argc, char** argv) {
  const char* mic_name = NULL;
  int mic = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--mic") == 0) {
      mic = 1;
    } else if (strcmp(argv[i], "--mic-name") == 0 && i + 1 < argc) {
      mic_name = argv[++i];
    } else {
      return fail("неизвестный аргумент");
    }
  }
  if (!mic) return fail("не указан источник (--mic)");
  /* A closed output ends the program through write errors, not a signal. */
  signal(SIGPIPE, SIG_IGN);

  char* device = NULL;
  if (mic_name) {
    device = source_named(mic_name);
    if (!device) {
      char text[512];
      snprintf(text, sizeof text, "микрофон «%s» не найден", mic_name);
      return fail(text);
    }
  }

  const pa_sample_spec format = {PA_SAMPLE_FLOAT32LE, RATE, 1};
  pa_buffer_attr attributes;
  memset(&attributes, 0xff, sizeof attributes);
  attributes.fragsize = FRAMES * sizeof(float);
  int error = 0;
  pa_simple* stream = pa_simple_new(NULL, "kimur-audio-tap", PA_STREAM_RECORD, device, "microphone", &format, NULL,
                                    &attributes, &error);
  free(device);
  if (!stream) return fail(pa_strerror(error));

  fprintf(stderr, "READY %d\n", RATE);
  fflush(stderr);

  float samples[FRAMES];
  for (;;) {
    if (pa_simple_read(stream, samples, sizeof samples, &error) < 0) {
      fprintf(stderr, "запись прервалась: %s\n", pa_strerror(error));
      break;
    }
    const char* at = (const char*)samples;
    size_t left = sizeof samples;
    while (left > 0) {
      const ssize_t n = write(STDOUT_FILENO, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      at += n;
      left -= (size_t)n;
    }
  }
done:
  pa_simple_free(stream);
  return 0;
}
