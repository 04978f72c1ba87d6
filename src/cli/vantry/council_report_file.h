// Where a council report lives and how it is written: a Markdown file in
// .vantry/reports beside the database (beside its .agents directory when the
// database lives in one), named after the run, replaced whole so that a
// reader or a crash never meets half a report.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace cli::vantry {

// The report path for a database location and a run ID: beside the database
// file, or below the working directory for a database on a server. The file
// name is the
// trimmed run ID with every "/" replaced by "_", plus ".md": one name inside
// the reports directory whatever the ID holds.
std::string CouncilReportArtifactPath(std::string_view db_target, std::string_view run_id);


}  // namespace cli::vantry
