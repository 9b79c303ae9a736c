// The instances that json_instances.h declares, compiled once for every test program.
#include "support/json_instances.h"

TL_TEST_JSON_INSTANCES()
