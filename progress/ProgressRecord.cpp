// Not written yet.
#include "progress/ProgressRecord.h"
