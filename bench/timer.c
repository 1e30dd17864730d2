/* The measuring helper of bench/run. It reads one job per line on standard input:
 *   mode TAB directory TAB program TAB argument ... NEWLINE
 * starts the program in that directory in a new session (no controlling terminal, so nothing
 * reaches the terminal), with standard input, output and error on /dev/null, waits for it and
 * answers one line:
 *   wall-nanoseconds SPACE peak-resident-KiB SPACE exit-status NEWLINE
 * Mode "time" starts the program the cheapest way (posix_spawn) and reports the wall time; its
 * resident figure is not the program's own, because the kernel keeps the helper's peak across the
 * exec of a vfork child. Mode "memory" traces the program and reads its peak resident size (VmHWM)
 * when it exits, which is the figure of the program image alone; its wall time includes the trace.
 * One long-lived helper serves every round, so no figure holds an interpreter's start-up. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxArgs = 64 };

struct outcome {
  long long wall_ns;
  long peak_kib;
  int status;
};

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int split(char* line, char** fields) {
  int count = 0;
  for (char* field = strtok(line, "\t\n"); field && count < kMaxArgs - 1;
       field = strtok(NULL, "\t\n")) {
    fields[count++] = field;
  }
  fields[count] = NULL;
  return count;
}

static int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static struct outcome run_timed(const char* directory, char** argv) {
  struct outcome result = {0, 0, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child;
  const long long start = now_ns();
  if (posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ) == 0) {
    int status = 0;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    result.wall_ns = now_ns() - start;
    result.peak_kib = usage.ru_maxrss;
    result.status = exit_code(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result;
}

static long peak_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (!status) return 0;
  char line[256];
  long peak = 0;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "VmHWM:", 6) == 0) peak = strtol(line + 6, NULL, 10);
  }
  fclose(status);
  return peak;
}

static struct outcome run_traced(const char* directory, char** argv) {
  struct outcome result = {0, 0, -1};
  const long long start = now_ns();
  const pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    setsid();
    if (chdir(directory) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (in > 2) close(in);
    if (out > 2) close(out);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0); /* the stop at the exec */
  if (WIFSTOPPED(status)) {
    ptrace(PTRACE_SETOPTIONS, child, NULL, (void*)(long)PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, child, NULL, NULL);
    for (;;) {
      if (waitpid(child, &status, 0) < 0 || !WIFSTOPPED(status)) break;
      int deliver = 0;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        result.peak_kib = peak_of(child);
      } else {
        deliver = WSTOPSIG(status);
      }
      ptrace(PTRACE_CONT, child, NULL, (void*)(long)deliver);
    }
  }
  result.wall_ns = now_ns() - start;
  result.status = exit_code(status);
  return result;
}

int main(void) {
  static char line[65536];
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin)) {
    char* fields[kMaxArgs];
    struct outcome result = {0, 0, -1};
    if (split(line, fields) >= 3) {
      result = strcmp(fields[0], "memory") == 0 ? run_traced(fields[1], &fields[2])
                                                : run_timed(fields[1], &fields[2]);
    }
    printf("%lld %ld %d\n", result.wall_ns, result.peak_kib, result.status);
  }
  return 0;
}
