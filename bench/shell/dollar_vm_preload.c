/* Loaded with LD_PRELOAD into the application by the benchmarks that read memory, so that
 * JSC_useDollarVM=1 takes effect and the page offers $vm.gc(), a full garbage collection.
 * A release build of the script engine ignores that option unless its restricted options
 * are enabled before it starts, which only its own shell does; this does it first. The
 * symbol is looked up rather than linked, so the processes that inherit the variable and
 * carry no script engine (the media server, D-Bus helpers) stay as they were.
 * Diagnosis only: the application never runs so. */
#include <dlfcn.h>

__attribute__((constructor)) static void enable_restricted_script_engine_options(void) {
  void (*enable)(void) =
      (void (*)(void))dlsym(RTLD_DEFAULT, "_ZN3JSC6Config23enableRestrictedOptionsEv");
  if (enable) enable();
}
