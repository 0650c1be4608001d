#include "Clr/CosmosDB/RecordText.h"

#include <cmath>
#include <cstdio>

namespace cosmosdb {

std::string LineForm(const nlohmann::json& document) {
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // dump escapes every line break inside strings, so each raw LF is a line end of its own.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

namespace {

constexpr std::int64_t kUnitsPerDay = 864'000'000'000;  // 100 ns units
constexpr std::int64_t kDays1601To1899 = 109'205;       // 1601-01-01 to 1899-12-30

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int& year, unsigned& month, unsigned& day) {
  // Shift to days since 0000-03-01, where leap days fall at the end of each 400-year era.
  const std::int64_t z = days + 584'694;  // days from 0000-03-01 to 1601-01-01
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const unsigned doe = unsigned(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::optional<std::string> OleDateText(double date) {
  if (!std::isfinite(date) || date > 2'958'465.0 + 1.0) return std::nullopt;  // past 9999-12-31
  // Whole days count from 1899-12-30, backwards for negative dates, while the fraction is always
  // the time of day forwards.
  const double whole = std::trunc(date);
  const double fraction = std::fabs(date - whole);
  std::int64_t days = std::int64_t(whole) + kDays1601To1899;
  std::int64_t units = std::llround(fraction * double(kUnitsPerDay) / 10.0) * 10;
  if (days < 0) days = 0, units = 0;
  days += units / kUnitsPerDay;
  units %= kUnitsPerDay;
  int year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  if (year > 9999) return std::nullopt;
  const std::int64_t seconds = units / 10'000'000;
  const std::int64_t rest = units % 10'000'000;
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", year, month, day,
                        int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
  if (rest != 0) std::snprintf(text + n, sizeof text - std::size_t(n), ".%07lld", static_cast<long long>(rest));
  return std::string(text);
}

}  // namespace cosmosdb
