// Every struct handed out owns what it points to through its private data,
// children and dictionaries included, each with a release of its own, so
// that a consumer may move a child out and release it apart, as the C data
// interface allows. Nothing here touches Python.
#include "arrow_export.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace arrow_export {
namespace {

constexpr std::int64_t nullable = 2;  // ARROW_FLAG_NULLABLE

// ---- Schemas ----

struct schema_node {
  std::string format, name, metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

// Releases a struct's children and dictionary, which it owns through its
// node, unless a consumer has taken them, then the node itself.
template <typename Node, typename Struct>
void release(Struct* released) {
  auto* const node = static_cast<Node*>(released->private_data);
  for (Struct* child : node->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  if (Struct* const dictionary = node->dictionary) {
    if (dictionary->release != nullptr) dictionary->release(dictionary);
    delete dictionary;
  }
  delete node;
  released->release = nullptr;
}

// Fills `out` from `node`, which it then owns.
void hand_out(std::unique_ptr<schema_node> node, std::int64_t flags, ArrowSchema* out) {
  out->format = node->format.c_str();
  out->name = node->name.c_str();
  out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->children.data();
  out->dictionary = node->dictionary;
  out->release = release<schema_node>;
  out->private_data = node.release();
}

// A new schema of no children; `out` is heap memory the parent owns.
ArrowSchema* leaf_schema(std::string format, std::string name) {
  auto node = std::make_unique<schema_node>();
  node->format = std::move(format);
  node->name = std::move(name);
  auto* const out = new ArrowSchema{};
  hand_out(std::move(node), nullable, out);
  return out;
}

// Metadata as the C data interface encodes it: the number of pairs, then
// each key and value after its length, all lengths 32-bit in the
// machine's order.
std::string encoded_metadata(std::string_view key, std::string_view value) {
  std::string encoded;
  const auto append_length = [&](std::size_t length) {
    const auto value32 = static_cast<std::int32_t>(length);
    encoded.append(reinterpret_cast<const char*>(&value32), sizeof value32);
  };
  append_length(1);
  append_length(key.size());
  encoded.append(key);
  append_length(value.size());
  encoded.append(value);
  return encoded;
}

// ---- Arrays ----

struct array_node {
  shared_values values;
  std::shared_ptr<const std::vector<std::string>> recordings;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
  std::vector<std::int32_t> codes;    // a recording column's
  std::vector<std::int32_t> offsets;  // a dictionary's strings'
  std::string characters;
};

void hand_out(std::unique_ptr<array_node> node, std::int64_t length, ArrowArray* out) {
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(node->buffers.size());
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->buffers = node->buffers.data();
  out->children = node->children.data();
  out->dictionary = node->dictionary;
  out->release = release<array_node>;
  out->private_data = node.release();
}

// A float64 column: no validity buffer, the data buffer the table's own.
ArrowArray* column_array(const shared_values& values, const double* column, std::int64_t rows) {
  auto node = std::make_unique<array_node>();
  node->values = values;
  node->buffers = {nullptr, column};
  auto* const out = new ArrowArray{};
  hand_out(std::move(node), rows, out);
  return out;
}

// The base names, as a string array.
ArrowArray* names_array(const std::shared_ptr<const std::vector<std::string>>& recordings) {
  auto node = std::make_unique<array_node>();
  node->recordings = recordings;
  node->offsets.push_back(0);
  for (const std::string& name : *recordings) {
    node->characters += name;
    node->offsets.push_back(static_cast<std::int32_t>(node->characters.size()));
  }
  node->buffers = {nullptr, node->offsets.data(), node->characters.data()};
  auto* const out = new ArrowArray{};
  hand_out(std::move(node), static_cast<std::int64_t>(recordings->size()), out);
  return out;
}

// The recording column: the batch's code on every row, into the names.
ArrowArray* recording_array(const std::shared_ptr<const std::vector<std::string>>& recordings,
                            std::int32_t code, std::int64_t rows) {
  auto node = std::make_unique<array_node>();
  node->codes.assign(static_cast<std::size_t>(rows > 0 ? rows : 1), code);
  node->buffers = {nullptr, node->codes.data()};
  node->dictionary = names_array(recordings);
  auto* const out = new ArrowArray{};
  hand_out(std::move(node), rows, out);
  return out;
}

// The `length` rows of `rows` from row `first` on, their columns holding
// the block through `held`.
void export_columns(const layout& columns, const batch& rows, const shared_values& held,
                    std::int64_t first, std::int64_t length, ArrowArray* out) {
  auto node = std::make_unique<array_node>();
  node->buffers = {nullptr};
  if (columns.recordings) {
    node->children.push_back(recording_array(columns.recordings, rows.recording, length));
  }
  for (std::size_t column = 0; column < columns.names.size(); ++column) {
    node->children.push_back(column_array(
        held, rows.values.get() + static_cast<std::int64_t>(column) * rows.rows + first, length));
  }
  hand_out(std::move(node), length, out);
}

// ---- Streams ----

// A block that nothing but its slices reads, as the stream hands them out:
// once the stream has moved on to the next block, the pages of the slices
// already released go back to the kernel, and those of each slice released
// later with it, so that a consumer's thread that holds a slice long holds
// that slice's memory, not its block. (Giving each slice's pages back as it
// is released costs a shootdown of every core's TLB per slice and column:
// 1.6 times a DuckDB query's time on 15 cores.)
class slice_ledger : public std::enable_shared_from_this<slice_ledger> {
 public:
  slice_ledger(shared_values block, std::int64_t rows, std::size_t columns)
      : block_(std::move(block)),
        rows_(rows),
        columns_(columns),
        released_(static_cast<std::size_t>(
            std::max<std::int64_t>((rows + most_batch_rows - 1) / most_batch_rows, 1))) {}

  // The block, held for the slice of rows from `first` on.
  shared_values hold(std::int64_t first) {
    return shared_values(block_.get(),
                         [ledger = shared_from_this(), first](double*) { ledger->release(first); });
  }

  // The stream has handed every slice out.
  void retire() {
    std::vector<std::int64_t> released;
    {
      const std::lock_guard lock(mutex_);
      retired_ = true;
      for (std::size_t slice = 0; slice < released_.size(); ++slice) {
        if (released_[slice])
          released.push_back(static_cast<std::int64_t>(slice) * most_batch_rows);
      }
    }
    // Runs of released slices, each given back whole.
    for (std::size_t at = 0; at < released.size();) {
      std::size_t end = at + 1;
      while (end < released.size() && released[end] == released[end - 1] + most_batch_rows) ++end;
      give_back(released[at], released[end - 1] + most_batch_rows);
      at = end;
    }
  }

 private:
  void release(std::int64_t first) {
    bool retired;
    {
      const std::lock_guard lock(mutex_);
      released_[static_cast<std::size_t>(first / most_batch_rows)] = true;
      retired = retired_;
    }
    if (retired) give_back(first, first + most_batch_rows);
  }

  // The pages wholly inside rows [first, last) of every column.
  void give_back(std::int64_t first, std::int64_t last) const {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    last = std::min(last, rows_);
    for (std::size_t column = 0; column < columns_; ++column) {
      const double* const start = block_.get() + static_cast<std::int64_t>(column) * rows_;
      const auto begin = (reinterpret_cast<std::uintptr_t>(start + first) + page - 1) & ~(page - 1);
      const auto end = reinterpret_cast<std::uintptr_t>(start + last) & ~(page - 1);
      if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  }

  shared_values block_;
  std::int64_t rows_;
  std::size_t columns_;
  std::mutex mutex_;
  std::vector<bool> released_;  // by slice
  bool retired_ = false;
};

struct stream_state {
  layout columns;
  batch_source next;
  interruption interrupted;
  std::atomic<bool> stop = false;
  std::future<std::optional<batch>> coming;
  std::optional<batch> current;          // the block whose rows are being handed out
  std::int64_t handed = 0;               // of its rows
  std::shared_ptr<slice_ledger> ledger;  // of its slices, where they are all it is
  bool ended = false;
  std::string error;

  void read_ahead() {
    coming = std::async(std::launch::async, [this] { return next(stop); });
  }
};

stream_state& state_of(ArrowArrayStream* stream) {
  return *static_cast<stream_state*>(stream->private_data);
}

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  try {
    export_schema(state_of(stream).columns, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
  stream_state& state = state_of(stream);
  if (!state.error.empty()) return EIO;
  if (state.ended) {
    out->release = nullptr;
    return 0;
  }
  if (state.interrupted && state.interrupted()) {
    state.error = "interrupted";
    return EINTR;
  }
  try {
    if (!state.current || state.handed >= state.current->rows) {
      if (!state.coming.valid()) state.read_ahead();
      if (state.ledger) state.ledger->retire();
      state.ledger.reset();
      state.current = state.coming.get();
      state.handed = 0;
      if (!state.current) {
        state.ended = true;
        out->release = nullptr;
        return 0;
      }
      if (state.current->slices_only) {
        state.ledger = std::make_shared<slice_ledger>(state.current->values, state.current->rows,
                                                      state.columns.names.size());
      }
      // The consumer works on this block's batches while the next is read.
      state.read_ahead();
    }
    const std::int64_t length = std::min(most_batch_rows, state.current->rows - state.handed);
    export_columns(state.columns, *state.current,
                   state.ledger ? state.ledger->hold(state.handed) : state.current->values,
                   state.handed, length, out);
    state.handed += length;
    // A block without rows is handed out once, as a batch without rows.
    if (state.current->rows == 0) state.handed = 1;
    return 0;
  } catch (const std::bad_alloc&) {
    state.error = "out of memory";
  } catch (const std::exception& failure) {
    state.error = failure.what();
  }
  if (state.error.empty()) state.error = "failed";
  return EIO;
}

const char* stream_error(ArrowArrayStream* stream) {
  const stream_state& state = state_of(stream);
  return state.error.empty() ? nullptr : state.error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  auto* const state = static_cast<stream_state*>(stream->private_data);
  // A read under way stops at its next poll; the future's end waits for it.
  state->stop = true;
  if (state->coming.valid()) state->coming.wait();
  delete state;
  stream->release = nullptr;
}

}  // namespace

void export_schema(const layout& columns, ArrowSchema* out) {
  auto node = std::make_unique<schema_node>();
  node->format = "+s";
  if (!columns.pandas_metadata.empty()) {
    node->metadata = encoded_metadata("pandas", columns.pandas_metadata);
  }
  if (columns.recordings) {
    ArrowSchema* const recording = leaf_schema("i", "recording");
    auto* const recording_node = static_cast<schema_node*>(recording->private_data);
    recording_node->dictionary = leaf_schema("u", "");
    recording->dictionary = recording_node->dictionary;
    node->children.push_back(recording);
  }
  for (const std::string& name : columns.names) node->children.push_back(leaf_schema("g", name));
  hand_out(std::move(node), 0, out);
}

void export_rows(const layout& columns, const batch& rows, std::int64_t first, std::int64_t length,
                 ArrowArray* out) {
  export_columns(columns, rows, rows.values, first, length, out);
}

void export_array(const layout& columns, const batch& rows, ArrowArray* out) {
  export_rows(columns, rows, 0, rows.rows, out);
}

void export_stream(layout columns, batch_source next, ArrowArrayStream* out,
                   interruption interrupted) {
  auto state = std::make_unique<stream_state>();
  state->columns = std::move(columns);
  state->next = std::move(next);
  state->interrupted = std::move(interrupted);
  out->get_schema = stream_schema;
  out->get_next = stream_next;
  out->get_last_error = stream_error;
  out->release = release_stream;
  out->private_data = state.release();
}

bool same_schema(const layout& columns, const ArrowSchema& requested) {
  ArrowSchema ours{};
  export_schema(columns, &ours);
  const auto same = [](const auto& self, const ArrowSchema& a, const ArrowSchema& b) -> bool {
    if (std::strcmp(a.format, b.format) != 0 || a.n_children != b.n_children) return false;
    if (std::strcmp(a.name != nullptr ? a.name : "", b.name != nullptr ? b.name : "") != 0) {
      return false;
    }
    if ((a.dictionary == nullptr) != (b.dictionary == nullptr)) return false;
    if (a.dictionary != nullptr && !self(self, *a.dictionary, *b.dictionary)) return false;
    for (std::int64_t child = 0; child < a.n_children; ++child) {
      if (!self(self, *a.children[child], *b.children[child])) return false;
    }
    return true;
  };
  const bool result = same(same, ours, requested);
  ours.release(&ours);
  return result;
}

}  // namespace arrow_export
