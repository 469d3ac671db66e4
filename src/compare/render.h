// SPDX-License-Identifier: MIT
// The two renderings of a report: a table for people and one JSON object
// (schema "tarn-compare/2", doc/tarn-compare.schema.json) for programs.
#pragma once

#include <string>

#include "report.h"

namespace tarn::compare {

// Aligned columns, digits grouped, one block of rows per table size.
std::string table_text(const Report& report);

// The whole report as one JSON object, numbers as plain numbers.
std::string json_text(const Report& report);

}  // namespace tarn::compare
