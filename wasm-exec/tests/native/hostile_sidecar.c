/* Stands for a sidecar whose V8 was exploited and turned on its host: native
 * code under the real confinement that reads one request frame and then
 * never reads again, writing instead what its argument names, for a minute
 * at most (a host that is not held up by it has long gone by then, on the
 * busiest machine):
 *   plain        one answer of 64 MiB to the request, as a run's output may be
 *   notices      notices of the call's start, without pause
 *   strays       empty answers to the request, which nobody awaits, without pause
 *   stderr       its standard error, without pause
 *   big_notices  notices with 64 MiB of parts each
 *   big_answers  answers of 64 MiB each
 *   twice        two small answers to the request, in one write
 *   deaf         nothing */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int read_all(void* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t r = read(0, (char*)buf + at, n - at);
    if (r <= 0) return -1;
    at += (size_t)r;
  }
  return 0;
}

static void write_all(int fd, const void* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t w = write(fd, (const char*)buf + at, n - at);
    if (w <= 0) _exit(3);
    at += (size_t)w;
  }
}

/* A frame's length and header into `out`; answers its size. */
static size_t head(char* out, size_t room, const char* header) {
  unsigned len = (unsigned)strlen(header);
  if (len + 4 > room) _exit(4);
  unsigned char prefix[4] = {len & 255, (len >> 8) & 255, (len >> 16) & 255, len >> 24};
  memcpy(out, prefix, 4);
  memcpy(out + 4, header, len);
  return len + 4;
}

static time_t started;
static int time_left(void) { return time(NULL) - started < 60; }

static char chunk[1 << 20];

/* A frame with `parts` bytes of parts, written whole. */
static void frame_with_parts(const char* header, size_t parts) {
  char h[256];
  write_all(1, h, head(h, sizeof h, header));
  for (size_t left = parts; left > 0;) {
    size_t n = left < sizeof chunk ? left : sizeof chunk;
    write_all(1, chunk, n);
    left -= n;
  }
}

int main(int argc, char** argv) {
  started = time(NULL);
  const char* mode = argc > 1 ? argv[1] : "deaf";
  unsigned char prefix[4];
  if (read_all(prefix, 4) != 0) return 2;
  unsigned len = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | (unsigned)prefix[3] << 24;
  if (len > 4096) return 2;
  char request[4097] = {0};
  if (read_all(request, len) != 0) return 2;
  const char* at = strstr(request, "\"id\":");
  const unsigned long id = at ? strtoul(at + 5, NULL, 10) : 0;
  memset(chunk, '#', sizeof chunk);
  const size_t big = 64u << 20;
  char header[256];
  if (strcmp(mode, "plain") == 0) {
    snprintf(header, sizeof header, "{\"id\":%lu,\"end\":\"returned\",\"blobs\":[%zu]}", id, big);
    frame_with_parts(header, big);
  } else if (strcmp(mode, "notices") == 0) {
    snprintf(header, sizeof header, "{\"id\":%lu,\"started\":true,\"blobs\":[]}", id);
    static char batch[1 << 16];
    size_t used = 0;
    while (used + 64 < sizeof batch) used += head(batch + used, sizeof batch - used, header);
    while (time_left()) write_all(1, batch, used);
  } else if (strcmp(mode, "strays") == 0) {
    snprintf(header, sizeof header, "{\"id\":%lu,\"blobs\":[]}", id);
    static char batch[1 << 16];
    size_t used = 0;
    while (used + 64 < sizeof batch) used += head(batch + used, sizeof batch - used, header);
    while (time_left()) write_all(1, batch, used);
  } else if (strcmp(mode, "stderr") == 0) {
    /* A larger pipe, so that a host that reads until it is empty never is. */
    (void)fcntl(2, F_SETPIPE_SZ, 1 << 20);
    while (time_left()) write_all(2, chunk, 1 << 16);
  } else if (strcmp(mode, "big_notices") == 0 || strcmp(mode, "big_answers") == 0) {
    const char* kind = mode[4] == 'n' ? "\"started\":true" : "\"end\":\"returned\"";
    snprintf(header, sizeof header, "{\"id\":%lu,%s,\"blobs\":[%zu]}", id, kind, big);
    for (int i = 0; i < 16 && time_left(); ++i) frame_with_parts(header, big);
  } else if (strcmp(mode, "twice") == 0) {
    char both[512];
    size_t used = 0;
    snprintf(header, sizeof header, "{\"id\":%lu,\"n\":1,\"blobs\":[]}", id);
    used += head(both + used, sizeof both - used, header);
    snprintf(header, sizeof header, "{\"id\":%lu,\"n\":2,\"blobs\":[]}", id);
    used += head(both + used, sizeof both - used, header);
    write_all(1, both, used);
  }
  while (time_left()) sleep(1);
  return 0;
}
