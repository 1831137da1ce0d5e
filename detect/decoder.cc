#include "detect/decoder.h"
