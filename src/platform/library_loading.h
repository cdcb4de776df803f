// What the libraries would read or load by themselves from folders fixed
// when they were built. On Windows those are folders under C:\ that any user
// may create (OpenSSL's "C:\Program Files (x86)\Common Files\SSL" in the
// 32-bit build, where no such folder exists), or the current folder and
// PATH (MariaDB Connector/C's plugins): a file planted there must not reach
// a service that runs as SYSTEM.
#pragma once

#include <string>

namespace velto::platform {

// First thing in main, before any library starts OpenSSL. Windows: OpenSSL
// reads no configuration file (openssl.cnf, OPENSSL_CONF), and engines and
// providers loaded by name are looked for in a folder inside the install
// folder. POSIX: nothing changes; the system's OpenSSL reads root's files.
void loadNothingFromBuildFolders();

// Where MariaDB Connector/C looks for an authentication plugin that a server
// asks for and that is not linked in: a folder inside the install folder,
// which only administrators may change and which the installation does not
// have, so that such a plugin is refused. (Without one, the Windows build
// asks for the bare DLL name, which the system looks for in the current
// folder and along PATH too.) Empty on POSIX: the library's own folder, a
// system folder.
std::string mysqlPluginDirectory();

}  // namespace velto::platform
