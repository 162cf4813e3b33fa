// Hardware buffer allocator zones over device memory, and the GstBufMeta record.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>
#include <thread>
#include <vector>

#include "devices.h"
#include "devsim.h"
#include "gstbufmeta.h"
#include "hwbuffer_allocator.h"
#include "test_support.h"

namespace {

struct Counts {
  int zones, buffers, free_buffers;
};
Counts counts() {
  Counts c{};
  hwbuffer_allocator_counts(&c.zones, &c.buffers, &c.free_buffers);
  return c;
}
devsim_devmem_stats stats() {
  devsim_devmem_stats s{};
  EXPECT_EQ(devsim_devmem_read_stats(&s), 0);
  return s;
}

// The allocator is one per process; each case runs in its own process under ctest
// and starts by releasing whatever an earlier case in this process left.
class HwAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_current();
    hwbuffer_deconstructor();
  }
  void TearDown() override { hwbuffer_deconstructor(); }
  testsupport::TempDir dir_{"mp-hbuf"};
};

TEST_F(HwAllocator, SizesRoundToPagesAndShareZones) {
  uint32_t p1 = 0, p2 = 0, p3 = 0;
  void *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
  HwBuffer *b1 = mfw_new_hw_buffer(1, &p1, &v1, 0);
  HwBuffer *b2 = mfw_new_hw_buffer(4096, &p2, &v2, 0);
  HwBuffer *b3 = mfw_new_hw_buffer(4097, &p3, &v3, 0);
  ASSERT_TRUE(b1 && b2 && b3);
  EXPECT_EQ(counts().zones, 2);  // 4096 (twice) and 8192
  EXPECT_EQ(stats().pages_used, 4u);
  EXPECT_EQ(p1, b1->paddr);
  EXPECT_EQ(b1->addr, b1->paddr);
  EXPECT_EQ(v1, b1->vaddr);
  EXPECT_NE(p1, p2);
  // The CPU address reaches the memory the device address names, all of it.
  const uint8_t *view = static_cast<const uint8_t *>(devsim_devmem_view(p3, 8192));
  ASSERT_NE(view, nullptr);
  static_cast<uint8_t *>(v3)[8191] = 0x5a;
  EXPECT_EQ(view[8191], 0x5a);
  EXPECT_EQ(b1->zone, b2->zone);
  EXPECT_NE(b1->zone, b3->zone);
  mfw_free_hw_buffer(b1);
  mfw_free_hw_buffer(b2);
  mfw_free_hw_buffer(b3);
  EXPECT_EQ(counts().zones, 0);
  EXPECT_EQ(stats().pages_used, 0u);
}

TEST_F(HwAllocator, FreeBufferReusedWithoutDriverRequest) {
  HwBuffer *a = mfw_new_hw_buffer(10000, nullptr, nullptr, 0);
  HwBuffer *b = mfw_new_hw_buffer(10000, nullptr, nullptr, 0);
  ASSERT_TRUE(a && b);
  mfw_free_hw_buffer(a);
  Counts c = counts();
  EXPECT_EQ(c.buffers, 2);
  EXPECT_EQ(c.free_buffers, 1);
  uint32_t allocs = stats().alloc_requests;
  uint32_t paddr = 0;
  HwBuffer *again = mfw_new_hw_buffer(12288, &paddr, nullptr, 0);  // same rounded size
  EXPECT_EQ(again, a);
  EXPECT_EQ(paddr, a->paddr);
  EXPECT_EQ(stats().alloc_requests, allocs);
  mfw_free_hw_buffer(again);
  mfw_free_hw_buffer(b);
}

