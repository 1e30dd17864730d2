/* text_steps: runs a program to its end one instruction at a time (ptrace single steps) and
 * prints every distinct address it ran an instruction at in its own image, as the link placed it
 * (the load address taken off a position-independent one), one hexadecimal number a line. Used to
 * find the code a run really executes, on the real processor (the string functions chosen for it,
 * the vDSO set-up), to put that code together at link time. Usage: text_steps directory program
 * [argument ...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned char* seen;
static unsigned long low, high;
static int fixed_address; /* an ET_EXEC image runs where it was linked */

static void find_image(pid_t pid, const char* program) {
  char path[64], line[512], real[4096];
  snprintf(path, sizeof path, "/proc/%d/maps", (int)pid);
  if (!realpath(program, real)) exit(2);
  FILE* maps = fopen(path, "r");
  if (!maps) exit(2);
  while (fgets(line, sizeof line, maps)) {
    unsigned long from, to, at;
    char perms[8], file[4096] = "";
    if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095s", &from, &to, perms, &at, file) < 4) continue;
    if (strcmp(file, real) != 0) continue;
    if (!low) low = from - at;
    if (!fixed_address) {
      FILE* image = fopen(real, "rb");
      unsigned char header[18] = {0};
      if (image && fread(header, 1, sizeof header, image) == sizeof header) {
        fixed_address = header[16] == 2 ? 1 : -1; /* e_type, little-endian: 2 is ET_EXEC */
      }
      if (image) fclose(image);
    }
    if (to > high) high = to;
  }
  fclose(maps);
  if (!low) exit(2);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    if (chdir(argv[1]) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    setsid();
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  waitpid(child, &status, 0);
  find_image(child, argv[2]);
  seen = calloc(high - low, 1);
  for (;;) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, NULL, &regs) == 0 && regs.rip >= low && regs.rip < high) {
      seen[regs.rip - low] = 1;
    }
    if (ptrace(PTRACE_SINGLESTEP, child, NULL, NULL) != 0) break;
    if (waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
      ptrace(PTRACE_SINGLESTEP, child, NULL, (void*)(long)WSTOPSIG(status));
      if (waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    }
  }
  for (unsigned long at = 0; at < high - low; ++at) {
    if (seen[at]) printf("%lx\n", fixed_address == 1 ? at + low : at);
  }
  return 0;
}
