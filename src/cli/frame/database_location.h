// Which database a command works on (a database target: a SQLite file path
// or a PostgreSQL URI, see db/target.h), and why. `--db` and $COORD_DB name
// it outright; otherwise it is found as git finds a repository: the nearest
// .agents/coord.db from the working directory upwards, else the one at the
// top of the git repository's main worktree (so a linked worktree, an
// attempt's among them, shares its repository's database), else a new one in
// the working directory. The search reads the file system only and starts no
// process: every command makes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

class FlagValues;

// The default place of the database, relative to the directory it serves.
inline constexpr std::string_view kDefaultDatabase = ".agents/coord.db";

enum class DatabaseChoice {
  Flag,                   // --db
  Environment,            // $COORD_DB
  CurrentDirectory,       // .agents/coord.db in the working directory
  ParentDirectory,        // .agents/coord.db in a directory above it
  Repository,             // .agents/coord.db at the top of the repository's main worktree
  NewInRepository,        // none yet: made at the top of the main worktree
  NewInCurrentDirectory,  // none yet: made in the working directory
};

struct DatabaseLocation {
  // As the command opens it: a named target as given, the working
  // directory's own database as ".agents/coord.db", any other as an
  // absolute path.
  std::string target;
  DatabaseChoice choice = DatabaseChoice::NewInCurrentDirectory;
  bool exists = false;  // something is at the path (not necessarily a database); a server is taken to be there
};

// "--db", "COORD_DB", "found in current directory", ...
std::string_view DatabaseChoiceText(DatabaseChoice choice);

// The search without --db or $COORD_DB, from `working_dir` (absolute).
DatabaseLocation DiscoverDatabase(const std::string& working_dir);

// The database of a command line: --db when given, else $COORD_DB as the
// parser read it, else DiscoverDatabase from the working directory.
DatabaseLocation LocateDatabase(const FlagValues& flags);

// The top of the main worktree of the git repository that holds `dir`
// (absolute), read from the .git entries and the common git directory's
// `commondir` link. Nothing when `dir` is in no repository, or when the
// repository has no main worktree that the files show (a bare repository).
std::optional<std::string> MainWorktreeTop(const std::string& dir);

}  // namespace cli
