#pragma once

// A sink writing every record as one text line to a file: emptied at a fresh
// start (truncate), added to (append), or written beside the target and
// swapped in whole at the end of the input (overwrite), so readers see the
// old content or the complete new one. Not transactional: a restored job
// writes again what followed its checkpoint.

#include <filesystem>
#include <string>

#include "core/text_format.h"
#include "core/line_file_writer.h"
#include "operators/sink_operator.h"

namespace rivul {

template <typename T>
class FileSink final : public Sink<T> {
 public:
  // `shown` names the target in error texts (the path when empty). Throws
  // std::invalid_argument for a format without encode, or append together
  // with overwrite.
  FileSink(std::filesystem::path path, TextFormat<T> format, bool append, std::string name, bool overwrite = false,
           std::string shown = {});

  void open() override;
  void close() override;
  void on_data(const Batch<T>& batch) override;
  // Hands the buffered lines to the file; in overwrite mode publishes it.
  void flush() override;
  std::string name() const override { return name_; }

  // The file written: the target, or its ".staging" file in overwrite mode.
  const std::string& write_path() const noexcept { return writer_.path(); }

 private:
  void publish_();

  std::filesystem::path path_;
  TextFormat<T> format_;
  bool append_;
  std::string name_;
  bool overwrite_;
  std::string shown_;
  LineFileWriter writer_;
  bool published_ = false;
  // A write, flush or close failed: what the file holds is not the input.
  bool failed_ = false;
};

}  // namespace rivul
