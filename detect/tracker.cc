#include "detect/tracker.h"
