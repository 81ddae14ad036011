#pragma once

// Export to and import from the C data interface and the C stream interface.
//
// Exported structs own what they point to: every level (each child and the
// dictionary included) carries its own private data holding shared
// references to the buffers, so a consumer may move a child out of its
// parent and release the two in any order. Sliced arrays are exported as
// they are, with their offset; nothing is copied.
//
// Importers take the C struct over: on return, success or failure, the
// caller's struct is marked released (release == NULL) and must not be
// released again. Imported arrays point into the producer's memory, which is
// released when the last buffer referring to it goes away.

#include <memory>

#include "columnar/c_data_abi.h"
#include "columnar/status.h"

namespace rivul::columnar {

class Array;
class DataType;
class Field;
class RecordBatch;
class RecordBatchReader;
class Schema;

// Format strings. NotImplemented for types the C interface cannot describe.
Result<std::string> FormatString(const DataType& type);

// On failure `out` is left untouched.
Status ExportType(const DataType& type, ArrowSchema* out);
Status ExportField(const Field& field, ArrowSchema* out);
// A struct ("+s") with one child per field and the schema metadata.
Status ExportSchema(const Schema& schema, ArrowSchema* out);

// With `out_schema`, the array's type is exported there too.
Status ExportArray(const Array& array, ArrowArray* out, ArrowSchema* out_schema = nullptr);
// A struct array without nulls whose children are the columns.
Status ExportRecordBatch(const RecordBatch& batch, ArrowArray* out,
                         ArrowSchema* out_schema = nullptr);

// The stream holds the reader until it is released. get_next hands out one
// batch per call and a released array at the end; a failed ReadNext gives
// EIO (IOError), ENOSYS (NotImplemented), ENOMEM (OutOfMemory) or EINVAL (any
// other code), and get_last_error then gives the status text.
Status ExportRecordBatchReader(std::shared_ptr<RecordBatchReader> reader, ArrowArrayStream* out);

// The errno value a failed stream callback returns for `status` (0 for OK).
int ErrnoFromStatus(const Status& status);

Result<std::shared_ptr<DataType>> ImportType(ArrowSchema* schema);
Result<std::shared_ptr<Field>> ImportField(ArrowSchema* schema);
// The schema must describe a struct; its children become the fields.
Result<std::shared_ptr<Schema>> ImportSchema(ArrowSchema* schema);

Result<std::shared_ptr<Array>> ImportArray(ArrowArray* array, std::shared_ptr<DataType> type);
// Both structs are taken over.
Result<std::shared_ptr<Array>> ImportArray(ArrowArray* array, ArrowSchema* type);
// The array must be a struct array without nulls with one child per field.
Result<std::shared_ptr<RecordBatch>> ImportRecordBatch(ArrowArray* array,
                                                       std::shared_ptr<Schema> schema);
Result<std::shared_ptr<RecordBatch>> ImportRecordBatch(ArrowArray* array, ArrowSchema* schema);

// Reads the stream's schema at once; the reader releases the stream when it
// is destroyed. Errors of get_next come back with the producer's error text.
Result<std::shared_ptr<RecordBatchReader>> ImportRecordBatchReader(ArrowArrayStream* stream);

}  // namespace rivul::columnar
