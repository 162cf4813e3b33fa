// "/dev/ipu_com": turns a shared-memory address into the one usable by this process.
// Device memory is the only shared memory with addresses of its own here, and its
// addresses are already usable (as on the target, addr = vaddr = paddr): the request
// checks the address and hands it back.
#include <cerrno>
#include <cstring>

#include "devmem.h"
#include "driver.h"
#include "mxc_display.h"

namespace devices {
namespace {

int ipu_com_ioctl(const Device &, void *, unsigned long request, void *arg) {
  if (request != IPU_COM_ADDRESS) return -EINVAL;
  if (!arg) return -EFAULT;
  uint32_t addr;
  memcpy(&addr, arg, sizeof addr);
  if (!devmem_cpu(addr, 1)) return -EINVAL;
  return 0;
}

}  // namespace

extern const DriverApi ipu_com_api = {nullptr, ipu_com_ioctl, nullptr};

}  // namespace devices
