// How the catalogue record documents travel as text: the line form that the sync service's
// line reader takes (indented, one member per line, CR LF between lines, numbers and booleans
// bare), and times as ISO-8601 text without a zone letter, which that reader refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cosmosdb {

// The document as indented JSON with CR LF line ends. Text that is not UTF-8 is replaced rather
// than refused: a document someone else stored must not stop a reader.
std::string LineForm(const nlohmann::json& document);

// An OLE automation date as "YYYY-MM-DDTHH:MM:SS[.fffffff]" (UTC, the fraction in 100 ns units,
// left out when zero). The date's own precision is about a microsecond, so the time is rounded
// to whole microseconds. Dates before 1601-01-01 (a FILETIME of 0 arrives as -109205.0) give
// that day's midnight; no value for NaN, infinities and years past 9999.
std::optional<std::string> OleDateText(double date);

}  // namespace cosmosdb
