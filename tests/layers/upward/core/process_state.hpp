// Layer fixture: the shared state reaching up into the shell.
#include "settings/rules.hpp"
#include "app/shell/tray.hpp"
