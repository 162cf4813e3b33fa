// What a simulated driver provides to the device-call layer. Each driver is one file
// with a const table of operations and its own state; the layer's table maps target
// paths to them. Operations return 0 or more on success, -errno on failure.
#pragma once

#include <stdint.h>

namespace devices {

struct Device;

struct DriverApi {
  // Per-descriptor set-up; *state is handed back to ioctl and close.
  int (*open)(const Device &dev, void **state);
  int (*ioctl)(const Device &dev, void *state, unsigned long request, void *arg);
  void (*close)(const Device &dev, void *state);
};

struct Device {
  const char *path;
  const DriverApi *api;
  int unit;  // which of a driver's devices ("/dev/fba" is 0, "/dev/fbb" 1, ...)
};

// Request arguments that are plain values travel in the pointer.
inline long request_value(void *arg) { return static_cast<long>(reinterpret_cast<intptr_t>(arg)); }

// Reads a whole fixed-size state file of the run directory; false when it is missing
// or short. Writers replace it with write_state_file under the matching lock.
bool read_state_file(const char *name, void *data, unsigned size);

// Read-modify-write of a small state file shared between processes: takes an flock
// on "<name>.lock", reads the current contents (zeros when none), lets update change
// them, then writes a temporary file and renames it over the old one so that readers
// never see half a record.
bool update_state_file(const char *name, void *data, unsigned size,
                       void (*update)(void *data, void *ctx), void *ctx);

}  // namespace devices
