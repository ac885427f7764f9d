/* A preload library for the display benchmark (bench/display_bench.sh): it logs every picture a
 * client puts to the X server, with the time and a hash of the pixels, so that the pictures that
 * reached the screen can be counted and their intervals measured from outside the program.
 *
 * Covered: xcb_shm_put_image (the Qt xcb backing store over MIT-SHM, and a window's own segment
 * attached by System V id; the segment is read where the client itself maps it, found in
 * /proc/self/maps by its inode, so that the counter adds nothing to the client's resident memory,
 * and mapped a second time, read-only, only when the client has no mapping of its own),
 * xcb_image_put (the same without MIT-SHM), and Xlib's XShmPutImage and XPutImage (other players'
 * X11 output).
 *
 * XPUT_LOG names the log file; each put appends one line:
 *   MONOTONIC_NS X Y WIDTH HEIGHT HASH KIND
 * KIND is s for a put through shared memory (xcb_shm_put_image, XShmPutImage) and p for one whose
 * pixels travel through the connection (xcb_image_put, XPutImage).
 * The hash covers every pixel of every second row of the put area (32-bit pixels).
 *
 *   cc -O2 -shared -fPIC -o x_put_counter.so x_put_counter.c -ldl
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The few xcb types used here, as libxcb lays them out. */
typedef struct xcb_connection_t xcb_connection_t;
typedef struct {
  unsigned int sequence;
} xcb_void_cookie_t;
typedef struct {
  unsigned int sequence;
} xcb_shm_create_segment_cookie_t;
typedef struct {
  uint8_t response_type;
  uint8_t nfd;
  uint16_t sequence;
  uint32_t length;
  uint8_t pad0[24];
} xcb_shm_create_segment_reply_t;
typedef struct {
  uint16_t width;
  uint16_t height;
  int format;
  uint8_t scanline_pad;
  uint8_t depth;
  uint8_t bpp;
  uint8_t unit;
  uint32_t plane_mask;
  int byte_order;
  int bit_order;
  uint32_t stride;
  uint32_t size;
  void* base;
  uint8_t* data;
} xcb_image_t;

#define MAX_SEGMENTS 64
struct segment {
  uint32_t seg;
  const uint8_t* addr; /* NULL until the first put finds the client's mapping */
  size_t size;
  unsigned long ino;   /* the segment's inode (a System V segment's is its id) */
  int fd;              /* a memory file's descriptor (kept for a mapping of its own), else -1 */
  int shmid;           /* a System V segment's id, else -1 */
};
static struct segment segments[MAX_SEGMENTS];
static struct {
  unsigned int sequence;
  uint32_t seg;
  uint32_t size;
} pending[MAX_SEGMENTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -2;

/* The library's own function: next in the global scope, or, for a library that a plugin brought
 * in privately (Qt's xcb platform plugin is dlopen'ed), from that library itself. */
static void* real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f != NULL) return f;
  static const char* const libraries[] = {"libxcb-shm.so.0", "libxcb-image.so.0", "libXext.so.6", "libX11.so.6"};
  for (size_t i = 0; i < sizeof libraries / sizeof libraries[0]; ++i) {
    void* h = dlopen(libraries[i], RTLD_LAZY | RTLD_NOLOAD);
    if (h == NULL) h = dlopen(libraries[i], RTLD_LAZY);
    if (h != NULL && (f = dlsym(h, name)) != NULL) return f;
  }
  return NULL;
}

static uint64_t hash_rows(const uint8_t* base, size_t stride, int x, int y, int w, int h) {
  uint64_t hash = 1469598103934665603ull;
  for (int row = 0; row < h; row += 2) {
    const uint8_t* p = base + (size_t)(y + row) * stride + (size_t)x * 4;
    for (int i = 0; i < w; ++i) {
      uint32_t v;
      memcpy(&v, p + (size_t)i * 4, 4);
      hash = (hash ^ (v & 0xFFFFFFu)) * 1099511628211ull;
    }
  }
  return hash;
}

