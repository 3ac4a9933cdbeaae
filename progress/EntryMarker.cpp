// Not written yet.
#include "progress/EntryMarker.h"
