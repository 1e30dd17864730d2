/* The limit: the least a program can do to make koslan2's change with koslan2's durability.
 *
 * It reads KOSLAN.CFG in the current directory (two items, each ended by CR LF: the replacement
 * text and the target's path; an item may be quoted), reads the target's first 4 KiB blocks until
 * it holds 52 CR LF lines, and writes those 52 lines, line 19 replaced, into a new file in the
 * target's directory. The new file is created exclusively with mode 0600, takes the target's
 * permission bits after its bytes (so that set-id bits survive the write) and its owner and group
 * when they differ from the ones it was created with, is flushed, renamed over the target, and
 * the directory is flushed: the target is at every moment the old file or the complete new one,
 * and the new one is on the disk before the program ends with status 0.
 *
 * Nothing else: no drive letters or letter-case search, no devices, no terminal, no signals, no
 * extended attributes (the benchmark's files have none), no memory allocation, no standard I/O.
 * The directory of the benchmark has no set-group-ID bit, so the group a new file gets is the
 * process's own, which the auxiliary vector tells without a system call. Any failure ends the
 * program with status 1 and removes the new file; the benchmark checks the bytes it leaves. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h> /* renameat */
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kLines = 52, kReplaced = 19, kRequest = 4096, kHeadRoom = 64 * 1024, kNameRoom = 4096 };

static char settings[512];
static char head[kHeadRoom];
static char result[kHeadRoom + kNameRoom];

struct text {
  const char* bytes;
  size_t length;
};

/* One item of the settings file from `*at`: leading blanks skipped, a quoted item runs to its
 * closing quote, an unquoted one to its comma or line end with trailing blanks dropped; the line
 * end (CR LF) or comma after it is consumed. */
static struct text next_item(const char** at, const char* end) {
  const char* p = *at;
  while (p < end && *p == ' ') ++p;
  struct text item = {p, 0};
  if (p < end && *p == '"') {
    item.bytes = ++p;
    while (p < end && *p != '"') ++p;
    item.length = (size_t)(p - item.bytes);
    while (p < end && *p != '\r' && *p != ',') ++p;
  } else {
    while (p < end && *p != '\r' && *p != '\n' && *p != ',') ++p;
    item.length = (size_t)(p - item.bytes);
    while (item.length > 0 && item.bytes[item.length - 1] == ' ') --item.length;
  }
  if (p < end && *p == ',') ++p;
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  *at = p;
  return item;
}

static int write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = write(fd, bytes, length);
    if (put <= 0) return -1;
    bytes += put;
    length -= (size_t)put;
  }
  return 0;
}

/* The offset just past the LF that ends line `count`, or 0 when the bytes hold fewer lines. */
static size_t end_of_line(const char* bytes, size_t length, int count, size_t* line_start) {
  size_t at = 0;
  for (int line = 1; line <= count; ++line) {
    if (line_start) line_start[line] = at;
    const char* cr = memmem(bytes + at, length - at, "\r\n", 2);
    if (!cr) return 0;
    at = (size_t)(cr - bytes) + 2;
  }
  return at;
}

int main(void) {
  const int settings_fd = open("KOSLAN.CFG", O_RDONLY | O_CLOEXEC);
  if (settings_fd < 0) return 1;
  const ssize_t settings_length = read(settings_fd, settings, sizeof settings);
  close(settings_fd);
  if (settings_length <= 0) return 1;
  const char* at = settings;
  const struct text replacement = next_item(&at, settings + settings_length);
  const struct text target_item = next_item(&at, settings + settings_length);
  if (target_item.length == 0 || target_item.length >= kNameRoom) return 1;

  /* The path as given, relative to the current directory; a backslash separates as a slash. */
  char target[kNameRoom];
  for (size_t i = 0; i < target_item.length; ++i) {
    target[i] = target_item.bytes[i] == '\\' ? '/' : target_item.bytes[i];
  }
  target[target_item.length] = '\0';

  const int target_fd = open(target, O_RDONLY | O_CLOEXEC);
  if (target_fd < 0) return 1;
  struct stat status;
  if (fstat(target_fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return 1;
  }
  size_t had = 0;
  size_t line_start[kLines + 1];
  size_t end = 0;
  while (end == 0 && had + kRequest <= sizeof head) {
    const ssize_t got = read(target_fd, head + had, kRequest);
    if (got <= 0) return 1;
    had += (size_t)got;
    end = end_of_line(head, had, kLines, line_start);
  }
  close(target_fd);
  if (end == 0) return 1;

  /* Lines 1 to 18, the replacement with CR LF, lines 20 to 52. */
  const size_t before = line_start[kReplaced];
  const size_t after = line_start[kReplaced + 1];
  size_t length = 0;
  memcpy(result, head, before);
  length += before;
  memcpy(result + length, replacement.bytes, replacement.length);
  length += replacement.length;
  memcpy(result + length, "\r\n", 2);
  length += 2;
  memcpy(result + length, head + after, end - after);
  length += end - after;

  char directory[kNameRoom];
  const char* slash = strrchr(target, '/');
  const char* name = slash ? slash + 1 : target;
  if (slash) {
    const size_t prefix = slash == target ? 1 : (size_t)(slash - target);
    memcpy(directory, target, prefix);
    directory[prefix] = '\0';
  } else {
    strcpy(directory, ".");
  }
  const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return 1;

  /* A fresh name from the random bytes the kernel hands every new program. */
  static const char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const unsigned char* seed = (const unsigned char*)getauxval(AT_RANDOM);
  char temp[24] = ".LIMIT-";
  for (int i = 0; i < 10; ++i) temp[7 + i] = kCharacters[seed[i] % (sizeof kCharacters - 1)];
  temp[17] = '\0';
  const int temp_fd = openat(directory_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (temp_fd < 0) return 1;

  const int ok = write_all(temp_fd, result, length) == 0 &&
                 ((status.st_uid == getauxval(AT_EUID) && status.st_gid == getauxval(AT_EGID)) ||
                  fchown(temp_fd, status.st_uid, status.st_gid) == 0) &&
                 fchmod(temp_fd, status.st_mode & 07777) == 0 && fsync(temp_fd) == 0 &&
                 renameat(directory_fd, temp, directory_fd, name) == 0;
  if (!ok) {
    unlinkat(directory_fd, temp, 0);
    return 1;
  }
  if (fsync(directory_fd) != 0) return 1;
  close(temp_fd);
  close(directory_fd);
  return 0;
}
