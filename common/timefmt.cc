#include "common/timefmt.h"
