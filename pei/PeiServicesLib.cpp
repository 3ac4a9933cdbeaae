// Not written yet.
#include "pei/PeiServicesLib.h"
