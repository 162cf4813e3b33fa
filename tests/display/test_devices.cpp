// The device-call layer and "/dev/mxc_ipu"'s record of display-area and terminate requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "devices.h"
#include "devsim.h"
#include "test_support.h"

namespace {

class DeviceLayer : public ::testing::Test {
 protected:
  void SetUp() override { dir_.make_current(); }
  testsupport::TempDir dir_{"mp-devices"};
};

TEST_F(DeviceLayer, UnknownPathAndBadDescriptors) {
  errno = 0;
  EXPECT_EQ(dev_open("/dev/nothing", DEV_O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dev_open(nullptr, DEV_O_RDWR), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(dev_ioctl(1000, 0x490007, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_close(fd), 0);
  // A closed descriptor is gone, not silently reused by the old holder.
  EXPECT_EQ(dev_close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dev_ioctl(fd, 0x490008, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceLayer, MxcIpuRecordsAreaAndTerminate) {
  devsim_mxc_ipu_record rec;
  ASSERT_EQ(devsim_mxc_ipu_read(&rec), 0);
  EXPECT_EQ(rec.area_requests, 0u);
  EXPECT_EQ(rec.terminate_requests, 0u);

  int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  ASSERT_GE(fd, 0);
  int32_t a1[4] = {0, 40, 1280, 720}, a2[4] = {-5, 7, 640, 480};
  EXPECT_EQ(dev_ioctl(fd, 0x490007, a1), 0);
  EXPECT_EQ(dev_ioctl(fd, 0x490007, a2), 0);
  EXPECT_EQ(dev_ioctl(fd, 0x490008, nullptr), 0);  // value 0 travels as the pointer
  dev_close(fd);

  ASSERT_EQ(devsim_mxc_ipu_read(&rec), 0);
  EXPECT_EQ(rec.area_requests, 2u);
  EXPECT_EQ(rec.area_x, -5);
  EXPECT_EQ(rec.area_y, 7);
  EXPECT_EQ(rec.area_width, 640);
  EXPECT_EQ(rec.area_height, 480);
  EXPECT_EQ(rec.terminate_requests, 1u);
  EXPECT_EQ(rec.terminate_value, 0);
}

TEST_F(DeviceLayer, MxcIpuRefusesUnknownAndNullRecords) {
  int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, 0x490007, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(dev_ioctl(fd, 0x490009, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  dev_close(fd);
  devsim_mxc_ipu_record rec;
  ASSERT_EQ(devsim_mxc_ipu_read(&rec), 0);
  EXPECT_EQ(rec.area_requests, 0u);  // a refused request records nothing
  EXPECT_EQ(devsim_mxc_ipu_read(nullptr), -1);
}

// Counters stay exact when threads and processes report at once.
TEST_F(DeviceLayer, MxcIpuCountsAcrossThreadsAndProcesses) {
  constexpr int per_worker = 50;
  auto work = [] {
    int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
    int32_t a[4] = {1, 2, 3, 4};
    for (int i = 0; i < per_worker; i++) dev_ioctl(fd, 0x490007, a);
    dev_close(fd);
  };
  testsupport::Child child([&] {
    work();
    return 0;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) threads.emplace_back(work);
  for (auto &t : threads) t.join();
  ASSERT_EQ(child.wait(), 0);
  devsim_mxc_ipu_record rec;
  ASSERT_EQ(devsim_mxc_ipu_read(&rec), 0);
  EXPECT_EQ(rec.area_requests, 4u * per_worker);
  EXPECT_EQ(rec.area_width, 3);
}

// A symlink planted in the run directory under the name of one of our files is
// never written through: the request is refused (or, for the temporary, the link is
// replaced) and the link's target keeps its bytes.
TEST(PlantedFiles, LinksInTheRunDirectoryAreNotFollowed) {
  testsupport::TempDir outside("mp-devices-target");
  struct Row {
    const char *name;
    bool served;  // the request still works
  } rows[] = {{"dev.mxc_ipu", false},
              {"dev.mxc_ipu.lock", false},
              {"dev.mxc_ipu.tmp", true},
              {"devmem", false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::TempDir run("mp-devices-planted");
    const std::string target = outside.file(r.name);
    testsupport::write_file(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), run.file(r.name).c_str()), 0);
    testsupport::Child child([&] {
      setenv("MEDIAPLAYER_RUNDIR", run.path().c_str(), 1);
      int ok;
      if (std::string(r.name) == "devmem") {
        ok = devsim_devmem_fail_allocs(0) == 0;
      } else {
        int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
        int32_t a[4] = {1, 2, 3, 4};
        ok = dev_ioctl(fd, 0x490007, a) == 0;
      }
      return ok ? 10 : 20;
    });
    EXPECT_EQ(child.wait(), r.served ? 10 : 20);
    EXPECT_EQ(testsupport::read_file(target), "keep");
  }
}

}  // namespace
