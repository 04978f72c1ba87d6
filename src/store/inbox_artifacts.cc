/*
 * Writes the artifact rows of one message through a single prepared statement and returns the
 * stored records in input order, with new IDs and normalized metadata, for the caller to attach to
 * the message.
 */
#include "store/inbox_store.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/primitives.h"

namespace store {

Result<std::vector<Artifact>> InsertArtifacts(db::Db& tx, std::string_view message_id,
                                              const std::vector<ArtifactInput>& inputs, const Time& created_at) {
  std::vector<Artifact> stored;
  if (inputs.empty()) return stored;
  auto stmt = tx.Prepare(
      "INSERT INTO artifacts (artifact_id, message_id, path, kind, metadata_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt) return Fail(Wrap("insert artifact", stmt.error()));
  stored.reserve(inputs.size());
  for (const auto& in : inputs) {
    // Metadata is checked row by row, so a bad third entry fails after two inserts; the caller
    // must then leave its transaction uncommitted.
    auto metadata = ValidateAndNormalizeJson("artifact-metadata-json", in.metadata_json);
    if (!metadata) return Fail(metadata.error());
    Artifact a{NewId("art"), std::string(message_id), in.path, DefaultString(in.kind, "file"), *metadata,
               created_at};
    // The statement has to be reset before it can take the next row's values.
    stmt->Reset();
    stmt->BindAll(a.artifact_id, a.message_id, a.path, a.kind, a.metadata_json, FormatTime(created_at));
    if (auto st = stmt->Run(); !st) return Fail(Wrap("insert artifact", st.error()));
    stored.push_back(std::move(a));
  }
  return stored;
}

}  // namespace store
