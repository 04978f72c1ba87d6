/*
 * Declares the three repeatable artifact flags and turns their values into store inputs.
 * ResolveArtifactFlags reads the flags by the names AddArtifactFlags gave them, so the two must
 * change together. ResolveArtifacts then stretches kinds and metadata to the number of paths and
 * joins the three lists by position.
 */
#include "cli/inbox/artifact_flags.h"

#include "base/strings.h"

namespace cli::inbox {
namespace {

// One value for all, one per artifact, or none (empty results).
Result<std::vector<std::string>> ExpandArtifactValues(const std::vector<std::string>& values, size_t count,
                                                      const char* message) {
  // Every successful result has exactly count entries, so the caller can index it alongside the
  // paths. For three paths, no value gives three empty strings, one value gives three copies, and
  // two values fail with the caller's message.
  if (values.empty()) return std::vector<std::string>(count);
  if (values.size() == 1) return std::vector<std::string>(count, values[0]);
  if (values.size() == count) return values;
  return Fail(InvalidInputError(message));
}

}  // namespace

void AddArtifactFlags(Command& cmd) {
  cmd.StringArray("artifact", "Artifact path to attach; may be repeated");
  cmd.StringArray("artifact-kind", "Artifact kind; one value applies to all, or match artifact count");
  cmd.StringArray("artifact-metadata-json", "Artifact metadata JSON; one value applies to all, or match artifact count",
                  TextShape::FreeText);
}

Result<std::vector<store::ArtifactInput>> ResolveArtifacts(const std::vector<std::string>& paths,
                                                           const std::vector<std::string>& kinds,
                                                           const std::vector<std::string>& metadata_jsons) {
  std::vector<store::ArtifactInput> out;
  // No paths is a normal empty result, but a kind or metadata without a path is refused rather
  // than silently dropped.
  if (paths.empty()) {
    if (!kinds.empty() || !metadata_jsons.empty())
      return Fail(InvalidInputError("artifact-kind and artifact-metadata-json require at least one artifact path"));
    return out;
  }
  TRY_ASSIGN(auto k,
             ExpandArtifactValues(kinds, paths.size(), "artifact-kind must be specified once or once per artifact"));
  TRY_ASSIGN(auto m, ExpandArtifactValues(metadata_jsons, paths.size(),
                                          "artifact-metadata-json must be specified once or once per artifact"));
  for (size_t i = 0; i < paths.size(); ++i) {
    // One blank path fails the whole call; no partial list is returned.
    if (IsBlank(paths[i])) return Fail(InvalidInputError("artifact path cannot be empty"));
    // An empty kind, given or filled in, becomes "file", while empty metadata is passed on empty.
    // Paths a and b with the single kind "log" both get "log".
    out.push_back(
        store::ArtifactInput{.path = paths[i], .kind = (k)[i].empty() ? "file" : (k)[i], .metadata_json = (m)[i]});
  }
  return out;
}

Result<std::vector<store::ArtifactInput>> ResolveArtifactFlags(const Invocation& inv) {
  return ResolveArtifacts(inv.Strings("artifact"), inv.Strings("artifact-kind"), inv.Strings("artifact-metadata-json"));
}

}  // namespace cli::inbox
