// Must not compile: the sidecar sits below the exporter.
#include "sidecar/status.h"
#include "exporter/exporter.h"
