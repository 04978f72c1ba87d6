#include "cli/vantry/output.h"

namespace cli::vantry {

std::string TaskCountsJson(const store::TaskCounts& counts) {
  protocol::JsonWriter w;
  store::WriteJson(w, counts);
  return w.Take();
}

std::string RunStatusLine(const store::Run& run) { return "run " + run.run_id + " status " + run.status + "\n"; }

}  // namespace cli::vantry
