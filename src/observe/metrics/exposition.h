// Encoders of gathered metric families: the Prometheus text format 0.0.4
// and OpenMetrics 1.0.0 (the only one that carries exemplars), the number
// formatting both use, and the choice between them from an Accept header.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "observe/metrics/metric_family.h"

namespace nalu::metrics {

enum class ExpositionFormat { kText, kOpenMetrics };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// OpenMetrics when the Accept header's most preferred usable media range is
// application/openmetrics-text (version 1.0.0 or none); the text format
// otherwise.
ExpositionFormat NegotiateFormat(std::string_view accept);
std::string_view ContentType(ExpositionFormat f);

// True when Accept-Encoding lists gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// Appends the families in the given format (OpenMetrics ends with "# EOF").
void Encode(ExpositionFormat f, const std::vector<MetricFamily>& families, std::string& out);
void EncodeText(const std::vector<MetricFamily>& families, std::string& out);
void EncodeOpenMetrics(const std::vector<MetricFamily>& families, std::string& out);

// Shortest text that reads back as `v`, fixed notation for decimal
// exponents -4..5 and d.ddde+XX otherwise; "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// FormatFloat plus ".0" when the text has neither "." nor "e".
std::string FormatOpenMetricsFloat(double v);

}  // namespace nalu::metrics
