// The schema files compiled into the programs, one set per engine, each in
// byte order of their names. Both sets are numbered alike: a file adds the
// same tables and indexes in each engine's own dialect.
#pragma once

#include <string_view>
#include <vector>

namespace db {

enum class Engine { Sqlite = 0, Postgres = 1 };

struct SchemaFile {
  std::string_view name;  // bare file name, e.g. "001_inbox.sql"
  std::string_view text;  // several statements, each conditional
};

const std::vector<SchemaFile>& EmbeddedSchemaFiles(Engine engine);

}  // namespace db
