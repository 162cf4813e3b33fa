// GLib's quark table starts with a block allocated in its library constructor and
// drops that block (by design, for lock-free lookups) once more than 2048 quarks
// exist, which the framework's element tests reach. The suppression names the
// library constructor; full unwinding on malloc lets the leak report reach it.
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
