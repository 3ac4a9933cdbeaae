// Not written yet.
#include "recovery/QuorvelPei.h"
