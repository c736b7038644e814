// GStreamer keeps process-wide state (its registry, plugin caches, the x264 encoder's tables)
// allocated through GLib until exit, by design, and GLib's frames carry no frame pointers, so
// LeakSanitizer sees only "g_malloc" for them. Leaks through new and malloc in our own code
// still count. LeakSanitizer reads this hook when the test binary runs under it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libx264.so\n"
         "leak:libgstx264.so\n";
}
