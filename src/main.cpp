// koslan2: rewrites line 19 of the target file that KOSLAN.CFG names. Arguments are ignored.
#include <memory>

#include "host/posix/posix_host.h"
#include "patch/patch_run.h"

int main() {
  const std::unique_ptr<host::Host> host = host::posix::make_posix_host();
  host->end_process(patch::run(*host));
}
