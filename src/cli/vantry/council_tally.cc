/*
 * Builds the command that tallies one council run. Its action opens the database, hands the run id
 * and the grouping mode to the council store, and turns the result into JSON fields plus one line
 * of text. A failure to open or to tally returns at once, before anything is emitted.
 */
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/council/council_store.h"
#include "store/vocabulary.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCouncilTallyCommand() {
  auto cmd = std::make_unique<Command>("tally", "Group reviewer findings and compute council support counts");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Council run ID").String("similarity", "Grouping mode: strict or normal", "normal");
  cmd->Choices("similarity", store::kCouncilSimilarities, ChoiceRule::One, std::string(store::kCouncilSimilarityRefusal));
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::CouncilStore council(db);
    TRY_ASSIGN(auto result,
               council.TallyCouncil({.run_id = inv.String("run"), .similarity = inv.String("similarity")}));
    protocol::Data data;
    // The id and the mode are read back from the result, not from the flags, so the report shows
    // what the store says it tallied.
    data.SetString("run_id", result.run_id);
    data.SetString("similarity", result.similarity);
    data.SetJson("counts", store::CouncilCountsJson(result.counts));
    data.SetJson("grouped_recommendations", protocol::ToJson(result.grouped_recommendations));
    // The number counts groups, not findings: three grouped recommendations print "into 3 groups".
    return inv.Emit(data, "tallied council run " + result.run_id + " into " +
                              std::to_string(result.grouped_recommendations.size()) + " groups\n");
  };
  return cmd;
}

}  // namespace cli::vantry
