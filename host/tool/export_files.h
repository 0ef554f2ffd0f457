// vexa-host --export-device-files: the device description files (EDS,
// GSDML) of a description, written into a directory without a core.
#pragma once

#include <ostream>
#include <string>

#include "devfiles/devfiles.h"
#include "host/tool/description.h"

namespace vexa::tool {

// Writes every file of the description's bus into `dir` (created when it
// does not exist; its parent must) and prints "wrote DIR/NAME" for each.
// kExitOk; kExitUsage when the bus has no description file; kExitCore when
// a file could not be written (nothing half written is left under its
// name).
int export_device_files(const Description& description, const std::string& description_file, const std::string& dir,
                        const vexa::devfiles::Date& date, std::ostream& out, std::ostream& err);

}  // namespace vexa::tool
