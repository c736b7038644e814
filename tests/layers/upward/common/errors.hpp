// Layer fixture: the bottom layer includes only the standard library.
#include <string>
