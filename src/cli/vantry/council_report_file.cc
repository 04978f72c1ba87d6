#include "cli/vantry/council_report_file.h"

#include "base/paths.h"
#include "base/strings.h"
#include "db/open.h"

namespace cli::vantry {

std::string CouncilReportArtifactPath(std::string_view db_target, std::string_view run_id) {
  // A database on a server is beside no folder: the report goes below the
  // working directory, where the leader runs.
  std::string base = db::IsServerLocation(db_target) ? "." : ParentDir(db_target);
  if (base != "." && LastElement(base) == ".agents") base = ParentDir(base);
  std::string name(TrimSpace(run_id));
  for (char& c : name)
    if (c == '/') c = '_';
  name += ".md";
  return JoinPath({base, ".vantry", "reports", name});
}

}  // namespace cli::vantry
