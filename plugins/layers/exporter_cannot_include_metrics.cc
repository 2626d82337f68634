// Must not compile: the exporter sits below the metrics it reports to.
#include "exporter/observer.h"
#include "metrics/metrics.h"
