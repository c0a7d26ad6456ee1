// Figures of this process, read from /proc (and the allocator) each time they are gathered.
//
// The process families follow the names every Prometheus exporter uses (process_*); the
// run-time families are our own (tarnvik_runtime_*): thread count and heap use. Stateless
// and thread-safe.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

#include "host/records/result.h"

namespace tarnvik::protocol {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds. Fails, naming the file,
// when a /proc file cannot be read or parsed.
[[nodiscard]] Result<std::vector<prometheus::MetricFamily>> ProcessFamilies();

// tarnvik_runtime_threads, tarnvik_runtime_heap_inuse_bytes and
// tarnvik_runtime_heap_reserved_bytes.
[[nodiscard]] Result<std::vector<prometheus::MetricFamily>> RuntimeFamilies();

}  // namespace tarnvik::protocol
