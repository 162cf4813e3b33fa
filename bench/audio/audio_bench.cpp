// CPU time per second of audio played at 48 kHz stereo through esndsink, beside the
// same stream into fakesink sync=true as the reference, measured in this process.
// Also counts heap allocations made inside the sink's write (element and driver).
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

// Hooks the write method of one audio sink class and the process's heap functions, then plays the
// same generated tone through two pipelines and compares their cost. play() builds, runs and tears
// down one pipeline per call, and main() sums its CPU and wall times over the rounds. The hooked
// write raises a per-thread flag that the heap functions read, which is how an allocation is
// credited to a write. The type must be registered before its class is looked up, and the old
// write pointer saved before it is replaced.
extern "C" void gst_plugin_rodi_register(void);
// glibc's own allocator entry points. The replacements below forward to them, because calling
// malloc from inside malloc would recurse.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

// Per thread, so allocations that other threads make while a write is running are not credited to
// it.
thread_local bool in_write = false;
std::atomic<unsigned long> write_allocs{0}, write_calls{0}, all_allocs{0};

gint (*parent_write)(GstAudioSink *, gpointer, guint);

gint counting_write(GstAudioSink *sink, gpointer data, guint length) {
  write_calls++;
  in_write = true;
  gint r = parent_write(sink, data, length);
  in_write = false;
  return r;
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
  double cpu, wall;
};

Run play(const char *sink, double seconds) {
  // At 48000 Hz, 480 samples last 10 ms, so 5.0 seconds become 500 buffers.
  int buffers = (int)(seconds * 100);  // 10 ms buffers
  std::string desc = "audiotestsrc wave=sine freq=440 samplesperbuffer=480 num-buffers=" +
                     std::to_string(buffers) +
                     " ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! " + sink;
  GError *err = nullptr;
  GstElement *p = gst_parse_launch(desc.c_str(), &err);
  if (!p) {
    fprintf(stderr, "audio_bench: %s\n", err ? err->message : "cannot build pipeline");
    exit(1);
  }
  GstBus *bus = gst_element_get_bus(p);
  // The clocks start after parsing, so building the pipeline is not counted, but both state
  // changes are.
  double c0 = cpu_seconds(), w0 = wall_seconds();
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                             (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    fprintf(stderr, "audio_bench: error from %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)));
    exit(1);
  }
  gst_message_unref(m);
  // Elements must be in the NULL state before the last reference is dropped.
  gst_element_set_state(p, GST_STATE_NULL);
  Run r{cpu_seconds() - c0, wall_seconds() - w0};
  gst_object_unref(bus);
  gst_object_unref(p);
  return r;
}

}  // namespace

extern "C" void *malloc(size_t n) {
  // Relaxed order is enough: this is a bare count that orders no other memory.
  all_allocs.fetch_add(1, std::memory_order_relaxed);
  if (in_write) write_allocs++;
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
  all_allocs.fetch_add(1, std::memory_order_relaxed);
  if (in_write) write_allocs++;
  return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
  all_allocs.fetch_add(1, std::memory_order_relaxed);
  if (in_write) write_allocs++;
  return __libc_realloc(p, n);
}

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  int rounds = argc > 2 ? atoi(argv[2]) : 2;
  gst_init(&argc, &argv);
  gst_plugin_rodi_register();

  // The reference keeps the class structure, and with it the patched pointer, alive until the
  // unref at the end.
  auto *klass = GST_AUDIO_SINK_CLASS(g_type_class_ref(g_type_from_name("GstRodiSink")));
  parent_write = klass->write;
  klass->write = counting_write;

  Run sink{}, ref{};
  for (int i = 0; i < rounds; i++) {  // interleaved, so drift in the machine's load hits both
    Run a = play("esndsink", seconds);
    Run b = play("fakesink sync=true", seconds);
    sink.cpu += a.cpu, sink.wall += a.wall;
    ref.cpu += b.cpu, ref.wall += b.wall;
  }
  double audio = seconds * rounds;
  printf("audio played:            %.1f s per sink (%d rounds of %.1f s, 48 kHz stereo S16)\n",
         audio, rounds, seconds);
  // For example, 0.2 s of CPU over 10 s of audio prints as 20 ms per second.
  printf("esndsink:                %.2f ms CPU per s of audio (wall %.2f s)\n",
         1000 * sink.cpu / audio, sink.wall);
  printf("fakesink sync=true:      %.2f ms CPU per s of audio (wall %.2f s)\n",
         1000 * ref.cpu / audio, ref.wall);
  printf("ratio esndsink/fakesink: %.2f (goal <= 1.5)\n", sink.cpu / ref.cpu);
  printf("allocations in write:    %lu in %lu writes (%lu in the whole process)\n",
         write_allocs.load(), write_calls.load(), all_allocs.load());
  g_type_class_unref(klass);
  return 0;
}
