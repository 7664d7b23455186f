/*
 * Reads and writes error reports as JSON, with the schema of NewReport as the single source for
 * its keys and their order.
 */
#include "net/report.hpp"

namespace zarnu::net::api {

std::string NewReport::serialize(const NewReport& report) {
  return json::to_text(report);
}

json::Result<NewReport> NewReport::deserialize(json::Reader& reader) {
  return json::read<NewReport>(reader);
}

std::optional<std::size_t> NewReport::match_field(std::string_view key) {
  constexpr auto sch = json_schema(std::type_identity<NewReport>{});
  std::optional<std::size_t> position;
  json::detail::for_each_field(sch.fields, [&](const auto& field, auto index) {
    // The first match wins; `index` converts to the field's position, so "os" gives 2.
    if (!position && field.name == key) position = index;
  });
  return position;
}

void serialize_report_field(json::Writer& writer, const NewReport& report) {
  writer.key("report");
  json::write(writer, report);
}

}  // namespace zarnu::net::api
