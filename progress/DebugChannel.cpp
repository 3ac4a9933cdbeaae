// Not written yet.
#include "base/DebugChannel.h"
