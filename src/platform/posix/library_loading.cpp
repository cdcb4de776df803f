/*
 * Both functions are stubs: one does nothing, the other names no folder.
 */
#include "platform/library_loading.h"

namespace velto::platform {

void loadNothingFromBuildFolders() {}

std::string mysqlPluginDirectory() { return {}; }

}  // namespace velto::platform
