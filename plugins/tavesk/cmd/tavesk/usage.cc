/*
 * Defines the fixed texts that the command prints for help and version, and the bare version
 * string that the metrics use. The texts are string literals viewed through std::string_view, so
 * they need no allocation and stay valid for the whole run. The version comes in as a macro at
 * compile time, and the check below stops a build that does not set it. Including usage.h matters
 * here: its extern declarations give these constants external linkage, which a const at namespace
 * scope would otherwise lack.
 */
#include "usage.h"

#ifndef TAVESK_VERSION
#error "TAVESK_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace tavesk {

// Adjacent literals join into one string, so each line needs its own \n, and the last one lets the
// text be printed as it stands. Descriptions start after 30 characters;
// WEBHOOK_SECRET_PREVIOUS_FILE, 28 long after its indent of 2, has to push its own to 32. The
// defaults and limits are plain text that nothing checks against the code reading the settings, so
// a change there has to be repeated here.
const std::string_view kUsage =
    "usage: tavesk [--help | --version]\n"
    "\n"
    "Forwards one camera's recorder events to a webhook, each signed with\n"
    "HMAC-SHA256, and keeps its position in cursor.json in the state\n"
    "directory. Every setting is an environment variable; any argument other\n"
    "than these two is ignored.\n"
    "\n"
    "  OMRIK_BASE_URL              the recorder's plugin API base URL (required)\n"
    "  OMRIK_API_TOKEN             bearer token for the recorder\n"
    "  OMRIK_API_TOKEN_FILE        a file holding it instead (one trailing\n"
    "                              line end dropped; at most 4096 bytes)\n"
    "  WEBHOOK_URL                 the webhook endpoint, an http or https URL\n"
    "                              (required)\n"
    "  WEBHOOK_SECRET              the signing secret; without it deliveries go\n"
    "                              out unsigned\n"
    "  WEBHOOK_SECRET_FILE         a file holding it instead (one trailing\n"
    "                              line end dropped; at most 4096 bytes)\n"
    "  WEBHOOK_STANDARD_SIGNATURE  true or 1: also send the Standard Webhooks\n"
    "                              headers (needs a whsec_ secret); default off\n"
    "  WEBHOOK_SECRET_PREVIOUS     while rotating the secret, the old one: a\n"
    "                              second webhook-signature entry (needs\n"
    "                              WEBHOOK_STANDARD_SIGNATURE)\n"
    "  WEBHOOK_SECRET_PREVIOUS_FILE  a file holding it instead\n"
    "  CAMERA_ID                   the camera whose events are forwarded\n"
    "                              (required)\n"
    "  EVENT_TYPE                  only events of this type; default all\n"
    "  OMRIK_PLUGIN_STATE_DIR      directory of the cursor file, one process at\n"
    "                              a time (required)\n"
    "  STATE_DIRECTORY             set by systemd (StateDirectory=): its first\n"
    "                              directory replaces OMRIK_PLUGIN_STATE_DIR\n"
    "  POLL_SECONDS                seconds between polls; default 5\n"
    "  LOOKBACK_SECONDS            how far back the first poll reaches when no\n"
    "                              cursor is stored; default 60\n"
    "  RETRY_ATTEMPTS              how many more times, 0 to 10, a failed events\n"
    "                              query or delivery is sent again within one\n"
    "                              poll; default 0\n"
    "  METRICS_FILE                where to write Prometheus metrics every 5 s:\n"
    "                              an absolute path ending in .prom; default off\n"
    "  LOCK_DIR                    the box-wide locks: one process per camera\n"
    "                              and per metrics file; default\n"
    "                              /run/lock/tavesk\n"
    "  SETTLE_SECONDS              how far behind now each events query stops,\n"
    "                              so that events published that late are still\n"
    "                              delivered; default 0\n"
    "  PARK_AFTER_FAILURES         park an event refused in this many polls in a\n"
    "                              row once the webhook accepts the next one\n"
    "                              (see tavesk-ctl); default 0: never\n"
    "\n"
    "Only failures are logged, to standard error. Exit status: 0 after SIGINT\n"
    "or SIGTERM; 2 for a bad setting or an unreadable cursor file; 75 when\n"
    "another process kept the state directory, the camera or the metrics\n"
    "file locked for 5 s.\n"
    "\n"
    "See man tavesk.\n";

// The macro has to expand to a quoted string literal; a bare 1.2.3 would not compile.
const std::string_view kVersion = TAVESK_VERSION;
// Joined by the compiler from three literals, so a version of "1.2.3" gives "tavesk 1.2.3" and a
// newline.
const std::string_view kVersionLine = "tavesk " TAVESK_VERSION "\n";

}  // namespace tavesk
