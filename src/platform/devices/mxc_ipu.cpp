// "/dev/mxc_ipu": the IPU's control node. The engine tells it the display area
// (0x490007) and the player's termination (0x490008); this driver records both in
// "<rundir>/dev.mxc_ipu" so that other processes and tools can see them.
#include <cerrno>
#include <cstring>

#include "devsim.h"
#include "driver.h"
#include "rundir.h"

namespace devices {
namespace {

constexpr unsigned long request_display_area = 0x490007;
constexpr unsigned long request_terminate = 0x490008;
constexpr const char *state_name = "dev.mxc_ipu";

using Record = devsim_mxc_ipu_record;

void record_area(void *data, void *ctx) {
  auto *rec = static_cast<Record *>(data);
  const int32_t *area = static_cast<const int32_t *>(ctx);
  rec->area_requests++;
  rec->area_x = area[0];
  rec->area_y = area[1];
  rec->area_width = area[2];
  rec->area_height = area[3];
}

void record_terminate(void *data, void *ctx) {
  auto *rec = static_cast<Record *>(data);
  rec->terminate_requests++;
  rec->terminate_value = *static_cast<const int32_t *>(ctx);
}

int mxc_ipu_ioctl(const Device &, void *, unsigned long request, void *arg) {
  Record rec;
  switch (request) {
    case request_display_area: {
      if (!arg) return -EFAULT;
      int32_t area[4];
      memcpy(area, arg, sizeof area);
      return update_state_file(state_name, &rec, sizeof rec, record_area, area) ? 0 : -EIO;
    }
    case request_terminate: {
      int32_t value = static_cast<int32_t>(request_value(arg));
      return update_state_file(state_name, &rec, sizeof rec, record_terminate, &value) ? 0 : -EIO;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

extern const DriverApi mxc_ipu_api = {nullptr, mxc_ipu_ioctl, nullptr};

// The IPUs report display-off here, where the rest of the IPU's record is kept.
static void record_display_off(void *data, void *ctx) {
  static_cast<Record *>(data)->display_off_requests[*static_cast<int *>(ctx)]++;
}

bool mxc_ipu_note_display_off(int unit) {
  if (unit < 0 || unit > 1) return false;
  Record rec;
  return update_state_file(state_name, &rec, sizeof rec, record_display_off, &unit);
}

}  // namespace devices

extern "C" int devsim_mxc_ipu_read(struct devsim_mxc_ipu_record *out) {
  if (!out) return -1;
  if (!devices::read_state_file(devices::state_name, out, sizeof *out)) {
    memset(out, 0, sizeof *out);
    // No file yet is "nothing recorded"; no run directory at all is an error.
    return platform::run_dir().empty() ? -1 : 0;
  }
  return 0;
}
