// The three artifact flags shared by every message-writing inbox command.
#pragma once

#include <string>
#include <vector>

#include "cli/frame/command.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {

void AddArtifactFlags(Command& cmd);

// Pairs paths with kinds and metadata: none, one for all, or one per path.
Result<std::vector<store::ArtifactInput>> ResolveArtifacts(const std::vector<std::string>& paths,
                                                           const std::vector<std::string>& kinds,
                                                           const std::vector<std::string>& metadata_jsons);
// ResolveArtifacts over the flags of an invocation.
Result<std::vector<store::ArtifactInput>> ResolveArtifactFlags(const Invocation& inv);

}  // namespace cli::inbox
