// The vantry command tree and one constructor per subcommand.
#pragma once

#include <memory>
#include <string>

#include "cli/frame/command.h"
#include "cli/frame/execute.h"

namespace cli::vantry {

std::unique_ptr<Command> NewRootCommand();
// The program: its command tree, the board's command among them, and the
// name of its lease conflict.
const Program& VantryProgram();

std::unique_ptr<Command> NewRunCommand();
std::unique_ptr<Command> NewTaskCommand();
std::unique_ptr<Command> NewDepCommand();
std::unique_ptr<Command> NewReadyCommand();
std::unique_ptr<Command> NewDispatchCommand();
std::unique_ptr<Command> NewReconcileCommand();
std::unique_ptr<Command> NewWaitCommand();
std::unique_ptr<Command> NewBlockedCommand();
std::unique_ptr<Command> NewAnswerCommand();
std::unique_ptr<Command> NewStatusCommand();
std::unique_ptr<Command> NewGraphCommand();
std::unique_ptr<Command> NewWhyCommand();
std::unique_ptr<Command> NewDriveCommand();
std::unique_ptr<Command> NewServeCommand();
std::unique_ptr<Command> NewNotifyCommand();
std::unique_ptr<Command> NewRetryCommand();
std::unique_ptr<Command> NewReassignCommand();
std::unique_ptr<Command> NewCancelCommand();
std::unique_ptr<Command> NewLandCommand();
std::unique_ptr<Command> NewCleanupCommand();
std::unique_ptr<Command> NewPruneCommand();
std::unique_ptr<Command> NewStalledCommand();
std::unique_ptr<Command> NewRescueCommand();
// The help of --older-than, shared by stalled and rescue.
std::string OlderThanHelp();
std::unique_ptr<Command> NewCouncilCommand();
std::unique_ptr<Command> NewCouncilStartCommand();
std::unique_ptr<Command> NewCouncilWaitCommand();
std::unique_ptr<Command> NewCouncilTallyCommand();
std::unique_ptr<Command> NewCouncilReportCommand();

}  // namespace cli::vantry
