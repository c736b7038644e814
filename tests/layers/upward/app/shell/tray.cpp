// Layer fixture: the shell may use every layer.
#include "mediamtx/supervision.hpp"
#include "common/errors.hpp"
