// A test-only SQLite VFS that fails a chosen file operation, linked into the
// fault-injection builds of the programs (inbox_faulty, vantry_faulty) and
// never into the programs people run.
//
// When COORD_FAULT is set, a static initializer registers this VFS as the
// default. It wraps the VFS that was the default before and counts the
// operations selected by the plan; the Nth one fails, and with "persist"
// every later one too, as on a disk that died:
//
//   COORD_FAULT=<ops>:<n>:<kind>:<mode>
//     ops   "any", or operation names joined by '+': open (xOpen), read,
//           write, sync, truncate, delete (xDelete), size (xFileSize), shm
//           (xShmMap, mapping the WAL index); "any" is all of them
//     n     1-based number of the counted operation that fails; 0 only counts
//     kind  ioerr (the operation's own extended code: SQLITE_IOERR_WRITE,
//           SQLITE_IOERR_FSYNC, ..., SQLITE_CANTOPEN for open) or full
//           (SQLITE_FULL)
//     mode  once | persist
//
// COORD_FAULT_REPORT names a file that receives one line at exit,
// "<counted> <fired> <op>": how many selected operations ran, 1 when the
// fault was injected (0 otherwise), and the name of the operation that
// failed first ("-" when none did). A sweep stops once a run's count stays
// below its n. A malformed plan ends the process with exit code 70 before
// main runs, so that a typo cannot pass for a run without faults.
//
// Every other method, the shared-memory locks and barriers and the
// memory-mapped pages of WAL mode among them, is passed through untouched,
// and each file keeps the iVersion of the file it wraps.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum class Op { Open, Read, Write, Sync, Truncate, Delete, Size, Shm };
constexpr std::string_view kOpNames[] = {"open", "read", "write", "sync", "truncate", "delete", "size", "shm"};
constexpr unsigned kAllOps = (1u << std::size(kOpNames)) - 1;

struct Plan {
  unsigned ops = 0;  // bit per Op
  long long target = 0;
  bool full = false;
  bool persist = false;
};

struct FaultState {
  Plan plan;
  long long counted = 0;
  const char* fired_op = nullptr;
  std::string report_path;
  sqlite3_vfs* real = nullptr;
};

FaultState& State() {
  static FaultState state;
  return state;
}

int ErrorFor(Op op) {
  if (State().plan.full) return SQLITE_FULL;
  switch (op) {
    case Op::Open: return SQLITE_CANTOPEN;
    case Op::Read: return SQLITE_IOERR_READ;
    case Op::Write: return SQLITE_IOERR_WRITE;
    case Op::Sync: return SQLITE_IOERR_FSYNC;
    case Op::Truncate: return SQLITE_IOERR_TRUNCATE;
    case Op::Delete: return SQLITE_IOERR_DELETE;
    case Op::Size: return SQLITE_IOERR_FSTAT;
    case Op::Shm: return SQLITE_IOERR_SHMMAP;
  }
  return SQLITE_IOERR;
}

// Counts one operation; the error to report instead of running it, or
// SQLITE_OK to run it.
int Tick(Op op) {
  FaultState& s = State();
  if (!(s.plan.ops & (1u << static_cast<unsigned>(op)))) return SQLITE_OK;
  const long long n = ++s.counted;
  if (s.plan.target == 0) return SQLITE_OK;
  if (n == s.plan.target || (s.plan.persist && n > s.plan.target)) {
    if (!s.fired_op) s.fired_op = kOpNames[static_cast<int>(op)].data();
    return ErrorFor(op);
  }
  return SQLITE_OK;
}

// The wrapped file lives in the same allocation, right after this header.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}

int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = Tick(Op::Read)) return rc;
  return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}

int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = Tick(Op::Write)) return rc;
  return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Tick(Op::Truncate)) return rc;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}

int Sync(sqlite3_file* f, int flags) {
  if (int rc = Tick(Op::Sync)) return rc;
  return Real(f)->pMethods->xSync(Real(f), flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Tick(Op::Size)) return rc;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = Tick(Op::Shm)) return rc;
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) { return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), offset, p); }

