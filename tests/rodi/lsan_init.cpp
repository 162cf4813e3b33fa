// GLib's quark table starts with a block allocated in its library constructor and
// drops that block (by design, for lock-free lookups) once more than 2048 quarks
// exist, which the framework's element tests reach. Nothing of ours is hidden.
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
