#include "pkg/plugin/datasource.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/plugin/config.h"
#include "pkg/plugin/exchange.h"
#include "pkg/plugin/exchange_gate.h"
#include "pkg/plugin/json/json_reader.h"
#include "pkg/plugin/replace_all.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {
namespace {

// The part of a query's JSON model that the plugin reads.
struct QueryInfo {
  std::string Alias;
  std::string Offset;
  std::string Format;
  std::string FormatQuery;
  bool IsRawQuery = false;
  std::string RawQuery;
  std::int64_t from = 0;  // milliseconds since the epoch
  std::int64_t to = 0;
};

Result<bool> decodeQueryInfo(std::string_view json, QueryInfo& info) {
  const JsonMember members[] = {
      {"alias", &info.Alias},           {"offset", &info.Offset},
      {"format", &info.Format},         {"formatQuery", &info.FormatQuery},
      {"isRawQuery", &info.IsRawQuery}, {"rawQuery", &info.RawQuery},
  };
  return DecodeRecord(json, members);
}

std::int64_t wholeMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct QueryResult {
  std::string refId;
  DataResponse dataResponse;
};

// The workers' results on their way to the collector. Sized for every query of the request,
// so no worker ever waits to put its result. Thread-safe.
class ResultQueue {
 public:
  void Put(QueryResult r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    ready_.notify_one();
  }
  QueryResult Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    QueryResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueryResult> items_;  // guarded by mu_
};

// One query: decode its model, prepare the SQL, fetch and build its frames. Puts exactly one
// result on `queue`, from its normal path or from its trap.
void runQuery(const Context& ctx, Logger& logger, Endpoint& endpoint, ResultQueue& queue,
              const DataQuery query, const Config& config) {
  const std::string refId = query.RefID;
  DataResponse response;
  try {
    QueryInfo info;
    auto decoded = decodeQueryInfo(query.JSON, info);
    if (!decoded) {
      logger.Log(LogLevel::kError, "Unmarshal queryInfo",
                 {{"refId", refId}, {"error", decoded.error().message}});
      response.Error = decoded.error();
      queue.Put({refId, std::move(response)});
      return;
    }
    // A model that is the literal null leaves no model to read.
    if (!*decoded) throw WorkerFault("query model is null");

    info.from = wholeMillis(query.TimeRange.From);
    info.to = wholeMillis(query.TimeRange.To);

    std::string sql = info.IsRawQuery ? info.RawQuery : info.FormatQuery;
    if (sql.find("$from") == std::string::npos || sql.find("$to") == std::string::npos) {
      response.Error = Error("sql must contains $from and $to: " + sql);
      queue.Put({refId, std::move(response)});
      return;
    }
    ReplaceAll(sql, "$from", std::to_string(info.from));
    ReplaceAll(sql, "$to", std::to_string(info.to));

    const QueryPlan plan{.refId = refId,
                         .sql = std::move(sql),
                         .format = std::move(info.Format),
                         .alias = std::move(info.Alias),
                         .offset = std::move(info.Offset)};
    auto frames = GetData(ctx, logger, endpoint, plan, config);
    if (!frames) {
      logger.Log(LogLevel::kError, "get data failed",
                 {{"refId", refId}, {"error", frames.error().message}});
      response.Error = frames.error();
    } else {
      response.Frames = std::move(*frames);
    }
    queue.Put({refId, std::move(response)});
    return;
  } catch (const WorkerFault& fault) {
    response.Error = Error(fault.what());
    logger.Log(LogLevel::kError, "QueryLogs recover",
               {{"refId", refId}, {"error", std::string(fault.what())}, {"stack", fault.stack()}});
  } catch (const std::exception& e) {
    response.Error = Error(e.what());
    logger.Log(LogLevel::kError, "QueryLogs recover",
               {{"refId", refId}, {"error", std::string(e.what())}, {"stack", CurrentStackText()}});
  } catch (...) {
    logger.Log(LogLevel::kError, "QueryLogs recover",
               {{"refId", refId}, {"error", std::monostate{}}, {"stack", CurrentStackText()}});
  }
  response.Frames.clear();
  queue.Put({refId, std::move(response)});
}

}  // namespace

Result<QueryDataResponse> TarnvikDatasource::QueryData(const Context& ctx,
                                                       const QueryDataRequest& request) {
  if (!request.PluginContext.DataSourceInstanceSettings) {
    return Fail("data source instance settings cannot be nil");
  }
  auto config = ReadConfig(request);
  if (!config) return std::unexpected(config.error());

  QueryDataResponse out;
  const std::size_t n = request.Queries.size();
  if (n == 0) return out;

  ResultQueue queue;
  ExchangeGate& gate = ProcessExchangeGate();
  // Slot i belongs to the dispatching loop until worker i starts, then to that worker.
  std::vector<std::optional<ExchangeGate::Slot>> slots(n);
  // Workers that have finished and can be joined, so that a request of many queries never
  // keeps more than about the gate's worth of threads, live or ended.
  std::mutex finishedMu;
  std::vector<std::size_t> finished;  // guarded by finishedMu
  // Declared last, so joined before anything the workers touch goes away.
  std::vector<std::jthread> workers(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DataQuery& query = request.Queries[i];
    slots[i] = gate.Acquire(ctx, config->url);
    if (!slots[i] || n == 1) {
      // A lone query runs on the calling thread; nothing would run beside it. A query whose
      // call was cancelled while it waited runs here too, without a slot: its exchange sends
      // nothing and fails as any cancelled one does.
      runQuery(ctx, *logger_, *endpoint_, queue, query, *config);
      slots[i].reset();
      continue;
    }
    std::vector<std::size_t> joinable;
    {
      const std::lock_guard lock(finishedMu);
      joinable.swap(finished);
    }
    // Joined outside the lock: a thread's exit can take a while, and finishing workers must
    // not queue up behind it.
    for (const std::size_t done : joinable) workers[done].join();
    try {
      workers[i] = std::jthread([&, i, query] {
        runQuery(ctx, *logger_, *endpoint_, queue, query, *config);
        {
          const std::lock_guard lock(finishedMu);
          finished.push_back(i);
        }
        // Only now may the next worker start: it joins this one first, so a worker that has
        // given its slot back is always one the dispatching loop will join.
        slots[i].reset();
      });
    } catch (const std::system_error&) {
      // No thread to spare: the query still runs, on this thread.
      runQuery(ctx, *logger_, *endpoint_, queue, query, *config);
      slots[i].reset();
    }
  }
  // The collector: files each result as it arrives, so of two queries with one refId the one
  // that reports last wins.
  for (std::size_t i = 0; i < n; ++i) {
    QueryResult r = queue.Take();
    out.Responses.insert_or_assign(std::move(r.refId), std::move(r.dataResponse));
  }
  return out;
}

Result<std::shared_ptr<protocol::DataSource>> NewTarnvikDatasource(
    const DataSourceInstanceSettings& /*settings*/, std::shared_ptr<Logger> logger,
    std::shared_ptr<Endpoint> endpoint) {
  return std::make_shared<TarnvikDatasource>(std::move(logger), std::move(endpoint));
}

}  // namespace tarnvik::plugin
