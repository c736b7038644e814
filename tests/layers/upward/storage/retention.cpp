// Layer fixture: storage reaching up into the media server folder.
#include "core/process_state.hpp"
#include "mediamtx/supervision.hpp"
