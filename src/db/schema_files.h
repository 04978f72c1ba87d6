// The schema files compiled into the programs, in byte order of their names.
#pragma once

#include <string_view>
#include <vector>

namespace db {

struct SchemaFile {
  std::string_view name;  // bare file name, e.g. "001_inbox.sql"
  std::string_view text;  // several statements, each conditional
};

const std::vector<SchemaFile>& EmbeddedSchemaFiles();

}  // namespace db
