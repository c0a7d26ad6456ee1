/*
 * Turns metric families into exposition text in two separate steps. `SortFamilies` puts families,
 * labels and samples into a fixed order in place; `WriteMetricsText` then writes them exactly as
 * they stand, so a caller that wants stable output sorts first. The writer grows one string, to
 * which the helpers append a sample line, its label block and the escaped values in turn.
 */
#include "host/protocol/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tarnvik::protocol {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Backslash and line feed are escaped everywhere; the double quote only inside a label
// value, since HELP text has no quotes to break out of.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // In HELP text the quote falls through to the default case and is copied unchanged.
        if (escapeQuote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

bool hasSamples(const MetricFamily& f) { return !f.metric.empty(); }

void appendLabels(std::string& out, const std::vector<ClientMetric::Label>& labels,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  // Without labels the braces are left out altogether, giving `name 1`. An extra label alone still
  // opens them.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  // Shares `first` between the sample's own labels and the extra one, so the comma is right
  // whichever comes first.
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    appendEscaped(out, value, /*escapeQuote=*/true);
    out += '"';
  };
  for (const auto& l : labels) one(l.name, l.value);
  // The extra label goes last regardless of name order: `{m="Q",le="0.005"}`.
  if (!extraName.empty()) one(extraName, extraValue);
  out += '}';
}

// Takes the value as finished text, because histogram counts are integers and are written as such,
// without passing through a double.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<ClientMetric::Label>& labels, std::string_view value,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  out += name;
  out += suffix;
  appendLabels(out, labels, extraName, extraValue);
  out += ' ';
  out += value;
  out += '\n';
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      return "untyped";
    // Summaries end up here; the null result is what makes `WriteMetricsText` fail.
    default:
      return nullptr;
  }
}

}  // namespace

std::string FormatMetricValue(double v) {
  // Handled first because `to_chars` would write `nan` and `inf`, not the spellings wanted here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Ample room: the shortest form of a double takes at most 24 characters, as in
  // `-2.2250738585072014e-308`, so the conversion cannot run out of space.
  char buf[64];
  // Without a format, to_chars gives the shortest form that round-trips.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void SortFamilies(std::vector<MetricFamily>& families) {
  std::erase_if(families, [](const MetricFamily& f) { return !hasSamples(f); });
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : families) {
    for (auto& m : f.metric) {
      // Has to precede the sorting of the samples, whose comparison walks the labels in stored
      // order: {b="2", a="y"} must first become {a="y", b="2"} to be compared by a.
      std::sort(m.label.begin(), m.label.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    // Every sample of a family has the same label names, so comparing the values in name
    // order sorts by label values.
    std::sort(f.metric.begin(), f.metric.end(), [](const ClientMetric& a, const ClientMetric& b) {
      return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(),
                                          b.label.end(), [](const auto& x, const auto& y) {
                                            return x.name != y.name ? x.name < y.name
                                                                    : x.value < y.value;
                                          });
    });
  }
}

Result<std::string> WriteMetricsText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    // Comes before the type check, so an empty family of an unsupported type is passed over and
    // not an error.
    if (!hasSamples(f)) continue;
    const char* type = typeName(f.type);
    // One unsupported family fails the whole call; the text built so far is dropped, not returned
    // in part.
    if (type == nullptr) return Fail("metric family " + f.name + " has an unsupported type");
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, /*escapeQuote=*/false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type;
    out += '\n';
    for (const auto& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter:
          appendSample(out, f.name, "", m.label, FormatMetricValue(m.counter.value));
          break;
        case MetricType::Gauge:
          appendSample(out, f.name, "", m.label, FormatMetricValue(m.gauge.value));
          break;
        case MetricType::Untyped:
          appendSample(out, f.name, "", m.label, FormatMetricValue(m.untyped.value));
          break;
        case MetricType::Histogram:
          // Buckets are written as given: their counts must already be cumulative and their bounds
          // ascending, and the +Inf bucket must be among them, since none is added here.
          for (const auto& b : m.histogram.bucket) {
            appendSample(out, f.name, "_bucket", m.label, std::to_string(b.cumulative_count), "le",
                         FormatMetricValue(b.upper_bound));
          }
          appendSample(out, f.name, "_sum", m.label, FormatMetricValue(m.histogram.sample_sum));
          appendSample(out, f.name, "_count", m.label, std::to_string(m.histogram.sample_count));
          break;
        default:
          break;  // rejected above
      }
    }
  }
  return out;
}

}  // namespace tarnvik::protocol
