/*
 * Models the metadata as nested structs that own their strings and vectors: a file has row groups,
 * these have column chunks, and a chunk may have column metadata. An std::optional marks a field
 * that can be absent, so the encoder can leave it out, while plain members keep their initialisers
 * when the decoder finds no field. Enumerators equal the numbers stored in the file and are
 * converted by a cast, so they must not be renumbered.
 */
#pragma once

// The Parquet file metadata (footer) and page headers, as plain structs with
// their Thrift compact encoding. Only the fields this module reads or writes
// are kept; the decoder skips the others.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/status.h"

namespace rivul::columnar::parquet {

// "PAR1", at both ends of a file.
inline constexpr char kMagic[4] = {'P', 'A', 'R', '1'};

// The highest value, 7, is also the limit passed to ReadEnum for schema elements and column
// metadata; a new type needs both raised.
enum class PhysicalType : int32_t {
  BOOLEAN = 0,
  INT32 = 1,
  INT64 = 2,
  INT96 = 3,
  FLOAT = 4,
  DOUBLE = 5,
  BYTE_ARRAY = 6,
  FIXED_LEN_BYTE_ARRAY = 7,
};

enum class Repetition : int32_t { REQUIRED = 0, OPTIONAL = 1, REPEATED = 2 };

enum class ConvertedType : int32_t {
  UTF8 = 0,
  MAP = 1,
  MAP_KEY_VALUE = 2,
  LIST = 3,
  ENUM = 4,
  DECIMAL = 5,
  DATE = 6,
  TIME_MILLIS = 7,
  TIME_MICROS = 8,
  TIMESTAMP_MILLIS = 9,
  TIMESTAMP_MICROS = 10,
  UINT_8 = 11,
  UINT_16 = 12,
  UINT_32 = 13,
  UINT_64 = 14,
  INT_8 = 15,
  INT_16 = 16,
  INT_32 = 17,
  INT_64 = 18,
  JSON = 19,
  BSON = 20,
  INTERVAL = 21,
};

// Number 1 has no name here but lies within the 0 to 9 that page headers accept, so a switch needs
// a default.
enum class Encoding : int32_t {
  PLAIN = 0,
  PLAIN_DICTIONARY = 2,
  RLE = 3,
  BIT_PACKED = 4,
  DELTA_BINARY_PACKED = 5,
  DELTA_LENGTH_BYTE_ARRAY = 6,
  DELTA_BYTE_ARRAY = 7,
  RLE_DICTIONARY = 8,
  BYTE_STREAM_SPLIT = 9,
};

// A decoded codec may lie outside this list, since it is cast without a range check.
enum class CompressionCodec : int32_t {
  UNCOMPRESSED = 0,
  SNAPPY = 1,
  GZIP = 2,
  LZO = 3,
  BROTLI = 4,
  LZ4 = 5,
  ZSTD = 6,
  LZ4_RAW = 7,
};

enum class PageType : int32_t { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

enum class TimeUnitKind : int8_t { MILLIS = 1, MICROS = 2, NANOS = 3 };

// The LogicalType union: `kind` is the union's field id, 0 for none.
struct LogicalType {
  // The decoder stores other union ids as well, so a Kind may match no enumerator.
  enum Kind : int16_t {
    NONE = 0,
    STRING = 1,
    MAP = 2,
    LIST = 3,
    ENUM = 4,
    DECIMAL = 5,
    DATE = 6,
    TIME = 7,
    TIMESTAMP = 8,
    INTEGER = 10,
    UNKNOWN = 11,
    JSON = 12,
    BSON = 13,
    UUID = 14,
    FLOAT16 = 15,
  };
  Kind kind = NONE;
  int32_t scale = 0;      // DECIMAL
  int32_t precision = 0;  // DECIMAL
  bool adjusted_to_utc = false;            // TIME, TIMESTAMP
  TimeUnitKind unit = TimeUnitKind::MILLIS;  // TIME, TIMESTAMP
  int8_t bit_width = 0;                    // INTEGER
  bool is_signed = true;                   // INTEGER
};

// One node of the schema tree, which a file stores flattened with parents before their children. A
// group's num_children tells how many subtrees follow it; a leaf has a physical type instead.
struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<int32_t> type_length;
  std::optional<Repetition> repetition;
  std::string name;
  std::optional<int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<int32_t> scale;
  std::optional<int32_t> precision;
  std::optional<int32_t> field_id;
  LogicalType logical_type;
};

// The bounds are raw value bytes, not text, and may contain zero bytes.
struct Statistics {
  std::optional<int64_t> null_count;
  std::optional<std::string> min_value;
  std::optional<std::string> max_value;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::BOOLEAN;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  CompressionCodec codec = CompressionCodec::UNCOMPRESSED;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  bool encrypted = false;  // crypto metadata present
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
  std::optional<int64_t> file_offset;
  std::optional<int64_t> total_compressed_size;
  std::optional<int16_t> ordinal;
};

struct FileMetaData {
  int32_t version = 0;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  // One TYPE_ORDER per leaf column when written.
  int32_t column_orders = 0;
  // Set by the decoder; EncodeFileMetaData ignores it.
  bool encrypted = false;  // encryption algorithm present
};

struct DataPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
  Encoding definition_level_encoding = Encoding::RLE;
  Encoding repetition_level_encoding = Encoding::RLE;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
};

// In a V2 page the levels come first and uncompressed, so their two byte lengths are needed to
// find the values. num_values includes the nulls.
struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  Encoding encoding = Encoding::PLAIN;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  // Concerns the values alone, not the levels.
  bool is_compressed = true;
};

// Read the optional that fits `type`, after testing that it is set; neither direction enforces the
// match.
struct PageHeader {
  PageType type = PageType::DATA_PAGE;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
};

// Returns the Thrift struct alone, without the length and magic that follow it in a file.
std::string EncodeFileMetaData(const FileMetaData& md);
// Reads the footer's metadata from exactly `size` bytes.
Status DecodeFileMetaData(const uint8_t* data, int64_t size, FileMetaData* out);

void EncodePageHeader(const PageHeader& header, std::string* out);
// Reads a page header from the start of `data`; *header_size gets its length.
Status DecodePageHeader(const uint8_t* data, int64_t size, PageHeader* out, int64_t* header_size);

}  // namespace rivul::columnar::parquet
