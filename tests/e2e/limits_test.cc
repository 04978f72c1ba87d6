// Inputs at and past the limits of what the programs hold: message bodies
// over the size limit, an address space too small for a large body, and paths
// deeper than the system allows. Each ends in a clear error with its code,
// never a crash, and writes nothing it should not.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

constexpr size_t kBodyLimit = 16 << 20;

void WriteBytes(const std::string& path, size_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 16, 'x');
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// Runs a command line through bash, for process substitution and ulimit.
RunResult Bash(const std::string& script) { return RunTool({"bash", "-c", script}); }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Limits, BodiesOverTheLimitAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  WriteBytes(dir / "at", kBodyLimit);
  WriteBytes(dir / "over", kBodyLimit + 1);
  const std::string too_large = "body is larger than 16777216 bytes (16 MiB)";
  struct Case {
    std::string body_file;
    int exit_code;
    std::string error;
  } cases[] = {
      {dir / "over", 30, too_large},
      {"/dev/zero", 30, too_large},  // endless: read up to the limit, then refused
      {dir.path(), 30, "failed to read body-file"},
      {dir / "at", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string before = QueryScalar(db, "SELECT count(*) FROM messages");
    auto start = std::chrono::steady_clock::now();
    auto r = Inbox(db, {"send", "--from", "a", "--to", "b", "--subject", "s", "--body-file", c.body_file, "--json"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.body_file << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.body_file;
    if (c.exit_code != 0) {
      EXPECT_EQ(r.Json()["error"]["code"], "invalid_input") << c.body_file;
      EXPECT_EQ(r.Json()["error"]["message"], c.error) << c.body_file;
      EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages"), before) << c.body_file;
    } else {
      EXPECT_EQ(QueryScalar(db, "SELECT length(body) FROM messages ORDER BY rowid DESC LIMIT 1"),
                std::to_string(kBodyLimit));
    }
  }
  // The same limit holds for the other commands that take a body.
  auto answer = Vantry(db, {"answer", "--run", "r", "--task", "t", "--body-file", dir / "over"});
  EXPECT_EQ(answer.exit_code, 30);
  EXPECT_EQ(answer.err, too_large + "\n");

  // A pipe is read like a file.
  auto piped = Bash(Quoted(kInbox) + " --db " + Quoted(db) +
                    " send --from a --to b --subject s --body-file <(printf hi) --json");
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.Json()["data"]["message"]["body"], "hi");
}

TEST(Limits, ABodyAtTheLimitFitsInAFewTimesItsSizeAndRunningOutOfMemoryIsAnError) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  WriteBytes(dir / "at", kBodyLimit);
  const std::string send =
      Quoted(kInbox) + " --db " + Quoted(db) + " send --from a --to b --subject s --body-file " + Quoted(dir / "at") +
      " --json";
  // 400 MB of address space is plenty for a 16 MiB body.
  // AddressSanitizer reserves terabytes of address space for its shadow
  // memory and cannot start under any such limit, and it ends the process on
  // a failed allocation instead of letting it throw: the sanitize build runs
  // the body at the limit without one and skips running out of memory.
  auto fits = Bash(kSanitized ? send : "ulimit -v 400000; exec " + send);
  ASSERT_EQ(fits.exit_code, 0) << fits.err;
  EXPECT_EQ(fits.Json()["data"]["message"]["body"].get<std::string>().size(), kBodyLimit);
  if (kSanitized) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // 50 MB is not: an allocation fails somewhere, and the command reports it
  // as an internal error with an envelope instead of aborting.
  auto starved = Bash("ulimit -v 50000; exec " + send);
  EXPECT_EQ(starved.exit_code, 50) << starved.err;
  EXPECT_EQ(starved.Json()["ok"], false);
  EXPECT_EQ(starved.Json()["error"]["code"], "internal_error");
  EXPECT_EQ(QueryScalar(db, "PRAGMA integrity_check"), "ok");
}

TEST(Limits, PathsDeeperThanTheSystemAllowsFailFast) {
  SKIP_ON_SERVER("the path of the database file");
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "a/";
  auto start = std::chrono::steady_clock::now();
  auto r = RunProgram(kInbox, {"--db", deep + "x.db", "init", "--json"}, dir.path());
  EXPECT_EQ(r.exit_code, 50) << r.err;
  const std::string message = r.Json()["error"]["message"];
  EXPECT_TRUE(message.starts_with("mkdir a/a/")) << message;
  EXPECT_TRUE(message.ends_with("...: file name too long")) << message;
  EXPECT_LT(message.size(), 300u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace e2e
