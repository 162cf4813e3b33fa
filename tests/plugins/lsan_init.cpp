// GLib's quark table starts with a block allocated in its library constructor and
// drops it (on purpose, for lock-free lookups) once the framework has made enough
// quarks. Only allocations made by library constructors are ignored; the full
// unwind is needed to see that a block came from one.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
