// GLib's quark table starts with a block allocated in its library constructor and
// drops that block on purpose (for lock-free lookups) once the framework has made
// more than 2048 quarks. Only allocations of library constructors are ignored; full
// unwinding on malloc lets the report reach the constructor.
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
