// Writes gathered metric families in the Prometheus text exposition format (version 0.0.4).
//
// Our own writer rather than the library's: the library's puts a histogram's sum and count
// before its buckets, keeps families in registration order and samples in hash order, and
// prints doubles with 16 significant digits (0.7031 comes out as 0.7030999999999999).
// Stateless and thread-safe.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "host/records/result.h"

namespace tarnvik::protocol {

// The shortest text that reads back as exactly `v`; "+Inf", "-Inf" and "NaN" for the
// special values.
[[nodiscard]] std::string FormatMetricValue(double v);

// Orders `families` by name and the samples of each family by their label values, leaving
// out families without samples. Labels of a sample are sorted by name.
void SortFamilies(std::vector<prometheus::MetricFamily>& families);

// Each family as its "# HELP" and "# TYPE" lines and one line per sample, in the given
// order; a histogram's buckets come before its sum and count. Fails on a summary or a
// family whose type the text format cannot carry.
[[nodiscard]] Result<std::string> WriteMetricsText(
    const std::vector<prometheus::MetricFamily>& families);

}  // namespace tarnvik::protocol
