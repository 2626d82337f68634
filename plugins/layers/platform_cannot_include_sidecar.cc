// Must not compile: the platform sits below the sidecar.
#include "platform/error.h"
#include "sidecar/status.h"
