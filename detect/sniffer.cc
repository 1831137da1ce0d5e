#include "detect/sniffer.h"
