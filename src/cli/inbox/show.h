// The `data` of `inbox show --json`, which the board's API serves too.
#pragma once

#include "protocol/json_writer.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {

protocol::Data ThreadData(const store::ThreadDetail& detail);

}  // namespace cli::inbox
