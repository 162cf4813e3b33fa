// Sanitizer defaults of the video tests, added to whatever the environment sets.
//
// GLib drops its first block of quark names once a process has made more than 2048
// quarks (the framework and its video library do). The block comes from GLib's
// library constructor, which only a full unwind of the allocation shows.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