// The methods of a wrapper whose file has methods of `version`: the shared
// memory (2) and memory-map (3) entries exist only when the file has them.
constexpr sqlite3_io_methods MethodsOfVersion(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = Close;
  m.xRead = Read;
  m.xWrite = Write;
  m.xTruncate = Truncate;
  m.xSync = Sync;
  m.xFileSize = FileSize;
  m.xLock = Lock;
  m.xUnlock = Unlock;
  m.xCheckReservedLock = CheckReservedLock;
  m.xFileControl = FileControl;
  m.xSectorSize = SectorSize;
  m.xDeviceCharacteristics = DeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = ShmMap;
    m.xShmLock = ShmLock;
    m.xShmBarrier = ShmBarrier;
    m.xShmUnmap = ShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = Fetch;
    m.xUnfetch = Unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {MethodsOfVersion(1), MethodsOfVersion(2), MethodsOfVersion(3)};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<FaultFile*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  if (int rc = Tick(Op::Open)) return rc;
  sqlite3_vfs* real = State().real;
  int rc = real->xOpen(real, name, file->real, flags, out_flags);
  // A file whose open failed but that has methods is still closed by SQLite,
  // through ours, so the wrapper takes them on either way.
  if (const sqlite3_io_methods* m = file->real->pMethods) {
    file->base.pMethods = &kMethods[std::clamp(m->iVersion, 1, 3) - 1];
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (int rc = Tick(Op::Delete)) return rc;
  return State().real->xDelete(State().real, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return State().real->xAccess(State().real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return State().real->xFullPathname(State().real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return State().real->xDlOpen(State().real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { State().real->xDlError(State().real, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return State().real->xDlSym(State().real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { State().real->xDlClose(State().real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return State().real->xRandomness(State().real, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return State().real->xSleep(State().real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return State().real->xCurrentTime(State().real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return State().real->xGetLastError(State().real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return State().real->xCurrentTimeInt64(State().real, out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return State().real->xSetSystemCall(State().real, name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
  return State().real->xGetSystemCall(State().real, name);
}
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return State().real->xNextSystemCall(State().real, name); }

sqlite3_vfs& FaultVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = State().real;
    sqlite3_vfs v{};
    v.iVersion = std::min(real->iVersion, 3);
    v.szOsFile = static_cast<int>(sizeof(FaultFile)) + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = "coord-fault";
    v.xOpen = Open;
    v.xDelete = Delete;
    v.xAccess = Access;
    v.xFullPathname = FullPathname;
    v.xDlOpen = real->xDlOpen ? DlOpen : nullptr;
    v.xDlError = real->xDlError ? DlError : nullptr;
    v.xDlSym = real->xDlSym ? DlSym : nullptr;
    v.xDlClose = real->xDlClose ? DlClose : nullptr;
    v.xRandomness = Randomness;
    v.xSleep = Sleep;
    v.xCurrentTime = CurrentTime;
    v.xGetLastError = GetLastError;
    if (v.iVersion >= 2) v.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? CurrentTimeInt64 : nullptr;
    if (v.iVersion >= 3) {
      v.xSetSystemCall = real->xSetSystemCall ? SetSystemCall : nullptr;
      v.xGetSystemCall = real->xGetSystemCall ? GetSystemCall : nullptr;
      v.xNextSystemCall = real->xNextSystemCall ? NextSystemCall : nullptr;
    }
    return v;
  }();
  return vfs;
}

[[noreturn]] void BadPlan(std::string_view setting, std::string_view why) {
  std::fprintf(stderr, "COORD_FAULT=%.*s: %.*s\n", static_cast<int>(setting.size()), setting.data(),
               static_cast<int>(why.size()), why.data());
  std::_Exit(70);
}

// The next ':'-separated field of `rest`.
std::string_view NextField(std::string_view& rest) {
  size_t colon = rest.find(':');
  std::string_view field = rest.substr(0, colon);
  rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  return field;
}

Plan ParsePlan(std::string_view setting) {
  Plan plan;
  std::string_view rest = setting;
  std::string_view ops = NextField(rest), n = NextField(rest), kind = NextField(rest), mode = NextField(rest);
  if (mode.empty() || !rest.empty()) BadPlan(setting, "expected <ops>:<n>:<ioerr|full>:<once|persist>");
  if (ops == "any") {
    plan.ops = kAllOps;
  } else {
    while (!ops.empty()) {
      size_t plus = ops.find('+');
      std::string_view name = ops.substr(0, plus);
      ops = plus == std::string_view::npos ? std::string_view() : ops.substr(plus + 1);
      auto it = std::find(std::begin(kOpNames), std::end(kOpNames), name);
      if (it == std::end(kOpNames)) BadPlan(setting, "unknown operation " + std::string(name));
      plan.ops |= 1u << static_cast<unsigned>(it - std::begin(kOpNames));
    }
  }
  if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos || n.size() > 12)
    BadPlan(setting, "the operation number must be a count");
  plan.target = std::stoll(std::string(n));
  if (kind != "ioerr" && kind != "full") BadPlan(setting, "the kind must be ioerr or full");
  plan.full = kind == "full";
  if (mode != "once" && mode != "persist") BadPlan(setting, "the mode must be once or persist");
  plan.persist = mode == "persist";
  return plan;
}

void WriteReport() {
  const FaultState& s = State();
  if (s.report_path.empty()) return;
  if (std::FILE* out = std::fopen(s.report_path.c_str(), "w")) {
    std::fprintf(out, "%lld %d %s\n", s.counted, s.fired_op ? 1 : 0, s.fired_op ? s.fired_op : "-");
    std::fclose(out);
  }
}

[[maybe_unused]] const bool kInstalled = [] {
  const char* setting = std::getenv("COORD_FAULT");
  if (!setting) return false;
  FaultState& s = State();
  s.plan = ParsePlan(setting);
  if (const char* report = std::getenv("COORD_FAULT_REPORT")) s.report_path = report;
  s.real = sqlite3_vfs_find(nullptr);  // initializes the library
  if (!s.real || sqlite3_vfs_register(&FaultVfs(), /*makeDflt=*/1) != SQLITE_OK) {
    std::fprintf(stderr, "COORD_FAULT: cannot register the fault-injecting VFS\n");
    std::_Exit(70);
  }
  std::atexit(WriteReport);
  return true;
}();

}  // namespace
