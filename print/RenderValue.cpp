// Not written yet.
#include "print/FormatText.h"
