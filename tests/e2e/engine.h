// The engine the end-to-end tests run the programs on. SQLite files by
// default; with COORD_TEST_PG_HOST set (the socket directory of a throwaway
// PostgreSQL cluster, COORD_TEST_PG_PORT the port the programs connect to,
// COORD_TEST_PG_ADMIN_PORT the server's own when that is a pooler's), every
// database path a test names stands for a database of its own on that
// server, made the first time the test uses it. Tests keep naming their
// databases by path; the harness passes the programs the location.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"

namespace e2e {

bool OnPostgres();
// The programs reach the server through a pooler (COORD_TEST_PG_ADMIN_PORT
// names the server's own port).
bool ThroughPooler();

// What the programs are given for the test database `db_path`: the path
// itself, or the URI of its server database (made when missing).
std::string DbLocation(const std::string& db_path);

// A database `name` of the test server made anew with the CREATE DATABASE
// options given (a collation, a template), as no test database is made:
// its URI.
std::string ServerDatabase(const std::string& name, const std::string& options);

// A command line and an environment with each database path in them (the
// value after "--db", COORD_DB=...) replaced by its DbLocation.
std::vector<std::string> LocatedArguments(std::vector<std::string> args);
std::vector<std::string> LocatedEnvironment(std::vector<std::string> env);

// The cluster the suite runs on, when a test may stop and start its server
// (COORD_TEST_PG_CLUSTER, the folder of scripts/pg_cluster.sh; such a test
// runs alone, since every other test's database is on the same server), or
// empty.
std::string RestartableCluster();
// The command line that stops ("stop-server") or starts ("start-server")
// that server, for a test to run or to hand to a program as shell text.
std::vector<std::string> ServerCommand(const std::string& verb);
std::string ServerShellCommand(const std::string& verb);

// A connection to the test database, for reading or changing it from
// outside the programs; fails the test when it cannot be had.
db::Db OpenTestDatabase(const std::string& db_path, bool writable = false);

// Makes every insert into `table` (for which `when`, an SQL condition on
// NEW, holds) fail with the message "boom", until StopFailingInserts: a
// write that a command cannot commit.
void FailInserts(const std::string& db_path, const std::string& table, const std::string& when = "");
void StopFailingInserts(const std::string& db_path, const std::string& table);

// The tables of the test database, by name; SchemaTables leaves out the
// engine's own (SQLite's sqlite_sequence) and the record of migrations.
std::vector<std::string> TableNames(const std::string& db_path);
std::vector<std::string> SchemaTables(const std::string& db_path);

}  // namespace e2e

// For a test of what only a database file has (its path, its log, its
// locks, SQLite's own plans and pragmas): skipped on a server.
#define SKIP_ON_SERVER(why)                                    \
  do {                                                         \
    if (::e2e::OnPostgres()) GTEST_SKIP() << "SQLite only: " << (why); \
  } while (0)
