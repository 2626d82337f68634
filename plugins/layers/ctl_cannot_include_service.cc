// Must not compile: tavesk-ctl knows the state directory through the
// exporter's records, never through the service's own headers.
#include "commands.h"
#include "config.h"
