// A recording's table, and a study's stream of blocks, exported through the
// Arrow C data and stream interfaces, which DuckDB, polars, pyarrow and
// pandas import without a copy. The structs are the interfaces' own; the
// exports hold the table's memory in shared ownership, so that the table
// lives as long as any of them, and release it without the GIL.
#ifndef TAVRINREADER_ARROW_EXPORT_H
#define TAVRINREADER_ARROW_EXPORT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The Arrow C data and stream interfaces, as the Arrow format defines them.
extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}

namespace arrow_export {

/// A table's block of doubles, column after column, shared by the NumPy
/// array that shows it and by every export of it; freed with std::free.
using shared_values = std::shared_ptr<double>;

/// The columns of a batch and the settings its schema carries.
struct layout {
  /// The float64 columns' names, in order.
  std::vector<std::string> names;
  /// A study's batches begin with a `recording` column: a code into these
  /// base names (dictionary-encoded, as pandas keeps a categorical). None
  /// for a recording's table alone.
  std::shared_ptr<const std::vector<std::string>> recordings;
  /// The schema's metadata: pandas' entry, JSON (empty for none).
  std::string pandas_metadata;
};

/// One batch of rows: the float64 columns, column c at values.get() + c ×
/// rows, and the code of its recording where the layout has them.
struct batch {
  shared_values values;
  std::int64_t rows = 0;
  std::int32_t recording = 0;
  /// Whether nothing but the stream's slices will read the block: a slice's
  /// pages then go back to the kernel once the slice is released, so that a
  /// consumer's thread that holds a slice long holds the slice's memory, not
  /// its whole block.
  bool slices_only = false;
};

/// The schema of `columns`' batches: a struct of its columns.
void export_schema(const layout& columns, ArrowSchema* out);

/// A batch of `columns` as a struct array whose children's data buffers are
/// the batch's own columns.
void export_array(const layout& columns, const batch& rows, ArrowArray* out);

/// As export_array, of the `length` rows from row `first` on: a slice that
/// shares the batch's columns.
void export_rows(const layout& columns, const batch& rows, std::int64_t first, std::int64_t length,
                 ArrowArray* out);

/// A stream hands a batch of its source out in slices of at most this many
/// rows, so that a consumer's threads, each holding a slice, hold a few
/// batches' columns between them, not one batch each.
inline constexpr std::int64_t most_batch_rows = std::int64_t{1} << 16;

/// Gives the next batch, or none at the end; watches `stop`, which the
/// stream's release sets. A failure throws std::exception whose what() the
/// stream reports.
using batch_source = std::function<std::optional<batch>(std::atomic<bool>& stop)>;

/// Whether the consumer has been interrupted (Ctrl-C), asked each time it
/// asks for a batch.
using interruption = std::function<bool()>;

/// A stream of `columns`' batches from `next`, handed out in slices of at
/// most most_batch_rows rows, and `next` called on a thread of the stream's
/// own: while the consumer takes one batch's slices, the next is read. An exception from `next`
/// ends the stream with EIO and its message; `interrupted`, unless empty, ends it with EINTR.
void export_stream(layout columns, batch_source next, ArrowArrayStream* out,
                   interruption interrupted = {});

/// Whether `requested` is the schema export_schema gives for `columns`:
/// the same types and names; metadata is not compared.
bool same_schema(const layout& columns, const ArrowSchema& requested);

}  // namespace arrow_export

#endif  // TAVRINREADER_ARROW_EXPORT_H
