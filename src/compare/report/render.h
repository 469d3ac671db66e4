// SPDX-License-Identifier: MIT
// The two renderings of a report: a table for people and one JSON object
// (schema "tarn-compare/2", doc/tarn-compare.schema.json) for programs.
#pragma once

#include <cstdio>
#include <string>

#include "report/report.h"

namespace tarn::compare {

// Aligned columns, digits grouped, one block of rows per table size.
std::string table_text(const Report& report);

// The whole report as one JSON object, numbers as plain numbers.
std::string json_text(const Report& report);
// The same and a line feed, written to `out` as it is made: a long report
// (rows of tables with very many keys a slot) is never held whole. The
// caller checks `out` for errors.
void write_json(const Report& report, std::FILE* out);

}  // namespace tarn::compare
