// Layer fixture: the media server folder using storage, allowed.
#include "storage/retention.hpp"
#include <vector>
