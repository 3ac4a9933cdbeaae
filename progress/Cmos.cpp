// Not written yet.
#include "progress/Cmos.h"
