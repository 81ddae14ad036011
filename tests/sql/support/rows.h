#pragma once

// Rows, cells and Arrow columns for tests of the SQL row model and the row
// operators. Header-only, so the operator tests share it.

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/api.h"
#include "json/decimal.h"
#include "json/json.h"
#include "core/arrow_batcher.h"
#include "sql/rows/row.h"
#include "sql/rows/row_json_codec.h"

namespace rivul::sql::testing {

using config::JsonValue;

inline Row row_of(std::initializer_list<std::pair<std::string_view, JsonValue>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r[k] = v;
  return r;
}

inline JsonValue dec(std::string_view text) { return config::make_dec_value(*config::dec_parse(text)); }

// Equal cells, NaN equal to NaN and the sign of zero compared.
inline bool same_cell(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* x = std::get_if<double>(&a.value)) {
    const double y = b.get<double>();
    if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  if (const auto* xs = std::get_if<JsonValue::Array>(&a.value)) {
    const auto& ys = b.get<JsonValue::Array>();
    if (xs->size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!same_cell((*xs)[i], ys[i])) return false;
    }
    return true;
  }
  return a == b;
}

inline bool same_row(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_cell(i->second, j->second)) return false;
  }
  return true;
}

// The row as its codec text, for messages and whole-row comparisons.
inline std::string text(const Row& row) {
  const Bytes b = row_json_codec().encode(row);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Each record as "<event time or -> <row text>".
inline std::vector<std::string> texts(const Records<Row>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back((r.event_time ? std::to_string(*r.event_time) : "-") + " " + text(r.value));
  return out;
}

inline Record<Row> record(Row row, std::optional<EventTime> time = std::nullopt) {
  return Record<Row>{std::move(row), time, std::nullopt};
}

// An array of the type with one slot per cell (null pointers are nulls).
template <typename Builder, typename T>
std::shared_ptr<columnar::Array> array_of(Builder builder, std::initializer_list<std::optional<T>> values) {
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(builder.Append(*v).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  auto finished = builder.Finish();
  EXPECT_TRUE(finished.ok());
  return *finished;
}

inline std::shared_ptr<columnar::Array> int64s(std::initializer_list<std::optional<std::int64_t>> v) {
  return array_of<columnar::Int64Builder, std::int64_t>(columnar::Int64Builder(), v);
}
inline std::shared_ptr<columnar::Array> int32s(std::initializer_list<std::optional<std::int32_t>> v) {
  return array_of<columnar::Int32Builder, std::int32_t>(columnar::Int32Builder(), v);
}
inline std::shared_ptr<columnar::Array> doubles(std::initializer_list<std::optional<double>> v) {
  return array_of<columnar::DoubleBuilder, double>(columnar::DoubleBuilder(), v);
}
inline std::shared_ptr<columnar::Array> strings(std::initializer_list<std::optional<std::string>> v) {
  return array_of<columnar::StringBuilder, std::string>(columnar::StringBuilder(), v);
}

// A typed row batch: "event_time" then the given columns.
inline std::shared_ptr<columnar::RecordBatch> typed_batch(
    std::shared_ptr<columnar::Array> times,
    std::vector<std::pair<std::string, std::shared_ptr<columnar::Array>>> columns) {
  columnar::FieldVector fields{arrow_event_time_field()};
  columnar::ArrayVector arrays{times};
  for (auto& [name, array] : columns) {
    fields.push_back(columnar::field(name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  return columnar::RecordBatch::Make(columnar::schema(std::move(fields)), times->length(), std::move(arrays));
}

}  // namespace rivul::sql::testing