TEST_F(HwAllocator, LastReleaseDestroysZoneAndNextAllocationStartsOver) {
  HwBuffer *a = mfw_new_hw_buffer(8192, nullptr, nullptr, 0);
  HwBuffer *b = mfw_new_hw_buffer(8192, nullptr, nullptr, 0);
  ASSERT_TRUE(a && b);
  devsim_devmem_stats before = stats();
  mfw_free_hw_buffer(a);
  EXPECT_EQ(stats().free_requests, before.free_requests);  // one still in use
  mfw_free_hw_buffer(b);
  EXPECT_EQ(stats().free_requests, before.free_requests + 2);
  EXPECT_EQ(counts().zones, 0);
  HwBuffer *c = mfw_new_hw_buffer(8192, nullptr, nullptr, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(stats().alloc_requests, before.alloc_requests + 1);
  EXPECT_EQ(counts().zones, 1);
  mfw_free_hw_buffer(c);
}

TEST_F(HwAllocator, FailedAllocationRecyclesOtherZonesFreeBuffers) {
  // Zone A: two buffers, one free. Zone B: one buffer in use. Zone C: the request.
  HwBuffer *a1 = mfw_new_hw_buffer(4096, nullptr, nullptr, 0);
  HwBuffer *a2 = mfw_new_hw_buffer(4096, nullptr, nullptr, 0);
  HwBuffer *b1 = mfw_new_hw_buffer(8192, nullptr, nullptr, 0);
  ASSERT_TRUE(a1 && a2 && b1);
  mfw_free_hw_buffer(a2);
  uint32_t frees = stats().free_requests;

  ASSERT_EQ(devsim_devmem_fail_allocs(1), 0);
  HwBuffer *c = mfw_new_hw_buffer(16384, nullptr, nullptr, 0);
  ASSERT_NE(c, nullptr);                        // second attempt succeeds
  EXPECT_EQ(stats().free_requests, frees + 1);  // only a2 went back
  Counts n = counts();
  EXPECT_EQ(n.zones, 3);
  EXPECT_EQ(n.buffers, 3);  // a1, b1, c
  EXPECT_EQ(n.free_buffers, 0);

  // Both attempts refused: null, and the new empty zone does not stay behind.
  ASSERT_EQ(devsim_devmem_fail_allocs(2), 0);
  EXPECT_EQ(mfw_new_hw_buffer(65536, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(counts().zones, 3);
  mfw_free_hw_buffer(a1);
  mfw_free_hw_buffer(b1);
  mfw_free_hw_buffer(c);
  EXPECT_EQ(stats().pages_used, 0u);
}

// A process killed while holding device memory never frees it; the next reclaim
// (a service starting) takes its pages back and leaves a live process's alone.
TEST_F(HwAllocator, PagesOfAKilledProcessAreTakenBack) {
  int fd = dev_open("/dev/mxc_ipua", DEV_O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t mine = 4 * 4096;
  ASSERT_EQ(dev_ioctl(fd, 0x490003, &mine), 0);
  const uint32_t before = stats().pages_used;
  testsupport::Child child([&] {
    uint32_t size = 904 * 4096;
    if (dev_ioctl(fd, 0x490003, &size) != 0) return 1;
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(child.wait(), -SIGKILL);
  EXPECT_EQ(stats().pages_used, before + 904);
  EXPECT_EQ(devsim_devmem_reclaim(), 904);
  EXPECT_EQ(stats().pages_used, before);
  EXPECT_TRUE(dev_phys_to_cpu(mine) != nullptr);
  dev_close(fd);
}

TEST_F(HwAllocator, BadSizesAndNullRelease) {
  mfw_free_hw_buffer(nullptr);
  EXPECT_EQ(mfw_new_hw_buffer(0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(mfw_new_hw_buffer(-1, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(counts().zones, 0);
  // Larger than the whole arena: refused by the driver, nothing left behind.
  EXPECT_EQ(mfw_new_hw_buffer(0x7ff00000, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(counts().zones, 0);
}

TEST_F(HwAllocator, ManyThreadsKeepCountsConsistent) {
  constexpr int threads = 8, rounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t, &failures] {
      std::vector<HwBuffer *> held;
      for (int i = 0; i < rounds; i++) {
        HwBuffer *b = mfw_new_hw_buffer(4096 * (1 + (i + t) % 3), nullptr, nullptr, 0);
        if (!b) {
          failures++;
          continue;
        }
        static_cast<uint8_t *>(b->vaddr)[0] = static_cast<uint8_t>(t);
        held.push_back(b);
        if (held.size() > 3) {
          mfw_free_hw_buffer(held.front());
          held.erase(held.begin());
        }
      }
      for (HwBuffer *b : held) mfw_free_hw_buffer(b);
    });
  for (auto &th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  Counts c = counts();
  EXPECT_EQ(c.zones, 0);
  EXPECT_EQ(c.buffers, 0);
  devsim_devmem_stats s = stats();
  EXPECT_EQ(s.pages_used, 0u);
  EXPECT_EQ(s.alloc_requests, s.free_requests);
}

// --- GstBufMeta ---

class BufMeta : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

int released = 0;
void count_release(GstBufMeta *meta) {
  released++;
  gst_buffer_meta_free(meta);
}

TEST_F(BufMeta, BoxedRecord) {
  GType t = gst_buffer_meta_get_type();
  EXPECT_STREQ(g_type_name(t), "GstBufMeta");
  EXPECT_TRUE(G_TYPE_IS_BOXED(t));
  GstBufMeta *m = gst_buffer_meta_new();
  EXPECT_EQ(m->type, t);
  EXPECT_EQ(m->paddr, 0u);
  EXPECT_EQ(m->priv, nullptr);
  m->paddr = 0x20001000;
  GstBufMeta *c = static_cast<GstBufMeta *>(g_boxed_copy(t, m));
  EXPECT_NE(c, m);
  EXPECT_EQ(c->paddr, 0x20001000u);
  EXPECT_EQ(c->type, t);
  g_boxed_free(t, c);
  gst_buffer_meta_free(m);
  gst_buffer_meta_free(nullptr);
  EXPECT_EQ(gst_buffer_meta_copy(nullptr), nullptr);
}

TEST_F(BufMeta, TravelsWithBufferAndReleasesWithItsMemory) {
  static uint8_t frame[256];
  GstBufMeta *m = gst_buffer_meta_new();
  m->paddr = 0x20004000;
  m->priv = frame;
  released = 0;
  GstBuffer *buf = gst_buffer_new_with_buf_meta(frame, sizeof frame, m, count_release);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(gst_buffer_get_buf_meta(buf), m);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, frame);
  EXPECT_EQ(map.size, sizeof frame);
  gst_buffer_unmap(buf, &map);

  // A sub-buffer shares the memory: the release waits for the last holder.
  GstBuffer *ref = gst_buffer_copy_region(buf, GST_BUFFER_COPY_MEMORY, 0, 16);
  gst_buffer_unref(buf);
  EXPECT_EQ(released, 0);
  gst_buffer_unref(ref);
  EXPECT_EQ(released, 1);

  GstBuffer *plain = gst_buffer_new_allocate(nullptr, 16, nullptr);
  EXPECT_EQ(gst_buffer_get_buf_meta(plain), nullptr);
  gst_buffer_unref(plain);
}

}  // namespace
