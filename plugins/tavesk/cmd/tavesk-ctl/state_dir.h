#pragma once

#include <string>

#include "platform/error.h"

namespace tavesk {

// Makes the state directory `dir` the working directory, so that every
// file after it is opened relative to the directory entered, and, when
// root runs this on a directory that another user owns, becomes that user
// before anything in it is touched: the files it writes then belong to the
// camera's process, and that user's links lead nowhere root could go.
//
// Run as root, the path is followed one name at a time. A symbolic link is
// followed only where no one but root can have made it (a link owned by
// root in a directory that only root may change), as the service manager
// makes for a unit's state directory; any other link on the way is
// refused, as is a directory owned by root that others may write to. Run
// as anyone else, the system's own access checks are all there is.
platform::Error EnterStateDir(const std::string& dir);

}  // namespace tavesk
