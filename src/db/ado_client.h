// The ADO client: Microsoft Access files (and whatever else an OLE DB provider
// serves) through ADODB over COM. Windows only.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace velto::db::ado {

// Keeps the connection string; the provider is reached on the first ping or
// query. Type names are "AD" and the ADO type name in capitals.
Result<std::unique_ptr<Conn>> open(std::string_view connString);

}  // namespace velto::db::ado
