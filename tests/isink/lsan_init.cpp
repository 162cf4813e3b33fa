// GLib's quark table drops its first block (made in the library's constructor) on
// purpose; ignore allocations of library constructors only. Full unwinding on malloc
// lets a report reach the constructor.
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