static void log_put(int x, int y, int w, int h, uint64_t hash, char kind) {
  pthread_mutex_lock(&lock);
  if (log_fd == -2) {
    const char* path = getenv("XPUT_LOG");
    log_fd = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }
  if (log_fd >= 0) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[160];
    const int n = snprintf(line, sizeof line, "%lld %d %d %d %d %016llx %c\n",
                           (long long)ts.tv_sec * 1000000000ll + ts.tv_nsec, x, y, w, h, (unsigned long long)hash, kind);
    if (write(log_fd, line, (size_t)n) < 0) {
      /* nothing to be done: the count will be short */
    }
  }
  pthread_mutex_unlock(&lock);
}

static void remember(uint32_t seg, size_t size, unsigned long ino, int fd, int shmid) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_SEGMENTS; ++i)
    if (segments[i].size == 0 || segments[i].seg == seg) {
      if (segments[i].size != 0 && segments[i].fd >= 0) close(segments[i].fd);
      segments[i].seg = seg;
      segments[i].addr = NULL;
      segments[i].size = size;
      segments[i].ino = ino;
      segments[i].fd = fd;
      segments[i].shmid = shmid;
      break;
    }
  pthread_mutex_unlock(&lock);
}

/* The client's own mapping of the file with that inode, of size bytes at least; NULL if none. */
static const uint8_t* client_mapping(unsigned long ino, size_t size) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return NULL;
  char line[512];
  const uint8_t* found = NULL;
  while (found == NULL && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start, end, offset, inode;
    char perms[8], dev[16];
    if (sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, dev, &inode) != 6) continue;
    if (inode == ino && offset == 0 && perms[0] == 'r' && end - start >= size) found = (const uint8_t*)start;
  }
  fclose(maps);
  return found;
}

static const uint8_t* find_segment(uint32_t seg, size_t* size) {
  const uint8_t* addr = NULL;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_SEGMENTS; ++i) {
    struct segment* s = &segments[i];
    if (s->size == 0 || s->seg != seg) continue;
    if (s->addr == NULL) s->addr = client_mapping(s->ino, s->size);
    if (s->addr == NULL && s->shmid >= 0) {
      void* a = shmat(s->shmid, NULL, SHM_RDONLY);
      if (a != (void*)-1) s->addr = a;
    }
    if (s->addr == NULL && s->fd >= 0) {
      void* a = mmap(NULL, s->size, PROT_READ, MAP_SHARED, s->fd, 0);
      if (a != MAP_FAILED) s->addr = a;
    }
    addr = s->addr;
    *size = s->size;
  }
  pthread_mutex_unlock(&lock);
  return addr;
}

xcb_shm_create_segment_cookie_t xcb_shm_create_segment(xcb_connection_t* c, uint32_t seg, uint32_t size,
                                                       uint8_t read_only) {
  xcb_shm_create_segment_cookie_t (*f)(xcb_connection_t*, uint32_t, uint32_t, uint8_t) =
      real("xcb_shm_create_segment");
  xcb_shm_create_segment_cookie_t cookie = f(c, seg, size, read_only);
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_SEGMENTS; ++i)
    if (pending[i].size == 0) {
      pending[i].sequence = cookie.sequence;
      pending[i].seg = seg;
      pending[i].size = size;
      break;
    }
  pthread_mutex_unlock(&lock);
  return cookie;
}

int* xcb_shm_create_segment_reply_fds(xcb_connection_t* c, xcb_shm_create_segment_reply_t* reply) {
  int* (*f)(xcb_connection_t*, xcb_shm_create_segment_reply_t*) = real("xcb_shm_create_segment_reply_fds");
  int* fds = f(c, reply);
  if (fds == NULL || reply == NULL || reply->nfd < 1) return fds;
  uint32_t seg = 0, size = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_SEGMENTS; ++i)
    if (pending[i].size != 0 && (uint16_t)pending[i].sequence == reply->sequence) {
      seg = pending[i].seg;
      size = pending[i].size;
      pending[i].size = 0;
      break;
    }
  pthread_mutex_unlock(&lock);
  if (size == 0) return fds;
  struct stat st;
  const int fd = dup(fds[0]);
  if (fd >= 0 && fstat(fd, &st) == 0)
    remember(seg, size, (unsigned long)st.st_ino, fd, -1);
  else if (fd >= 0)
    close(fd);
  return fds;
}

