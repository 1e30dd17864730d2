// koslan2: rewrites line 19 of the target file that KOSLAN.CFG names. Arguments are ignored.
#include <memory>

#ifdef _WIN32
#include "host/win32/win32_host.h"
#else
#include "host/posix/posix_host.h"
#endif
#include "patch/patch_run.h"

int main() {
#ifdef _WIN32
  const std::unique_ptr<host::Host> host = host::win32::make_win32_host();
#else
  const std::unique_ptr<host::Host> host = host::posix::make_posix_host();
#endif
  host->end_process(patch::run(*host));
}
