// koslan2: rewrites line 19 of the target file that KOSLAN.CFG names. Arguments are ignored.
#include "patch/patch_run.h"
#include "runtime/host_posix.h"

int main() {
  host::PosixHost host;
  host.end_process(patch::run(host));
}
