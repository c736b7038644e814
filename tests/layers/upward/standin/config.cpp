// Layer fixture: the stand-in reaching into the settings, and into common/ as it may.
#include "common/errors.hpp"
#  include <settings/rules.hpp>
