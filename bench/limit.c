/* The limit: the least a program can do to make koslan2's change, observably the same.
 *
 * It reads KOSLAN.CFG in the current directory (two items, each ended by CR LF: the replacement
 * text and the target's path; an item may be quoted) and the target in requests of 512 bytes,
 * stopping at the request that holds the end of line 52; it opens the target for writing at the
 * point koslan2 does (after reading, before anything is created), writes the 52 lines, line 19
 * replaced, in requests of 512 bytes into a new file beside the target that takes the target's
 * owner and group always and its permission bits last, flushes it, exchanges its name with the
 * target's, flushes the directory and removes the old file. So the target is at every moment
 * the old file or the complete new one, the new one is on the disk before status 0, and a
 * failing flush could still put the old file back.
 *
 * Its refusals end with koslan2's status and leave the target as it was: a target with fewer
 * than 52 lines ends with 62 before anything is opened for writing, a target that may not be
 * opened for writing with 75. It prints no report. It keeps nothing koslan2 keeps beyond the
 * observable job (no drive letters or letter-case search, no devices, no terminal, no signals,
 * no locks, no extended attributes: the benchmark's files have none), allocates nothing and
 * leaves every descriptor to the process's end. Built static-pie with koslan2's hardening. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h> /* renameat2 */
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kLines = 52, kReplaced = 19, kRequest = 512, kHeadRoom = 64 * 1024, kNameRoom = 4096 };
enum { kStatusMissingLines = 62, kStatusAccess = 75, kStatusOther = 1 };

static char settings[kRequest];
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
  /* The settings: one request of 512 bytes holds both items of the benchmark's file. */
  const int settings_fd = open("KOSLAN.CFG", O_RDONLY | O_CLOEXEC);
  if (settings_fd < 0) return kStatusOther;
  const ssize_t settings_length = read(settings_fd, settings, sizeof settings);
  if (settings_length <= 0) return kStatusOther;
  const char* at = settings;
  const struct text replacement = next_item(&at, settings + settings_length);
  const struct text target_item = next_item(&at, settings + settings_length);
  if (target_item.length == 0 || target_item.length >= kNameRoom) return kStatusOther;

  /* The path as given, relative to the current directory; a backslash separates as a slash. */
  char target[kNameRoom];
  for (size_t i = 0; i < target_item.length; ++i) {
    target[i] = target_item.bytes[i] == '\\' ? '/' : target_item.bytes[i];
  }
  target[target_item.length] = '\0';

  /* The target, read in requests of 512 bytes up to the one that ends line 52, not one further
   * (a short read is the end of the file). */
  const int target_fd = open(target, O_RDONLY | O_CLOEXEC);
  if (target_fd < 0) return kStatusOther;
  size_t had = 0;
  size_t line_start[kLines + 1];
  size_t end = 0;
  while (end == 0 && had + kRequest <= sizeof head) {
    const ssize_t got = read(target_fd, head + had, kRequest);
    if (got < 0) return kStatusOther;
    if (got == 0) return kStatusMissingLines;
    had += (size_t)got;
    end = end_of_line(head, had, kLines, line_start);
  }
  if (end == 0) return kStatusOther;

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
  /* The directory: the new file, the exchange and the directory's flush all need it. */
  const int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return kStatusOther;
  /* The opening for writing, at koslan2's point: a target the user may not write is refused
   * here with 75, before any new file exists. */
  const int written_fd = openat(directory_fd, name, O_WRONLY | O_CLOEXEC);
  if (written_fd < 0) return kStatusAccess;
  /* The owner, group and permission bits that the new file takes. */
  struct stat status;
  if (fstat(written_fd, &status) != 0) return kStatusOther;

  /* A fresh name from the random bytes the kernel hands every new program: no call. */
  static const char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const unsigned char* seed = (const unsigned char*)getauxval(AT_RANDOM);
  char temp[24] = ".LIMIT-";
  for (int i = 0; i < 10; ++i) temp[7 + i] = kCharacters[seed[i] % (sizeof kCharacters - 1)];
  temp[17] = '\0';
  /* The new file, created exclusively and readable by nobody else until it is complete. */
  const int temp_fd = openat(directory_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (temp_fd < 0) return kStatusOther;

  int ok = 1;
  /* The target's owner and group, always: in a set-group-ID directory the new file would
   * otherwise take the directory's group. */
  ok = ok && fchown(temp_fd, status.st_uid, status.st_gid) == 0;
  /* The 52 lines in requests of 512 bytes, the last one shorter. */
  for (size_t done = 0; ok && done < length;) {
    const size_t request = length - done < kRequest ? length - done : kRequest;
    const ssize_t put = write(temp_fd, result + done, request);
    ok = put > 0;
    if (ok) done += (size_t)put;
  }
  /* The permission bits after the bytes: every write clears the set-id bits. */
  ok = ok && fchmod(temp_fd, status.st_mode & 07777) == 0;
  /* The new bytes on the disk before the new file takes the target's name. */
  ok = ok && fsync(temp_fd) == 0;
  /* One exchange of the names: the old file stays, under the temporary name, until the new
   * name is durable. */
  ok = ok && renameat2(directory_fd, temp, directory_fd, name, RENAME_EXCHANGE) == 0;
  if (!ok) {
    unlinkat(directory_fd, temp, 0);
    return kStatusOther;
  }
  /* The new name on the disk; a failure here puts the old file back. */
  if (fsync(directory_fd) != 0) {
    renameat2(directory_fd, temp, directory_fd, name, RENAME_EXCHANGE);
    unlinkat(directory_fd, temp, 0);
    return kStatusOther;
  }
  /* The old file, once the new name is durable. */
  unlinkat(directory_fd, temp, 0);
  return 0;
}
