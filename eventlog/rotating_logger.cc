#include "eventlog/rotating_logger.h"
