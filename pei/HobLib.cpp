// Not written yet.
#include "pei/HobLib.h"
