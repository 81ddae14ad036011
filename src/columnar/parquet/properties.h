#pragma once

// Settings of the Parquet writer, made with builders.

#include <cstdint>
#include <memory>
#include <string>

#include "columnar/compression.h"

namespace rivul::columnar::parquet {

class WriterProperties {
 public:
  static constexpr int64_t kDefaultMaxRowGroupLength = 1024 * 1024;
  static constexpr int64_t kDefaultDataPageSize = 1024 * 1024;
  static constexpr int64_t kDefaultDictionaryPageSizeLimit = 1024 * 1024;

  class Builder;

  Compression::type compression() const { return compression_; }
  int compression_level() const { return compression_level_; }
  bool dictionary_enabled() const { return dictionary_; }
  int64_t max_row_group_length() const { return max_row_group_length_; }
  int64_t data_pagesize() const { return data_pagesize_; }
  int64_t dictionary_pagesize_limit() const { return dictionary_pagesize_limit_; }
  bool statistics_enabled() const { return statistics_; }

 private:
  Compression::type compression_ = Compression::ZSTD;
  int compression_level_ = 1;
  bool dictionary_ = true;
  int64_t max_row_group_length_ = kDefaultMaxRowGroupLength;
  int64_t data_pagesize_ = kDefaultDataPageSize;
  int64_t dictionary_pagesize_limit_ = kDefaultDictionaryPageSizeLimit;
  bool statistics_ = true;
};

class WriterProperties::Builder {
 public:
  // One codec for every column: ZSTD (level 1) unless set.
  Builder* compression(Compression::type codec) {
    p_.compression_ = codec;
    return this;
  }
  Builder* compression_level(int level) {
    p_.compression_level_ = level;
    return this;
  }
  Builder* enable_dictionary() {
    p_.dictionary_ = true;
    return this;
  }
  // Every column PLAIN encoded.
  Builder* disable_dictionary() {
    p_.dictionary_ = false;
    return this;
  }
  // Rows per row group at most (at least 1).
  Builder* max_row_group_length(int64_t rows) {
    p_.max_row_group_length_ = rows < 1 ? 1 : rows;
    return this;
  }
  // Encoded bytes a data page aims at.
  Builder* data_pagesize(int64_t bytes) {
    p_.data_pagesize_ = bytes < 1 ? 1 : bytes;
    return this;
  }
  // A column chunk whose dictionary grows past this falls back to PLAIN.
  Builder* dictionary_pagesize_limit(int64_t bytes) {
    p_.dictionary_pagesize_limit_ = bytes;
    return this;
  }
  Builder* enable_statistics() {
    p_.statistics_ = true;
    return this;
  }
  Builder* disable_statistics() {
    p_.statistics_ = false;
    return this;
  }
  std::shared_ptr<WriterProperties> build() const { return std::make_shared<WriterProperties>(p_); }

 private:
  WriterProperties p_;
};

std::shared_ptr<WriterProperties> default_writer_properties();

class ArrowWriterProperties {
 public:
  class Builder;

  bool store_schema() const { return store_schema_; }

 private:
  bool store_schema_ = false;
};

class ArrowWriterProperties::Builder {
 public:
  // Stores the Arrow schema under "ARROW:schema", so that a reader gets
  // back the exact types, time zones and metadata.
  Builder* store_schema() {
    p_.store_schema_ = true;
    return this;
  }
  std::shared_ptr<ArrowWriterProperties> build() const {
    return std::make_shared<ArrowWriterProperties>(p_);
  }

 private:
  ArrowWriterProperties p_;
};

std::shared_ptr<ArrowWriterProperties> default_arrow_writer_properties();

}  // namespace rivul::columnar::parquet
