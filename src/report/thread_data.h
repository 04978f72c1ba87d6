// The `data` of `inbox show --json`, which the board's API serves too.
#pragma once

#include "protocol/json_writer.h"
#include "store/inbox/inbox_store.h"

namespace report {

protocol::Data ThreadData(const store::ThreadDetail& detail);

}  // namespace report
