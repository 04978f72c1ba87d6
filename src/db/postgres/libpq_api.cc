/*
 * Loads libpq at run time and fills a table of its functions. Load opens the library and looks up
 * each name in COORD_LIBPQ_FUNCTIONS, giving up at the first one missing; LoadLibPq keeps that
 * single outcome for the whole process.
 */
#include "db/postgres/libpq_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace db {
namespace {

constexpr const char* kLibPq = "libpq.so.5";

Result<const LibPq*> Load() {
  const char* name = std::getenv("COORD_TEST_LIBPQ");
  if (!name || !*name) name = kLibPq;
  const auto missing = [](std::string why) {
    return Fail(ShownError(ErrorKind::Internal, "PostgreSQL support needs libpq (apt-get install libpq5)",
                           NewError(std::move(why))));
  };
  // Never closed: connections live until the process ends.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return missing(why ? why : std::string("cannot load ") + name);
  }
  // Static, because callers keep the returned pointer after Load has ended.
  static LibPq lib;
// Expands to one lookup per listed function, with #fn giving the symbol's name as text. The return
// inside it leaves Load itself, so a table with a gap is never handed out.
#define COORD_LIBPQ_LOOKUP(fn)                                       \
  lib.fn = reinterpret_cast<decltype(lib.fn)>(::dlsym(handle, #fn)); \
  if (!lib.fn) return missing(std::string(name) + " has no function " #fn);
  COORD_LIBPQ_FUNCTIONS(COORD_LIBPQ_LOOKUP)
#undef COORD_LIBPQ_LOOKUP
  return &lib;
}

}  // namespace

Result<const LibPq*> LoadLibPq() {
  // The first call's result is kept even when it is a failure, so later calls do not try to load
  // again.
  static const Result<const LibPq*> loaded = Load();
  return loaded;
}

}  // namespace db
