// Preloaded into a process under test (LD_PRELOAD): records, in call order,
// every flush (fsync, fdatasync, syncfs, sync), every rename, every removal
// and every open for writing whose path lies under GATE_WRITE_ORDER_ROOT,
// one line per call appended to the file GATE_WRITE_ORDER_LOG:
//   <call>\t<path>[\t<second path>]
// Flushes are recorded whatever their path (a syncfs flushes a whole file
// system). Lines are written with single O_APPEND writes, so lines of
// threads never mix. Plain C, no sanitizer: it must load before anything.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Stands in front of the C library's open, flush, rename and removal functions. Each wrapper runs
// the real function first and hands the call to record() only if it succeeded, so a line follows
// its effect and a failed call leaves none; sync, which returns nothing, is logged regardless. The
// first record() sets up the log and the root, which all wrappers share. A log_fd of -2 means not
// tried yet, -1 that recording is off.
static int log_fd = -2;
static char root[PATH_MAX];
static size_t root_len;

static void init_log(void) {
  if (log_fd != -2) return;
  // Set before anything can fail, so a missing variable or a failed open turns recording off for
  // good instead of being tried at every call.
  log_fd = -1;
  const char* path = getenv("GATE_WRITE_ORDER_LOG");
  const char* r = getenv("GATE_WRITE_ORDER_ROOT");
  if (path == NULL || r == NULL) return;
  snprintf(root, sizeof root, "%s", r);
  root_len = strlen(root);
  // The raw system call keeps the recorder's own open out of the wrappers below.
  log_fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// An absolute form of `path` relative to the directory descriptor.
static void absolute(int dirfd, const char* path, char* out, size_t size) {
  // An empty path lies under no root, so it is not recorded.
  if (path == NULL) {
    out[0] = '\0';
    return;
  }
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    // readlink adds no terminator, hence the byte kept free above; on failure the base is empty.
    base[n > 0 ? n : 0] = '\0';
  }
  // Joined as text only: "a/../b" in /w becomes "/w/a/../b", with dots and links left as they are.
  snprintf(out, size, "%s/%s", base, path);
}

// The kernel names the file as it is now, so one renamed after opening appears under its new name.
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

// A comparison of text, so the root must be spelt the way the recorded paths are.
static int under_root(const char* path) { return root_len > 0 && strncmp(path, root, root_len) == 0; }

static void record(const char* call, const char* a, const char* b, int always) {
  init_log();
  if (log_fd < 0) return;
  // One side under the root is enough, so a move into or out of it is recorded too.
  if (!always && !under_root(a) && !(b != NULL && under_root(b))) return;
  char line[2 * PATH_MAX + 64];
  int n = b != NULL ? snprintf(line, sizeof line, "%s\t%s\t%s\n", call, a, b)
                    : snprintf(line, sizeof line, "%s\t%s\n", call, a);
  // snprintf returns the length it needed, not what it stored, so a cut line is written only up to
  // the buffer's end.
  if (n > 0) (void)!write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

// Finds the next definition after this library's; calling the name directly would enter the
// wrapper again without end.
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// Creating or truncating counts as writing even when the descriptor itself is read-only.
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static void record_open(int dirfd, const char* path, int flags) {
  if (!writes(flags)) return;
  char abs[PATH_MAX];
  absolute(dirfd, path, abs, sizeof abs);
  record("open", abs, NULL, 0);
}

// Callers pass a mode only with these flags, so it may be read only then. A macro, because
// va_start must stand in the variadic function itself.
#define OPEN_MODE(flags, mode)          \
  mode_t mode = 0;                      \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                         \
    va_start(ap, flags);                \
    mode = va_arg(ap, mode_t);          \
    va_end(ap);                         \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int fd = NEXT(open)(path, flags, mode);
  if (fd >= 0) record_open(AT_FDCWD, path, flags);
  return fd;
}
int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int fd = NEXT(open64)(path, flags, mode);
  if (fd >= 0) record_open(AT_FDCWD, path, flags);
  return fd;
}
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int fd = NEXT(openat)(dirfd, path, flags, mode);
  if (fd >= 0) record_open(dirfd, path, flags);
  return fd;
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int fd = NEXT(openat64)(dirfd, path, flags, mode);
  if (fd >= 0) record_open(dirfd, path, flags);
  return fd;
}

// Called while the descriptor is still open, which the lookup of its path needs.
static void record_fd(const char* call, int fd) {
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  record(call, path, NULL, 1);
}

int fsync(int fd) {
  int rc = NEXT(fsync)(fd);
  if (rc == 0) record_fd("fsync", fd);
  return rc;
}
int fdatasync(int fd) {
  int rc = NEXT(fdatasync)(fd);
  if (rc == 0) record_fd("fdatasync", fd);
  return rc;
}
int syncfs(int fd) {
  int rc = NEXT(syncfs)(fd);
  if (rc == 0) record_fd("syncfs", fd);
  return rc;
}
void sync(void) {
  NEXT(sync)();
  // Has no file of its own; "/" keeps the line in the common form.
  record("sync", "/", NULL, 1);
}

// Works after the rename, when the old name is gone, because only the directories are looked up,
// each name against its own.
static void record_pair(const char* call, int olddirfd, const char* from, int newdirfd, const char* to) {
  char a[PATH_MAX], b[PATH_MAX];
  absolute(olddirfd, from, a, sizeof a);
  absolute(newdirfd, to, b, sizeof b);
  record(call, a, b, 0);
}

int rename(const char* from, const char* to) {
  int rc = NEXT(rename)(from, to);
  if (rc == 0) record_pair("rename", AT_FDCWD, from, AT_FDCWD, to);
  return rc;
}
int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  int rc = NEXT(renameat)(olddirfd, from, newdirfd, to);
  if (rc == 0) record_pair("rename", olddirfd, from, newdirfd, to);
  return rc;
}
int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) {
  int rc = NEXT(renameat2)(olddirfd, from, newdirfd, to, flags);
  // The flags are not logged: an exchange of two files reads like a plain rename.
  if (rc == 0) record_pair("rename", olddirfd, from, newdirfd, to);
  return rc;
}

// Files and folders share the one word "remove".
static void record_removal(int dirfd, const char* path) {
  char abs[PATH_MAX];
  absolute(dirfd, path, abs, sizeof abs);
  record("remove", abs, NULL, 0);
}

int unlink(const char* path) {
  int rc = NEXT(unlink)(path);
  if (rc == 0) record_removal(AT_FDCWD, path);
  return rc;
}
int unlinkat(int dirfd, const char* path, int flags) {
  int rc = NEXT(unlinkat)(dirfd, path, flags);
  if (rc == 0) record_removal(dirfd, path);
  return rc;
}
int rmdir(const char* path) {
  int rc = NEXT(rmdir)(path);
  if (rc == 0) record_removal(AT_FDCWD, path);
  return rc;
}
// Wrapped by itself, since the C library's own calls inside remove need not pass through the
// unlink and rmdir above.
int remove(const char* path) {
  int rc = NEXT(remove)(path);
  if (rc == 0) record_removal(AT_FDCWD, path);
  return rc;
}
