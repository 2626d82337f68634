/*
 * Holds the whole help text as one constant, which main writes to stdout for --help before exiting
 * with 0. Argument parsing returns as soon as it meets --help, so the text can be had without a
 * state directory or a command.
 */
#include "usage.h"

namespace tavesk {

// The adjacent literals join into a single string, so every line needs its own \n. The view takes
// its length up to the first null character, and main writes exactly that many bytes. A const at
// namespace scope is private to its source file unless declared extern first, so the include of
// usage.h is what lets main link to it.
const std::string_view kCtlUsage =
    "usage: tavesk-ctl --state-dir DIR COMMAND [OPTIONS]\n"
    "\n"
    "Shows and changes one camera's position in its tavesk state directory.\n"
    "Commands that change something refuse with status 75 while a tavesk\n"
    "process runs on the directory: stop it first.\n"
    "\n"
    "  show                        the position, whether a process holds the\n"
    "                              directory, and the parked events\n"
    "  rewind --to TIME            the next start delivers every event from TIME\n"
    "                              on again, under the same delivery IDs; TIME\n"
    "                              is RFC 3339 (2026-03-01T14:00:00Z) or Unix\n"
    "                              seconds; a TIME after the position also needs\n"
    "                              --skip-forward, since the events in between\n"
    "                              are never delivered\n"
    "  parked [--json]             the parked events, oldest first: time,\n"
    "                              delivery ID, attempts, last error; --json:\n"
    "                              one JSON object a line\n"
    "  redeliver [--env FILE]      posts the parked events again, oldest first,\n"
    "                              signed as tavesk signs them; stops at the\n"
    "                              first failure; status 0 only when none is\n"
    "                              left\n"
    "  drop ID | drop --all        removes parked events for good\n"
    "  skip [--env FILE]           parks the event the camera is stuck on now\n"
    "\n"
    "redeliver and skip read the camera's settings as tavesk does, from the\n"
    "environment or from FILE in the form of the camera's env file\n"
    "(/etc/tavesk/CAMERA.env).\n"
    "\n"
    "Exit status: 0 done; 1 the command failed; 2 a bad argument or setting;\n"
    "75 a tavesk process holds the state directory.\n"
    "\n"
    "See man tavesk-ctl.\n";

}  // namespace tavesk
