// Test support for the store: a database with the full schema in a fresh
// temporary directory, and small helpers to read and poke at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "db/open.h"
#include "db/db.h"

namespace store {

class StoreDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = db::OpenDatabase(dir_ + "/coord.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }
  void TearDown() override {
    db_.Close();
    std::filesystem::remove_all(dir_);
  }
  // A fresh database, for table cases that each need their own.
  void Reset() {
    TearDown();
    SetUp();
  }

  // The first column of the first row; "<null>" for NULL.
  std::string Scalar(const std::string& sql) {
    auto stmt = db_.Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return "";
    auto value = stmt->One([](db::Row& r) { return r.NextIsNull() ? std::string("<null>") : r.Text(); });
    EXPECT_TRUE(value && *value) << sql;
    return value && *value ? **value : "";
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql)) << sql; }

  // Runs a step that needs a transaction inside one, committed when the
  // step succeeds and rolled back when it fails.
  template <class Step>
  auto InTx(Step step) -> decltype(step(std::declval<db::Tx&>())) {
    auto tx = db::Tx::Begin(db_);
    if (!tx) return Fail(tx.error());
    auto result = step(*tx);
    if (result) {
      EXPECT_TRUE(tx->Commit());
    }
    return result;
  }

  std::string dir_;
  db::Db db_;
};

}  // namespace store
