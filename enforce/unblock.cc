#include "enforce/unblock.h"
