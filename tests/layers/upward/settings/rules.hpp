// Layer fixture: one step down, allowed.
#include "common/errors.hpp"
