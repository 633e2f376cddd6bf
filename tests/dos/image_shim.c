/* A shim that DOSBox loads (LD_PRELOAD) for the FAT image tests: it sees
 * every write that reaches one disk image file, and can kill DOSBox just
 * before a chosen one, so that a test can stop the machine at any step of
 * what its FAT driver does and start it again from exactly that image.
 *
 * DOSBox reads and writes an image through a stdio stream, one sector at a
 * time, seeking before each; so a sector it writes stays in the stream's
 * buffer until its next seek. The shim puts the image behind a stream of
 * its own (fopencookie) buffered as glibc buffers a file, so that it sees
 * the writes that reach the file, when they reach it, and nothing changes
 * in what DOSBox does.
 *
 * Read from the environment:
 *   TV_SHIM_IMAGE        the image file (any name of it); other files are
 *                        left alone
 *   TV_SHIM_KILL_BEFORE  N: SIGKILL to DOSBox before the Nth write reaches
 *                        the image, so the image holds writes 1 to N-1
 *   TV_SHIM_LOG          a file that gets a line per write, "N OFFSET
 *                        LENGTH MARK", and "kill N" before the kill
 *   TV_SHIM_MARK         a file whose size each line gives as its MARK (-1
 *                        while it is missing): the DOS program's own log,
 *                        which tells what the program was doing
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct image {
    int fd;
    off_t position;
};

static unsigned long writes;

static void note(const char *line) {
    const char *log = getenv("TV_SHIM_LOG");
    if (log == NULL || *log == '\0') return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

static long long mark_size(void) {
    const char *mark = getenv("TV_SHIM_MARK");
    struct stat st;
    if (mark == NULL || *mark == '\0' || stat(mark, &st) != 0) return -1;
    return (long long)st.st_size;
}

static ssize_t image_read(void *cookie, char *bytes, size_t size) {
    struct image *image = cookie;
    const ssize_t got = pread(image->fd, bytes, size, image->position);
    if (got > 0) image->position += got;
    return got;
}

static ssize_t image_write(void *cookie, const char *bytes, size_t size) {
    struct image *image = cookie;
    char line[128];
    ++writes;
    const char *kill_before = getenv("TV_SHIM_KILL_BEFORE");
    if (kill_before != NULL && strtoul(kill_before, NULL, 10) == writes) {
        snprintf(line, sizeof line, "kill %lu\n", writes);
        note(line);
        kill(getpid(), SIGKILL);
    }
    snprintf(line, sizeof line, "%lu %lld %zu %lld\n", writes, (long long)image->position, size, mark_size());
    note(line);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(image->fd, bytes + done, size - done, image->position + (off_t)done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += (size_t)put;
    }
    image->position += (off_t)done;
    return done > 0 ? (ssize_t)done : -1;
}

static int image_seek(void *cookie, off64_t *offset, int whence) {
    struct image *image = cookie;
    off_t base = 0;
    if (whence == SEEK_CUR) base = image->position;
    if (whence == SEEK_END) {
        struct stat st;
        if (fstat(image->fd, &st) != 0) return -1;
        base = st.st_size;
    }
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    image->position = base + (off_t)*offset;
    *offset = image->position;
    return 0;
}

static int image_close(void *cookie) {
    struct image *image = cookie;
    const int closed = close(image->fd);
    free(image);
    return closed;
}

/* True when `path` names the image (the same file, by device and inode). */
static int is_image(const char *path) {
    const char *want = getenv("TV_SHIM_IMAGE");
    struct stat a, b;
    if (want == NULL || *want == '\0' || stat(want, &a) != 0 || stat(path, &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static FILE *open_image(const char *path, const char *mode) {
    const int writable = strchr(mode, '+') != NULL || mode[0] == 'w' || mode[0] == 'a';
    struct image *image = malloc(sizeof *image);
    if (image == NULL) return NULL;
    image->fd = open(path, writable ? O_RDWR : O_RDONLY);
    image->position = 0;
    if (image->fd < 0) {
        free(image);
        return NULL;
    }
    const cookie_io_functions_t io = {image_read, image_write, image_seek, image_close};
    FILE *stream = fopencookie(image, mode, io);
    if (stream == NULL) {
        image_close(image);
        return NULL;
    }
    /* The buffer glibc gives a file stream: its block size, at most BUFSIZ. */
    struct stat st;
    size_t buffer = BUFSIZ;
    if (fstat(image->fd, &st) == 0 && st.st_blksize > 0 && (size_t)st.st_blksize < BUFSIZ)
        buffer = (size_t)st.st_blksize;
    setvbuf(stream, NULL, _IOFBF, buffer);
    return stream;
}

typedef FILE *(*fopen_fn)(const char *, const char *);

/* The C library's own function of that name (dlsym gives an object pointer,
 * which ISO C does not convert to a function pointer; POSIX allows this). */
static fopen_fn next_fopen(const char *name) {
    fopen_fn next;
    void *found = dlsym(RTLD_NEXT, name);
    memcpy(&next, &found, sizeof next);
    return next;
}

FILE *fopen64(const char *path, const char *mode) {
    if (is_image(path)) return open_image(path, mode);
    static fopen_fn real;
    if (real == NULL) real = next_fopen("fopen64");
    return real(path, mode);
}

FILE *fopen(const char *path, const char *mode) {
    if (is_image(path)) return open_image(path, mode);
    static fopen_fn real;
    if (real == NULL) real = next_fopen("fopen");
    return real(path, mode);
}
