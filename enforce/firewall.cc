#include "enforce/firewall.h"
