// The three artifact flags shared by every message-writing inbox command.
#pragma once

#include <string>
#include <vector>

#include "cli/frame/command.h"
#include "store/inbox_store.h"

namespace cli::inbox {

void addArtifactFlags(Command& cmd);

// Pairs paths with kinds and metadata: none, one for all, or one per path.
Result<std::vector<store::ArtifactInput>> resolveArtifacts(const std::vector<std::string>& paths,
                                                           const std::vector<std::string>& kinds,
                                                           const std::vector<std::string>& metadata_jsons);
// resolveArtifacts over the flags of an invocation.
Result<std::vector<store::ArtifactInput>> resolveArtifactFlags(const Invocation& inv);

}  // namespace cli::inbox
