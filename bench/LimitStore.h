// The SQLite half of a road's limit: a fresh file beside the service's store (DDBB-limit.db next to
// DDBB.db) with the tables, indexes and journal mode of the service's file, where the punch queue
// rows the service wrote are inserted again, or the rows it delivered deleted again, as cheaply as
// SQLite allows: statements prepared once, values bound, at the default synchronous level, as the
// service's connection has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace bench {

// A column's value as SQLite holds it (NULL, integer, real, text).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// The rows of the punch queue, in the order of their row numbers.
struct QueueRows {
  struct Row {
    std::int64_t rowid = 0;
    std::vector<Value> values;  // in the order of `columns`
  };
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The punch queue of a store file, opened read-only. Throws std::runtime_error.
QueueRows ReadQueue(const std::filesystem::path& ddbb);

// The sizes of the runs of consecutive rows of one device, each run cut every `pageSize` rows:
// the rows each device page of events queued.
std::vector<std::size_t> DevicePages(const QueueRows& queue, std::size_t pageSize);

// The numbers of the rows of `before` that `after` no longer holds.
std::vector<std::int64_t> RowsGone(const QueueRows& before, const QueueRows& after);

class LimitStore {
 public:
  // Creates the file afresh beside `ddbb` with that file's schema and journal mode. Throws
  // std::runtime_error.
  explicit LimitStore(const std::filesystem::path& ddbb);
  ~LimitStore();
  LimitStore(const LimitStore&) = delete;
  LimitStore& operator=(const LimitStore&) = delete;

  // Inserts the queue's rows: consecutive groups of the sizes given, each in one write transaction.
  // With keepRowids the rows keep their numbers.
  void Insert(const QueueRows& queue, const std::vector<std::size_t>& groups, bool keepRowids);
  // Deletes the rows of these numbers, each deletion its own commit.
  void DeleteEach(const std::vector<std::int64_t>& rowids);

 private:
  void Execute(const std::string& sql);

  sqlite3* db_ = nullptr;
};

}  // namespace bench