xcb_void_cookie_t xcb_shm_attach_checked(xcb_connection_t* c, uint32_t seg, uint32_t shmid, uint8_t read_only) {
  xcb_void_cookie_t (*f)(xcb_connection_t*, uint32_t, uint32_t, uint8_t) = real("xcb_shm_attach_checked");
  struct shmid_ds ds;
  if (shmctl((int)shmid, IPC_STAT, &ds) == 0) remember(seg, ds.shm_segsz, shmid, -1, (int)shmid);
  return f(c, seg, shmid, read_only);
}

xcb_void_cookie_t xcb_shm_put_image(xcb_connection_t* c, uint32_t drawable, uint32_t gc, uint16_t total_width,
                                    uint16_t total_height, uint16_t src_x, uint16_t src_y, uint16_t src_width,
                                    uint16_t src_height, int16_t dst_x, int16_t dst_y, uint8_t depth, uint8_t format,
                                    uint8_t send_event, uint32_t shmseg, uint32_t offset) {
  xcb_void_cookie_t (*f)(xcb_connection_t*, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                         uint16_t, int16_t, int16_t, uint8_t, uint8_t, uint8_t, uint32_t, uint32_t) =
      real("xcb_shm_put_image");
  size_t size = 0;
  const uint8_t* addr = find_segment(shmseg, &size);
  const size_t stride = (size_t)total_width * 4;
  uint64_t hash = 0;
  if (addr != NULL && depth >= 24 && offset + stride * total_height <= size)
    hash = hash_rows(addr + offset, stride, src_x, src_y, src_width, src_height);
  log_put(dst_x, dst_y, src_width, src_height, hash, 's');
  return f(c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height, dst_x, dst_y, depth,
           format, send_event, shmseg, offset);
}

void xcb_image_put(xcb_connection_t* c, uint32_t draw, uint32_t gc, xcb_image_t* image, int16_t x, int16_t y,
                   uint8_t left_pad) {
  void (*f)(xcb_connection_t*, uint32_t, uint32_t, xcb_image_t*, int16_t, int16_t, uint8_t) = real("xcb_image_put");
  if (image != NULL && image->bpp == 32 && image->data != NULL)
    log_put(x, y, image->width, image->height, hash_rows(image->data, image->stride, 0, 0, image->width, image->height),
            'p');
  f(c, draw, gc, image, x, y, left_pad);
}

Bool XShmPutImage(Display* d, Drawable w, GC gc, XImage* image, int src_x, int src_y, int dst_x, int dst_y,
                  unsigned int width, unsigned int height, Bool send_event) {
  Bool (*f)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int, unsigned int, Bool) =
      real("XShmPutImage");
  if (image != NULL && image->bits_per_pixel == 32 && image->data != NULL)
    log_put(dst_x, dst_y, (int)width, (int)height,
            hash_rows((const uint8_t*)image->data, (size_t)image->bytes_per_line, src_x, src_y, (int)width, (int)height), 's');
  return f(d, w, gc, image, src_x, src_y, dst_x, dst_y, width, height, send_event);
}

int XPutImage(Display* d, Drawable w, GC gc, XImage* image, int src_x, int src_y, int dst_x, int dst_y,
              unsigned int width, unsigned int height) {
  int (*f)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int, unsigned int) = real("XPutImage");
  if (image != NULL && image->bits_per_pixel == 32 && image->data != NULL)
    log_put(dst_x, dst_y, (int)width, (int)height,
            hash_rows((const uint8_t*)image->data, (size_t)image->bytes_per_line, src_x, src_y, (int)width, (int)height), 'p');
  return f(d, w, gc, image, src_x, src_y, dst_x, dst_y, width, height);
}
