// libpq, loaded when a command first opens a PostgreSQL database and not
// before: the library brings some twenty more (TLS, Kerberos, LDAP) that a
// process working on a SQLite file would load at every start for nothing,
// and a machine without it still runs every SQLite command. The engine
// calls libpq only through this table; the programs do not link it (libpq's
// header gives the types, constants and signatures at build time).
#pragma once

#include <libpq-fe.h>

#include "base/error.h"

namespace db {

// The functions the engine calls, one member per libpq function of the same
// name and signature.
#define COORD_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                     \
  X(PQcmdTuples)                 \
  X(PQconnectdbParams)           \
  X(PQconsumeInput)              \
  X(PQerrorMessage)              \
  X(PQexec)                      \
  X(PQexecParams)                \
  X(PQfinish)                    \
  X(PQfreemem)                   \
  X(PQftype)                     \
  X(PQgetisnull)                 \
  X(PQgetlength)                 \
  X(PQgetvalue)                  \
  X(PQnfields)                   \
  X(PQnotifies)                  \
  X(PQntuples)                   \
  X(PQreset)                     \
  X(PQresultErrorField)          \
  X(PQresultErrorMessage)        \
  X(PQresultStatus)              \
  X(PQsetNoticeProcessor)        \
  X(PQsocket)                    \
  X(PQstatus)                    \
  X(PQtransactionStatus)

struct LibPq {
#define COORD_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  COORD_LIBPQ_FUNCTIONS(COORD_LIBPQ_MEMBER)
#undef COORD_LIBPQ_MEMBER
};

// The table, libpq loaded on the first call (later calls, from any thread,
// answer the same). Where the library cannot be loaded, or lacks one of the
// functions: "PostgreSQL support needs libpq (apt-get install libpq5)", the
// loader's own message kept in the chain. The tests name another file to
// load in COORD_TEST_LIBPQ to see that failure on a machine that has libpq.
Result<const LibPq*> LoadLibPq();

}  // namespace db
