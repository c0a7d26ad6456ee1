/*
 * Builds a small, fixed SQLite data set once, then answers SQL queries on it as chunked JSON.
 * Create fills an in-memory database through fill and serializes it into one memory image that the
 * SampleDatabase owns. Answer opens a private connection over that image for each call, so calls
 * share only read-only bytes. It takes the first step of the statement before sending anything,
 * because both the choice between status 400 and 200 and the types of expression columns depend on
 * that step.
 */
#include "tools/sample_endpoint/sample_data.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tools/sample_endpoint/json_text.h"

namespace tarnvik::sample {
namespace {

constexpr std::int64_t kDayStartMillis = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr int kMinutesPerDay = 1440;

// baseCpu is the middle of a daily wave that swings 20 either way; baseMem is the floor to which
// fill adds less than 512,000,000.
struct Host {
  const char* name;
  const char* region;
  const char* dc;
  double baseCpu;
  std::int64_t baseMem;
};
// Order matters: fill uses a host's index to shift its wave and its wiggle, and only index 2
// (db-1) ever gets a false ok.
constexpr Host kHosts[] = {
    {"web-1", "eu-north", "sto-1", 35.0, 4'000'000'000},
    {"web-2", "eu-north", "sto-2", 30.0, 3'500'000'000},
    {"db-1", "us-east", "nyc-1", 55.0, 12'000'000'000},
};

// Null gives an empty string, which columnType reads as "no declared type". The cast to unsigned
// char matters because toupper is undefined for negative values.
std::string upper(const char* text) {
  std::string out = text == nullptr ? "" : text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

enum class ColumnType { kTimestamp, kVarchar, kDouble, kBigint, kBoolean };

const char* typeName(ColumnType type) {
  switch (type) {
    case ColumnType::kTimestamp:
      return "TIMESTAMP";
    case ColumnType::kVarchar:
      return "VARCHAR";
    case ColumnType::kDouble:
      return "DOUBLE";
    case ColumnType::kBigint:
      return "BIGINT";
    case ColumnType::kBoolean:
      return "BOOLEAN";
  }
  return "VARCHAR";
}

// A column's type comes from its declared type. An expression has none; it is typed by the
// value in the first row, and an integer expression named "time" is a timestamp, so that
// bucketing queries such as `time / 60000 * 60000 AS time` still give a time column.
ColumnType columnType(sqlite3_stmt* stmt, int i, bool haveRow) {
  const std::string declared = upper(sqlite3_column_decltype(stmt, i));
  if (!declared.empty()) {
    // Matches on parts of the name, first hit wins: BIGINT is found by "INT", DOUBLE by "DOUB".
    if (declared.find("TIMESTAMP") != std::string::npos) return ColumnType::kTimestamp;
    if (declared.find("BOOL") != std::string::npos) return ColumnType::kBoolean;
    if (declared.find("INT") != std::string::npos) return ColumnType::kBigint;
    if (declared.find("REAL") != std::string::npos || declared.find("DOUB") != std::string::npos ||
        declared.find("FLOA") != std::string::npos) {
      return ColumnType::kDouble;
    }
    return ColumnType::kVarchar;
  }
  // Without a current row there is no value to inspect, so an expression in an empty result is
  // reported as VARCHAR.
  if (!haveRow) return ColumnType::kVarchar;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return upper(sqlite3_column_name(stmt, i)) == "TIME" ? ColumnType::kTimestamp
                                                           : ColumnType::kBigint;
    case SQLITE_FLOAT:
      return ColumnType::kDouble;
    default:
      return ColumnType::kVarchar;
  }
}

// Goes by how SQLite stored this very value, not by the column's type, which only decides whether
// an integer prints as a number or as true/false. Timestamps therefore go out as plain
// milliseconds.
void appendCell(std::string& out, sqlite3_stmt* stmt, int i, ColumnType type) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      out += "null";
      return;
    case SQLITE_INTEGER:
      if (type == ColumnType::kBoolean) {
        out += sqlite3_column_int64(stmt, i) != 0 ? "true" : "false";
      } else {
        AppendJsonInt(out, sqlite3_column_int64(stmt, i));
      }
      return;
    case SQLITE_FLOAT:
      AppendJsonDouble(out, sqlite3_column_double(stmt, i));
      return;
    default: {
      // The text must be fetched before its byte count, since fetching may convert the value and
      // change its length.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      AppendJsonString(out, std::string_view(text, sqlite3_column_bytes(stmt, i)));
    }
  }
}

// A few events of the same day, for annotation queries: a start, an end for those that last
// (null otherwise), a text and comma-separated tags.
constexpr const char* kEvents =
    "CREATE TABLE events (time TIMESTAMP NOT NULL, timeend TIMESTAMP, host VARCHAR NOT NULL,"
    " text VARCHAR NOT NULL, tags VARCHAR NOT NULL);"
    "INSERT INTO events VALUES"
    " (1704088800000, 1704089100000, 'web-1', 'Deployed release 2.4.0 to web-1', 'deploy,web'),"
    " (1704101400000, NULL, 'db-1', 'Restarted db-1 after the kernel update', 'restart,db'),"
    " (1704118500000, 1704120300000, 'web-2', 'Traffic spike on web-2', 'incident,web');";

Result<void> fill(sqlite3* db) {
  // These declared types are what columnType reads back when a query selects a column directly, so
  // changing one changes the metadata clients see.
  const char* schema =
      "CREATE TABLE cpu (time TIMESTAMP NOT NULL, host VARCHAR NOT NULL, region VARCHAR NOT NULL,"
      " dc VARCHAR NOT NULL, cpu DOUBLE, mem BIGINT, ok BOOLEAN)";
  // One transaction spans all inserts, including the events, and ends at the COMMIT below.
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(sqlite3_errmsg(db));
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO cpu VALUES (?,?,?,?,?,?,?)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    return Fail(sqlite3_errmsg(db));
  }
  bool ok = true;
  for (int minute = 0; minute < kMinutesPerDay && ok; ++minute) {
    for (int h = 0; h < static_cast<int>(std::size(kHosts)); ++h) {
      const Host& host = kHosts[h];
      // A daily wave plus a small deterministic wiggle, rounded to hundredths.
      const double wave = std::sin(2 * std::numbers::pi * minute / kMinutesPerDay + h);
      // Minute 1 on web-1: 35 + 0.087 (wave) + 37 / 50.0 = 35.827, stored as 35.83.
      const double cpu =
          std::round((host.baseCpu + 20 * wave + ((minute * 37 + h * 11) % 100) / 50.0) * 100) /
          100;
      // Minute 1 on web-1 adds 7919 * 1024, giving 4,008,109,056.
      const std::int64_t mem =
          host.baseMem + static_cast<std::int64_t>((minute * 7919 + h * 104729) % 500'000) * 1024;
      sqlite3_bind_int64(insert, 1, kDayStartMillis + std::int64_t{minute} * 60'000);
      // SQLITE_STATIC lets SQLite keep the pointer without copying; the names are string literals
      // and outlive the statement.
      sqlite3_bind_text(insert, 2, host.name, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, host.region, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, host.dc, -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 5, cpu);
      sqlite3_bind_int64(insert, 6, mem);
      // False for db-1 at minutes 0, 97, 194 and so on up to 1358: 15 rows of the day.
      sqlite3_bind_int(insert, 7, (h == 2 && minute % 97 == 0) ? 0 : 1);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  if (ok && sqlite3_exec(db, kEvents, nullptr, nullptr, nullptr) != SQLITE_OK) ok = false;
  if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(sqlite3_errmsg(db));
  }
  return {};
}

// Frees the statement on every return path; finalizing null does nothing. Declare it after its
// Connection so that it is destroyed first: sqlite3_close refuses to close while a statement is
// still open.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

}  // namespace

Result<std::unique_ptr<SampleDatabase>> SampleDatabase::Create() {
  Connection builder;
  if (sqlite3_open_v2(":memory:", &builder.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    return Fail("cannot open an in-memory database");
  }
  if (auto filled = fill(builder.db); !filled) return std::unexpected(filled.error());
  std::unique_ptr<SampleDatabase> db(new SampleDatabase);
  sqlite3_int64 size = 0;
  // With flags 0 SQLite returns a separate copy, so the image stays valid after the builder
  // connection closes.
  db->image_ = sqlite3_serialize(builder.db, "main", &size, 0);
  db->imageSize_ = size;
  if (db->image_ == nullptr) return Fail("cannot serialize the sample database");
  return db;
}

// The image was allocated by SQLite, so SQLite's own free must release it.
SampleDatabase::~SampleDatabase() { sqlite3_free(image_); }

void SampleDatabase::Answer(std::string_view sql, std::size_t rowsPerChunk,
                            ResponseWriter& out) const {
  auto fail = [&](std::string_view text) { out.SendFixed(400, "text/plain; charset=utf-8", text); };
  Connection conn;
  // NOMUTEX suits a connection that never leaves this call. The image is passed without a
  // free-on-close flag, so it stays owned by this object, and READONLY makes statements that write
  // to it fail.
  if (sqlite3_open_v2(":memory:", &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_deserialize(conn.db, "main", image_, imageSize_, imageSize_,
                          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    out.SendFixed(500, "text/plain; charset=utf-8", "cannot open the sample database");
    return;
  }
  Statement st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(conn.db, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(conn.db));
  }
  if (st.stmt == nullptr) return fail("no SQL statement in the request body");
  // The tail starts after the first statement. "SELECT 1; ;" passes, while "SELECT 1; SELECT 2" is
  // refused, as is a comment after the semicolon.
  for (const char* p = tail; p != sql.data() + sql.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      return fail("only one SQL statement per request");
    }
  }

  int rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(sqlite3_errmsg(conn.db));
  const int columns = sqlite3_column_count(st.stmt);
  if (!out.StartChunked(200, "application/json")) return;
  // A statement that yields no columns gets status 200 with an empty body.
  if (columns == 0) {
    out.FinishChunked();
    return;
  }

  std::vector<ColumnType> types;
  // Every chunk starts with a copy of this head, so each is a complete JSON object by itself.
  std::string head = "{\"columns\":[";
  for (int i = 0; i < columns; ++i) {
    if (i > 0) head += ',';
    AppendJsonString(head, sqlite3_column_name(st.stmt, i));
    types.push_back(columnType(st.stmt, i, rc == SQLITE_ROW));
  }
  head += "],\"metadata\":[";
  for (int i = 0; i < columns; ++i) {
    if (i > 0) head += ',';
    AppendJsonString(head, typeName(types[i]));
  }
  head += "],\"rows\":[";

  std::string chunk = head;
  std::size_t rowsInChunk = 0;
  bool sentAny = false;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(st.stmt)) {
    if (rowsInChunk > 0) chunk += ',';
    chunk += '[';
    for (int i = 0; i < columns; ++i) {
      if (i > 0) chunk += ',';
      appendCell(chunk, st.stmt, i, types[i]);
    }
    chunk += ']';
    // With a limit of 2, five rows go out as chunks of 2, 2 and 1.
    if (++rowsInChunk == rowsPerChunk) {
      chunk += "]}";
      if (!out.SendChunk(chunk)) return;
      sentAny = true;
      chunk = head;
      rowsInChunk = 0;
    }
  }
  if (rc != SQLITE_DONE) {
    // The status has gone out already; ending without the last chunk tells the client.
    out.CloseAfter();
    return;
  }
  // Sends the partly filled last chunk. An empty result still sends one object with no rows, so
  // the client learns the columns; four rows at a limit of 2 add no empty third chunk.
  if (rowsInChunk > 0 || !sentAny) {
    chunk += "]}";
    if (!out.SendChunk(chunk)) return;
  }
  out.FinishChunked();
}

}  // namespace tarnvik::sample
