// A preload library that counts the frames a program shows: it stands in for
// SDL_RenderPresent, notes the time in the FrameLog file named by
// KELVARO_FRAME_LOG, then calls the real function. It changes nothing else,
// so the client and the floor program are counted by the same means.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "frame_log.h"

typedef void (*PresentFn)(void*);

static struct FrameLog* g_log;
static PresentFn g_present;
static int g_ready;

static void setUp(void) {
  g_ready = 1;
  g_present = (PresentFn)dlsym(RTLD_NEXT, "SDL_RenderPresent");
  const char* path = getenv("KELVARO_FRAME_LOG");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct FrameLog)) == 0) {
    void* map = mmap(NULL, sizeof(struct FrameLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) g_log = (struct FrameLog*)map;
  }
  close(fd);
}

void SDL_RenderPresent(void* renderer) {
  if (!g_ready) setUp();
  if (g_present) g_present(renderer);
  if (g_log) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t n = g_log->frames;
    if (n < KELVARO_FRAME_LOG_CAPACITY) g_log->shown_ns[n] = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    __atomic_store_n(&g_log->frames, n + 1, __ATOMIC_RELEASE);
  }
}
