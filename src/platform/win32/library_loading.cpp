#include "platform/library_loading.h"

#include <openssl/crypto.h>

#include <stdlib.h>

#include "platform/path.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace velto::platform {
namespace {

// A folder inside the install folder that the installation does not have.
std::string pluginFolder() {
  auto exe = executablePath();
  // Without its own path the process names a device, where nothing loads.
  if (!exe) return "NUL\\plugin";
  return joinPath({dirOf(*exe), "plugin"});
}

}  // namespace

void loadNothingFromBuildFolders() {
  // The first initialisation decides: the later ones of libcurl, Paho and
  // the MariaDB connector ask for the configuration and get none.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (auto dir = win32::toUtf16(pluginFolder())) {
    for (const wchar_t* name : {L"OPENSSL_ENGINES", L"OPENSSL_MODULES"}) ::_wputenv_s(name, dir->c_str());
  }
}

std::string mysqlPluginDirectory() { return pluginFolder(); }

}  // namespace velto::platform
