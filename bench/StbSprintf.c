/* The stb_sprintf peer of the format benchmark: its implementation, compiled once, here. */
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
