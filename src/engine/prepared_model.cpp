/*
 * Writes a loaded model to one file and maps such a file back in as the model's tensors. The file
 * is laid out as an 80-byte header, a tensor table, the vocabulary text, and then each tensor's
 * bytes at a 64-byte aligned offset, with zero padding in between. To write, collect_tensors
 * gathers contiguous tensors, write_prepared_model sets their offsets and a checksum over the
 * header, table and vocabulary, and the file is written under a temporary name and then renamed
 * into place. To read, open_prepared checks the header before mapping the file, then checks the
 * layout and checksum and parses the table. load_prepared_model then builds the modules and has a
 * Binder point each tensor at mapped bytes; a shared Mapping keeps the pages alive for as long as
 * any tensor uses them. verify_prepared_model also checks each tensor's checksum and that all
 * padding is zero.
 */
#include "engine/prepared_model.h"

#include "engine/engine.h"
#include "text/language_codes.h"
#include "engine/model_shape.h"
#include "engine/vclone_model.h"
#include "kernels/reduced_matrix.h"
#include "models/gpt/decoder_precision.h"
#include "util/log.h"
#include "vclone.h"

#include <c10/core/GradMode.h>
#include <torch/types.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The first eight bytes of every prepared file. is_prepared_model looks only at these;
// open_prepared also checks the version and the size.
constexpr char kMagic[8] = {'V', 'C', 'L', 'O', 'N', 'E', 'P', 'M'};
// open_prepared refuses a file whose header carries any other version.
constexpr uint32_t kFormatVersion = 1;
// A cache line: the widest vector load the kernels make, and what any
// mapping of the file keeps aligned since the file starts on a page.
constexpr uint64_t kAlignment = 64;
// parse_table refuses an entry with more dimensions than this, so an entry reads at most eight
// int64 dimensions.
constexpr int kMaxDims = 8;
// Every size of the model (model_shape.h), int64. Files written before it
// existed are of the trained model's shape.
constexpr const char *kShapeTensor = "model_shape";

// Written as raw bytes in host order and read back with pread into this same struct. The table
// starts right after the header, the vocabulary right after the table, and the data at or after
// the end of the vocabulary; open_prepared checks each of these relations.
struct FileHeader {
  char magic[8];
  uint32_t format_version;
  uint32_t precision;
  uint32_t tensor_count;
  // Zeroed by write_prepared_model's FileHeader{}. It is not read back, but it lies inside the
  // checksummed bytes.
  uint32_t reserved;
  uint64_t table_offset;
  uint64_t table_bytes;
  uint64_t vocabulary_offset;
  uint64_t vocabulary_bytes;
  uint64_t data_offset;
  uint64_t file_bytes;
  uint64_t checksum;  // of the bytes above, the table and the vocabulary
};
static_assert(sizeof(FileHeader) == 80, "the header's layout is part of the format");
// Every field before checksum: 8 magic bytes, four uint32 (16) and six uint64 (48), which makes 72
// bytes.
constexpr size_t kChecksummedHeaderBytes = offsetof(FileHeader, checksum);

// Element types in the table.
enum class StoredType : uint8_t { kFloat32 = 0, kBFloat16 = 1, kInt8 = 2, kInt64 = 3 };

// Encoded by encode_table as a uint16 name length, the name, a uint8 type, a uint8 dimension
// count, one int64 per dimension, then offset, bytes and checksum as uint64. A 2-D tensor with a
// 10-byte name takes 2+10+1+1+16+24 = 54 bytes.
struct TableEntry {
  std::string name;
  StoredType type = StoredType::kFloat32;
  std::vector<int64_t> shape;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint64_t checksum = 0;
};

// The 64-bit FNV-1a offset basis and prime.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// The hash argument lets calls chain. The header prefix, the table and the vocabulary fold into
// one value by passing each result into the next call, and the writer and open_prepared chain them
// in the same order.
uint64_t fnv1a(const void *data, size_t size, uint64_t hash = kFnvOffset) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; i++) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

// FNV-1a over 64-bit words, then the tail bytes: the tensors are 1.9 GB, and
// a byte at a time would take seconds of the verification.
uint64_t fnv1a_words(const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  uint64_t hash = kFnvOffset;
  size_t i = 0;
  // The result is not byte-wise FNV-1a: each 8-byte word is folded in host order. add_tensor and
  // verify_prepared_model both use this function, so they agree. For 10 bytes, one word is folded,
  // then fnv1a takes the last 2 bytes.
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    hash = (hash ^ word) * kFnvPrime;
  }
  return fnv1a(bytes + i, size - i, hash);
}

// Rounds up to a multiple of block. round_up(1000, 64) is 1024; a value that is already a multiple
// stays, and 0 stays 0.
uint64_t round_up(uint64_t value, uint64_t block) { return (value + block - 1) / block * block; }

// The library's name of a stored precision, "unknown" for a value of no precision.
const char *precision_name(uint32_t precision) {
  // vclone_precision_name gives null for a value that names no precision.
  const char *name = vclone_precision_name(static_cast<int32_t>(precision));
  return name ? name : "unknown";
}

// Only these four element types can be stored; add_tensor refuses a tensor of any other type.
bool stored_type_of(at::ScalarType type, StoredType *stored) {
  switch (type) {
    case at::kFloat:
      *stored = StoredType::kFloat32;
      return true;
    case at::kBFloat16:
      *stored = StoredType::kBFloat16;
      return true;
    case at::kChar:
      *stored = StoredType::kInt8;
      return true;
    case at::kLong:
      *stored = StoredType::kInt64;
      return true;
    default:
      return false;
  }
}

// Takes the raw byte because a table read from a file can hold any value; codes outside the four
// known ones give false.
bool scalar_type_of(uint8_t stored, at::ScalarType *type) {
  switch (static_cast<StoredType>(stored)) {
    case StoredType::kFloat32:
      *type = at::kFloat;
      return true;
    case StoredType::kBFloat16:
      *type = at::kBFloat16;
      return true;
    case StoredType::kInt8:
      *type = at::kChar;
      return true;
    case StoredType::kInt64:
      *type = at::kLong;
      return true;
  }
  return false;
}

// {1024,3072} gives "[1024,3072]"; an empty shape gives "[]". Used in the Binder's mismatch
// messages.
std::string shape_text(at::IntArrayRef shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); i++) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

// ---- The modules' tensors, named as the file names them ----

struct NamedModule {
  const char *name;
  torch::nn::Module *module;
};

// These prefixes become the first part of every tensor name in the file, and their order sets the
// order in which module tensors are written. Renaming one would make existing files show up as
// missing and unexpected tensors in the Binder.
std::vector<NamedModule> modules_of(vclone_model &model) {
  return {{"conditioning_encoder", model.conditioning_encoder.get()},
          {"conditioning_perceiver", model.conditioning_perceiver.get()},
          {"gpt_decoder", model.gpt_decoder.get()},
          {"speaker_encoder", model.speaker_encoder.get()},
          {"hifi_decoder", model.hifi_decoder.get()}};
}

// The decoder's projections by the name of their weight: at a reduced
// precision the file holds "<weight>:values" (and for int8 "<weight>:scales")
// in their place.
std::map<std::string, DenseImpl *> dense_weights(GPTDecoderImpl &decoder) {
  // Keys get the same "gpt_decoder" prefix that modules_of gives the decoder, so "<module>.weight"
  // matches the parameter names that for_each_tensor builds.
  std::map<std::string, DenseImpl *> found;
  for (const auto &item : decoder.named_modules("gpt_decoder"))
    if (auto *dense = item.value()->as<DenseImpl>()) found[item.key() + ".weight"] = dense;
  return found;
}

// Every parameter and buffer of the modules, by file name. Reduced
// projection weights are left out (the caller handles them).
void for_each_tensor(vclone_model &model, const std::map<std::string, DenseImpl *> &reduced,
                     const std::function<void(const std::string &, at::Tensor &)> &visit) {
  for (const NamedModule &m : modules_of(model)) {
    for (auto &item : m.module->named_parameters(true)) {
      const std::string name = std::string(m.name) + "." + item.key();
      // Only parameters are skipped; buffers are always visited, because the reduced map is keyed
      // by weight names alone.
      if (!reduced.count(name)) visit(name, item.value());
    }
    for (auto &item : m.module->named_buffers(true))
      visit(std::string(m.name) + "." + item.key(), item.value());
  }
}

// ---- Writing ----

struct Pending {
  TableEntry entry;
  at::Tensor values;  // contiguous, what is written
};

// Appends raw bytes in host order; the reader memcpy's them back the same way.
void put_bytes(std::string &out, const void *data, size_t size) {
  out.append(static_cast<const char *>(data), size);
}
template <class T>
void put(std::string &out, T value) {
  put_bytes(out, &value, sizeof value);
}

// The encoded size depends only on names, types and dimension counts, never on offsets. This is
// why write_prepared_model can size the table before it assigns the offsets.
std::string encode_table(const std::vector<Pending> &tensors) {
  std::string table;
  for (const Pending &p : tensors) {
    const TableEntry &e = p.entry;
    put<uint16_t>(table, static_cast<uint16_t>(e.name.size()));
    put_bytes(table, e.name.data(), e.name.size());
    put<uint8_t>(table, static_cast<uint8_t>(e.type));
    put<uint8_t>(table, static_cast<uint8_t>(e.shape.size()));
    for (int64_t d : e.shape) put<int64_t>(table, d);
    put<uint64_t>(table, e.offset);
    put<uint64_t>(table, e.bytes);
    put<uint64_t>(table, e.checksum);
  }
  return table;
}

// Detaches and makes contiguous, so data_ptr covers the values in row-major order. The Pending
// keeps that tensor alive, so the checksum taken now is over the same buffer write_file writes
// later.
bool add_tensor(std::vector<Pending> &tensors, const std::string &name, const at::Tensor &tensor,
                std::string *error) {
  Pending p;
  p.entry.name = name;
  p.values = tensor.detach().contiguous();
  if (!stored_type_of(p.values.scalar_type(), &p.entry.type)) {
    *error = name + " has a type a prepared model cannot hold";
    return false;
  }
  p.entry.shape = p.values.sizes().vec();
  // For example, mel_stats as [80] float32 gives 80 × 4 = 320 bytes.
  p.entry.bytes = static_cast<uint64_t>(p.values.numel()) * p.values.element_size();
  p.entry.checksum = fnv1a_words(p.values.data_ptr(), p.entry.bytes);
  tensors.push_back(std::move(p));
  return true;
}

// Wraps the ReducedMatrix storage without copying it, as rows × stride, so the column padding is
// stored too. bind_reduced expects exactly {rows, padded_cols}. The wrapped memory stays owned by
// the dense layer, which lives as long as the model.
at::Tensor reduced_values(const ReducedMatrix &m) {
  const void *data = m.precision == DecoderPrecision::kBF16
                         ? static_cast<const void *>(m.bf16.data())
                         : static_cast<const void *>(m.int8.data());
  const at::ScalarType type = m.precision == DecoderPrecision::kBF16 ? at::kBFloat16 : at::kChar;
  return torch::from_blob(const_cast<void *>(data), {m.rows, m.stride}, torch::dtype(type));
}

// Order in the file: the shape, mel_stats, every module tensor, then each reduced projection's
// values (and scales for int8).
bool collect_tensors(vclone_model &model, std::vector<Pending> &tensors, std::string *error) {
  const auto denses = dense_weights(*model.gpt_decoder);
  std::map<std::string, DenseImpl *> reduced;
  for (const auto &[name, dense] : denses)
    if (dense->reduced) reduced[name] = dense;
  // At a reduced precision, every decoder projection must carry a reduced matrix, since bind_all
  // will expect all of them in reduced form.
  if (model.precision != VCLONE_PRECISION_F32 && reduced.size() != denses.size()) {
    *error = "the decoder is not wholly at the model's precision";
    return false;
  }
  std::vector<int64_t> shape = model_shape_values(model.shape);
  bool ok = add_tensor(tensors, kShapeTensor,
                       torch::from_blob(shape.data(), {static_cast<int64_t>(shape.size())},
                                        torch::kInt64)
                           .clone(),  // written after this function returns
                       error) &&
            add_tensor(tensors, "mel_stats", model.mel_stats, error);
  // ok short-circuits: after the first failure no further tensor is added, and *error keeps that
  // first reason.
  for_each_tensor(model, reduced, [&](const std::string &name, at::Tensor &tensor) {
    ok = ok && add_tensor(tensors, name, tensor, error);
  });
  for (const auto &[name, dense] : reduced) {
    const ReducedMatrix &m = *dense->reduced;
    ok = ok && add_tensor(tensors, name + ":values", reduced_values(m), error);
    // Only int8 has scales, one float per row.
    if (m.precision == DecoderPrecision::kInt8)
      ok =
          ok && add_tensor(tensors, name + ":scales",
                           torch::from_blob(const_cast<float *>(m.scales.data()), {m.rows}), error);
  }
  return ok;
}

// Closes the stream on any early return from write_file. close() reports fclose's result and
// clears the pointer, so the destructor does not close it a second time.
class File {
 public:
  explicit File(FILE *file) : file_(file) {}
  ~File() {
    if (file_) std::fclose(file_);
  }
  FILE *get() const { return file_; }
  bool close() {
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  FILE *file_;
};

// A size of 0 succeeds without calling fwrite, which matters for an empty vocabulary.
bool write_all(FILE *file, const void *data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// Writes from a static 64-byte zero block. For 150 bytes the writes are 64, 64 and then 22.
bool write_zeros(FILE *file, size_t size) {
  static const char zeros[kAlignment] = {};
  while (size > 0) {
    const size_t chunk = std::min<size_t>(size, sizeof zeros);
    if (!write_all(file, zeros, chunk)) return false;
    size -= chunk;
  }
  return true;
}

bool write_file(const std::string &path, const FileHeader &header, const std::string &table,
                const std::string &vocabulary, const std::vector<Pending> &tensors,
                std::string *error) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file.get()) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // A 1 MiB buffer, so the many small padding writes and the table do not each become a system
  // call.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
  uint64_t position = 0;
  // position tracks bytes written through emit; write_zeros bypasses it, which is why the loop
  // sets position to the offset itself.
  auto emit = [&](const void *data, size_t size) {
    position += size;
    return write_all(file.get(), data, size);
  };
  bool ok = emit(&header, sizeof header) && emit(table.data(), table.size()) &&
            emit(vocabulary.data(), vocabulary.size());
  for (const Pending &p : tensors) {
    if (!ok) break;
    // Offsets were assigned in ascending order with gaps below 64, so offset − position is the
    // alignment padding and is never negative.
    ok = write_zeros(file.get(), p.entry.offset - position);
    position = p.entry.offset;
    ok = ok && emit(p.values.data_ptr(), p.entry.bytes);
  }
  // Tail padding up to file_bytes, which is the last tensor's end rounded up to 64.
  ok = ok && write_zeros(file.get(), header.file_bytes - position);
  // The data is flushed and fsync'd before close, so the temporary file is on disk before the
  // caller renames it into place.
  if (!ok || std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0 || !file.close()) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- Reading ----

class Mapping {
 public:
  // Owns one mmap and unmaps it on destruction. It cannot be copied, so the region is unmapped
  // once, when the last shared_ptr holder (an OpenedFile, a mapped tensor or a ReducedMatrix) lets
  // go.
  Mapping(void *base, size_t size) : base_(base), size_(size) {}
  ~Mapping() { munmap(base_, size_); }
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  const unsigned char *bytes() const { return static_cast<const unsigned char *>(base_); }
  size_t size() const { return size_; }

 private:
  void *base_;
  size_t size_;
};

class Reader {
 public:
  // A bounds-checked cursor over the table. A failed read leaves the position where it was.
  Reader(const unsigned char *data, size_t size) : data_(data), size_(size) {}
  template <class T>
  bool get(T *value) {
    // Comparing with size_ − position_ cannot wrap, because position_ never passes size_.
    if (size_ - position_ < sizeof(T)) return false;
    std::memcpy(value, data_ + position_, sizeof(T));
    position_ += sizeof(T);
    return true;
  }
  bool get_string(size_t length, std::string *text) {
    if (size_ - position_ < length) return false;
    text->assign(reinterpret_cast<const char *>(data_ + position_), length);
    position_ += length;
    return true;
  }
  // parse_table uses this to refuse trailing bytes after the last entry.
  bool at_end() const { return position_ == size_; }

 private:
  const unsigned char *data_;
  size_t size_;
  size_t position_ = 0;
};

// A prepared file, mapped and its header and table checked.
struct OpenedFile {
  // Shared so that tensors bound from the file keep the pages mapped after the OpenedFile itself
  // is gone.
  std::shared_ptr<Mapping> mapping;
  FileHeader header{};
  std::vector<TableEntry> table;
  std::string vocabulary;
};

// Checks the entry against the file and fills its byte count check.
bool check_entry(const TableEntry &e, const FileHeader &header, std::string *reason) {
  // Computes the element count from the shape, with an overflow guard, and compares count ×
  // element size with the stored byte count.
  at::ScalarType type = at::kFloat;
  if (!scalar_type_of(static_cast<uint8_t>(e.type), &type)) {
    *reason = "tensor " + e.name + " has an unknown type";
    return false;
  }
  uint64_t count = 1;
  for (int64_t d : e.shape) {
    // Bounding count by UINT64_MAX>>4 leaves room to multiply by an element size of at most 8. A
    // dimension of 0 is allowed and gives a zero-byte tensor; a negative one is refused.
    if (d < 0 || (d > 0 && count > (UINT64_MAX >> 4) / static_cast<uint64_t>(d))) {
      *reason = "tensor " + e.name + " has a bad shape";
      return false;
    }
    count *= static_cast<uint64_t>(d);
  }
  // offset > file_bytes is tested before file_bytes − offset, so that subtraction cannot wrap. The
  // offset must also be 64-aligned and no lower than data_offset.
  if (count * c10::elementSize(type) != e.bytes || e.offset % kAlignment != 0 ||
      e.offset < header.data_offset || e.offset > header.file_bytes ||
      e.bytes > header.file_bytes - e.offset) {
    *reason = "tensor " + e.name + " lies outside the data or disagrees with its shape";
    return false;
  }
  return true;
}

// Reads tensor_count entries in order, checks each against the header, and refuses duplicate names
// and leftover bytes.
bool parse_table(const unsigned char *data, size_t size, const FileHeader &header,
                 std::vector<TableEntry> *table, std::string *reason) {
  Reader reader(data, size);
  std::set<std::string> names;
  for (uint32_t i = 0; i < header.tensor_count; i++) {
    TableEntry e;
    uint16_t name_length;
    uint8_t type, dims;
    if (!reader.get(&name_length) || !reader.get_string(name_length, &e.name) ||
        !reader.get(&type) || !reader.get(&dims) || dims > kMaxDims) {
      *reason = "tensor table entry " + std::to_string(i) + " is malformed";
      return false;
    }
    e.type = static_cast<StoredType>(type);
    e.shape.resize(dims);
    // If a dimension cannot be read, the loop stops; the offset read that follows then fails as
    // well, and the entry is reported as malformed.
    for (int64_t &d : e.shape)
      if (!reader.get(&d)) break;
    if (!reader.get(&e.offset) || !reader.get(&e.bytes) || !reader.get(&e.checksum)) {
      *reason = "tensor table entry " + std::to_string(i) + " is malformed";
      return false;
    }
    if (!check_entry(e, header, reason)) return false;
    // Names must be unique, so the Binder's name map holds exactly one entry for each name.
    if (!names.insert(e.name).second) {
      *reason = "tensor " + e.name + " is listed twice";
      return false;
    }
    table->push_back(std::move(e));
  }
  if (!reader.at_end()) {
    *reason = "the tensor table is longer than its entries";
    return false;
  }
  return true;
}

// Maps path and checks everything but the tensors' own checksums; populate
// reads the whole file in. On failure *reason says why (without the path).
bool open_prepared(const char *path, OpenedFile *opened, std::string *reason, bool populate) {
  // Fails with *reason set and nothing left open: each early return closes fd, and from the
  // mapping onward the mapping lives in *opened.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Refused before pread, which would otherwise return a short read.
  if (size < sizeof(FileHeader)) {
    ::close(fd);
    *reason = "truncated: " + std::to_string(size) + " bytes, shorter than a header";
    return false;
  }
  // The header is checked before anything is mapped: a foreign file is not
  // read in whole only to be refused.
  FileHeader &header = opened->header;
  // Only the header is read at first, into opened->header.
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    *reason = std::string("cannot read it: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::string fault;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    fault = "not a prepared model (no VCLONEPM header)";
  } else if (header.format_version != kFormatVersion) {
    fault = "prepared model format version " + std::to_string(header.format_version) +
            "; this library reads version " + std::to_string(kFormatVersion);
  } else if (header.file_bytes != size) {
    // A file smaller than its header's file_bytes is reported as truncated; a larger one as
    // damaged.
    fault = (size < header.file_bytes ? "truncated: " : "damaged: ") + std::to_string(size) +
            " bytes, its header says " + std::to_string(header.file_bytes);
  }
  if (!fault.empty()) {
    ::close(fd);
    *reason = fault;
    return false;
  }
  // MAP_POPULATE reads the whole file in at once (sequentially, when it is
  // not in the page cache yet) rather than a page at a time in the first
  // synthesis; shared read-only pages are the page cache's own.
  void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  // errno is saved before close(), which could overwrite it. Once mapped, the descriptor is no
  // longer needed.
  const int map_errno = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    *reason = std::string("cannot map it: ") + std::strerror(map_errno);
    return false;
  }
  // Failures after this point leave the mapping in *opened; it is unmapped when the caller's
  // OpenedFile is destroyed.
  opened->mapping = std::make_shared<Mapping>(base, size);
  const unsigned char *bytes = opened->mapping->bytes();
  // Each subtraction runs only after the preceding checks have bounded its operands. table_offset
  // must be exactly 80, the vocabulary must follow the table with no gap, and the data may start
  // anywhere from the vocabulary's end up to the file's end.
  if (header.table_offset != sizeof(FileHeader) ||
      header.table_bytes > size - header.table_offset ||
      header.vocabulary_offset != header.table_offset + header.table_bytes ||
      header.vocabulary_bytes > size - header.vocabulary_offset ||
      header.data_offset < header.vocabulary_offset + header.vocabulary_bytes ||
      header.data_offset > size) {
    *reason = "damaged: its header's layout does not fit the file";
    return false;
  }
  // The same chain the writer uses: the 72 header bytes, then the table, then the vocabulary.
  uint64_t checksum = fnv1a(bytes, kChecksummedHeaderBytes);
  checksum = fnv1a(bytes + header.table_offset, header.table_bytes, checksum);
  checksum = fnv1a(bytes + header.vocabulary_offset, header.vocabulary_bytes, checksum);
  if (checksum != header.checksum) {
    *reason = "damaged: the checksum of its header, tensor table and vocabulary does not match";
    return false;
  }
  // This is checked after the checksum, so an unknown precision in an intact file is reported as
  // unknown rather than as damage.
  if (header.precision > VCLONE_PRECISION_INT8) {
    *reason = "unknown precision " + std::to_string(header.precision);
    return false;
  }
  if (!parse_table(bytes + header.table_offset, header.table_bytes, header, &opened->table, reason))
    return false;
  // Copied out of the mapping, so the text outlives it.
  opened->vocabulary.assign(reinterpret_cast<const char *>(bytes + header.vocabulary_offset),
                            header.vocabulary_bytes);
  return true;
}

// Wraps mapped bytes as a tensor that keeps the mapping alive.
at::Tensor mapped_tensor(const std::shared_ptr<Mapping> &mapping, const TableEntry &e) {
  // check_entry has already refused unknown types, so the result of scalar_type_of is not tested
  // here.
  at::ScalarType type = at::kFloat;
  scalar_type_of(static_cast<uint8_t>(e.type), &type);
  // libtorch takes a non-const pointer; nothing writes through it (the
  // pages are read-only: a write would fault, which the tests would show).
  void *data = const_cast<unsigned char *>(mapping->bytes() + e.offset);
  // The deleter frees nothing; it holds a copy of the shared_ptr so the mapping lives as long as
  // the tensor's storage.
  return torch::from_blob(
      data, e.shape, [mapping](void *) {}, torch::dtype(type));
}

// Records every name looked up as used, missing or mismatched, so that after all binds problems()
// can report the first fault of each kind along with the file tensors nobody used.
class Binder {
 public:
  explicit Binder(const OpenedFile &file) : file_(file) {
    for (const TableEntry &e : file.table) entries_[e.name] = &e;
  }

  // Counts the entry, if present, as used without binding it.
  void accept(const std::string &name) {
    // Used for the shape tensor, which is read apart from the modules and would otherwise be
    // listed as unexpected.
    if (entries_.count(name)) used_.insert(name);
  }

  // The entry under name with the given type and shape, or null (recorded).
  const TableEntry *find(const std::string &name, at::ScalarType type, at::IntArrayRef shape) {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      missing_.push_back(name);
      return nullptr;
    }
    const TableEntry *e = it->second;
    used_.insert(name);
    at::ScalarType stored = at::kFloat;
    scalar_type_of(static_cast<uint8_t>(e->type), &stored);
    // Both the element type and the exact shape must equal those of the tensor the module was
    // built with.
    if (stored != type || at::IntArrayRef(e->shape) != shape) {
      mismatched_.push_back(name + " expected " + shape_text(shape) + " got " +
                            shape_text(e->shape));
      return nullptr;
    }
    return e;
  }

  // On a match, set_data replaces the target's storage with the mapped bytes. Otherwise the target
  // keeps its constructed values and the fault is recorded.
  void bind(const std::string &name, at::Tensor &target) {
    if (const TableEntry *e = find(name, target.scalar_type(), target.sizes()))
      target.set_data(mapped_tensor(file_.mapping, *e));
  }

  // Looks for rows × padded-stride values and, for int8, one scale per row. It builds a
  // ReducedMatrix that points into the mapping and holds it, then empties the float weight to
  // release its memory. If any part is missing, the dense layer is left as it was.
  void bind_reduced(const std::string &name, DenseImpl &dense, DecoderPrecision precision) {
    const int64_t rows = dense.weight.size(0), cols = dense.weight.size(1);
    const int64_t stride = ReducedMatrix::padded_cols(precision, cols);
    const bool int8 = precision == DecoderPrecision::kInt8;
    const TableEntry *values =
        find(name + ":values", int8 ? at::kChar : at::kBFloat16, {rows, stride});
    const TableEntry *scales = int8 ? find(name + ":scales", at::kFloat, {rows}) : nullptr;
    if (!values || (int8 && !scales)) return;
    const unsigned char *base = file_.mapping->bytes();
    dense.reduced = std::make_shared<ReducedMatrix>(
        precision, rows, cols, base + values->offset,
        scales ? reinterpret_cast<const float *>(base + scales->offset) : nullptr, file_.mapping);
    // The float weight is no longer read once the reduced matrix exists.
    dense.weight.set_data(torch::empty({0}));
  }

  // "" when every module tensor was found and every file tensor used.
  std::string problems() const {
    // Any file entry that no find or accept touched counts as unexpected.
    std::vector<std::string> unused;
    for (const TableEntry &e : file_.table)
      if (!used_.count(e.name)) unused.push_back(e.name);
    std::string text;
    auto list = [&](const char *what, const std::vector<std::string> &items) {
      if (items.empty()) return;
      // Only the first name of each kind appears. Three missing tensors give "missing: a (and 2
      // more)", and kinds are joined by "; ".
      text += std::string(text.empty() ? "" : "; ") + what + ": " + items[0];
      if (items.size() > 1) text += " (and " + std::to_string(items.size() - 1) + " more)";
    };
    list("missing", missing_);
    list("shape or type mismatch", mismatched_);
    list("unexpected", unused);
    return text;
  }

 private:
  const OpenedFile &file_;
  std::unordered_map<std::string, const TableEntry *> entries_;
  std::set<std::string> used_;
  std::vector<std::string> missing_, mismatched_;
};

// The shape the file records, or the trained model's for a file without one.
bool read_shape(const OpenedFile &file, ModelShape &shape, std::string *reason) {
  for (const TableEntry &e : file.table) {
    if (e.name != kShapeTensor) continue;
    if (e.type != StoredType::kInt64 || e.shape.size() != 1) {
      *reason = std::string(kShapeTensor) + " is not a list of integers";
      return false;
    }
    const auto *values = reinterpret_cast<const int64_t *>(file.mapping->bytes() + e.offset);
    // The values are read in place from the mapping; the 64-byte alignment of the offset keeps the
    // int64 reads aligned.
    return model_shape_from_values(values, static_cast<size_t>(e.shape[0]), shape, reason);
  }
  // A file with no shape tensor gets a default ModelShape.
  shape = ModelShape();
  return true;
}

// Whether the file's tensors hold at least the decoder layers' projections
// its shape implies at its precision. A damaged or hostile file of a few
// kilobytes whose shape (or the trained model's, for a file without one)
// is far larger is refused here, before the modules are built: they would
// take the memory of the whole model only to find it missing.
bool holds_its_shape(const OpenedFile &file, const ModelShape &shape, std::string *reason) {
  const GptShape &g = shape.gpt;
  // Doubles keep the product from overflowing whatever a header claims. For 2 layers of width 4
  // with an inner width of 8 at float32, needed = 2 × (64 + 64) × 4 = 1024 bytes.
  const double value_bytes = file.header.precision == VCLONE_PRECISION_F32    ? 4
                             : file.header.precision == VCLONE_PRECISION_BF16 ? 2
                                                                              : 1;
  const double width = static_cast<double>(g.width), inner = static_cast<double>(g.inner_width);
  const double needed =
      static_cast<double>(g.layers) * (4 * width * width + 2 * width * inner) * value_bytes;
  double held = 0;
  // held counts every tensor, not only the projections, so this is a lower bound and not an exact
  // match.
  for (const TableEntry &e : file.table) held += static_cast<double>(e.bytes);
  if (held >= needed) return true;
  char text[256];
  std::snprintf(text, sizeof text,
                "its tensors hold %.0f bytes, fewer than the %.0f its decoder of %lld layers %lld "
                "wide needs",
                held, needed, static_cast<long long>(g.layers), static_cast<long long>(g.width));
  *reason = text;
  return false;
}

bool bind_all(const OpenedFile &file, vclone_model &model, std::string *reason) {
  // set_data on the modules' parameters runs without autograd recording.
  c10::NoGradGuard no_grad;
  Binder binder(file);
  binder.accept(kShapeTensor);  // read before the modules were built
  // Given an empty [80] float tensor, so bind's type and shape check expects exactly that.
  model.mel_stats = torch::empty({80});
  binder.bind("mel_stats", model.mel_stats);
  const auto denses = dense_weights(*model.gpt_decoder);
  std::map<std::string, DenseImpl *> reduced;
  // At a reduced precision every dense projection is expected in reduced form; at float32 none
  // are, and their full weights are bound as plain parameters.
  if (file.header.precision != VCLONE_PRECISION_F32) reduced = denses;
  for_each_tensor(model, reduced,
                  [&](const std::string &name, at::Tensor &tensor) { binder.bind(name, tensor); });
  // At float32 this comes out as kInt8, but it goes unused because reduced is empty.
  const DecoderPrecision precision = file.header.precision == VCLONE_PRECISION_BF16
                                         ? DecoderPrecision::kBF16
                                         : DecoderPrecision::kInt8;
  for (const auto &[name, dense] : reduced) binder.bind_reduced(name, *dense, precision);
  *reason = binder.problems();
  return reason->empty();
}

}  // namespace

// Checks only the eight magic bytes. A missing, unreadable or shorter file gives false, and no
// error is recorded.
bool is_prepared_model(const char *path) {
  if (!path) return false;
  FILE *file = std::fopen(path, "rb");
  if (!file) return false;
  char magic[sizeof kMagic];
  const bool match = std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                     std::memcmp(magic, kMagic, sizeof kMagic) == 0;
  std::fclose(file);
  return match;
}

bool write_prepared_model(vclone_model &model, const std::string &vocabulary_text,
                          const std::string &out_path, std::string *error) {
  std::vector<Pending> tensors;
  std::string reason;
  if (!collect_tensors(model, tensors, &reason)) {
    *error = out_path + ": " + reason;
    return false;
  }
  FileHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format_version = kFormatVersion;
  header.precision = static_cast<uint32_t>(model.precision);
  header.tensor_count = static_cast<uint32_t>(tensors.size());
  header.table_offset = sizeof(FileHeader);
  // The table is encoded twice: once here with all offsets zero, only for its size, and again
  // below with the real offsets.
  header.table_bytes = encode_table(tensors).size();  // offsets do not change its size
  header.vocabulary_offset = header.table_offset + header.table_bytes;
  header.vocabulary_bytes = vocabulary_text.size();
  // For example, if the vocabulary ends at byte 1000, data starts at 1024; a 320-byte tensor there
  // ends at 1344, which is already a multiple of 64, so the next tensor starts there.
  header.data_offset = round_up(header.vocabulary_offset + header.vocabulary_bytes, kAlignment);
  uint64_t position = header.data_offset;
  for (Pending &p : tensors) {
    p.entry.offset = position;
    position = round_up(position + p.entry.bytes, kAlignment);
  }
  // The file therefore ends with up to 63 zero bytes after the last tensor.
  header.file_bytes = position;
  const std::string table = encode_table(tensors);
  // Taken over the 72 bytes before the checksum field, so the zero still in header.checksum is not
  // hashed.
  uint64_t checksum = fnv1a(&header, kChecksummedHeaderBytes);
  checksum = fnv1a(table.data(), table.size(), checksum);
  header.checksum = fnv1a(vocabulary_text.data(), vocabulary_text.size(), checksum);

  // Within one directory, rename replaces out_path in a single step on POSIX. A failed write
  // therefore leaves any earlier file at out_path untouched, and the temporary file is removed.
  const std::string temporary = out_path + ".partial-" + std::to_string(getpid());
  if (!write_file(temporary, header, table, vocabulary_text, tensors, error)) {
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), out_path.c_str()) != 0) {
    *error = out_path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  log_line(kLogInfo, "[vclone] Prepared %s: %u tensors, %s, %.1f MB", out_path.c_str(),
           header.tensor_count, precision_name(header.precision), header.file_bytes / 1e6);
  return true;
}

// Steps in order: open and populate, compare precisions, load the vocabulary, read and size-check
// the shape, build the modules, bind them, then optionally switch the vocoder to bf16.
// Construction comes only after the size check.
bool load_prepared_model(const char *path, const char *vocab_path, int requested_precision,
                         vclone_model &model, const ModuleConstructor &construct) {
  log_line(kLogInfo, "[vclone] Mapping prepared model %s...", path);
  OpenedFile file;
  std::string reason;
  if (!open_prepared(path, &file, &reason, /*populate=*/true)) {
    set_last_error("Loading failed: %s: %s", path, reason.c_str());
    return false;
  }
  const int precision = static_cast<int>(file.header.precision);
  // A float32 request accepts a file of any precision; any other request must match the file's
  // precision.
  if (requested_precision != VCLONE_PRECISION_F32 && requested_precision != precision) {
    set_last_error("Loading failed: %s was prepared for %s, not %s; prepare one for %s", path,
                   precision_name(precision), precision_name(requested_precision),
                   precision_name(requested_precision));
    return false;
  }
  model.precision = precision;
  std::string error;
  // A vocab_path that is given takes the place of the vocabulary embedded in the file.
  const int vocabulary_status =
      vocab_path ? load_vocabulary(&model.tokenizer, vocab_path, &error)
                 : load_vocabulary_text(&model.tokenizer, file.vocabulary, path, &error);
  if (vocabulary_status != 0) {
    set_last_error("Failed to load tokenizer: %s", error.c_str());
    return false;
  }
  model.languages = language_codes(model.tokenizer);
  if (!read_shape(file, model.shape, &reason) || !holds_its_shape(file, model.shape, &reason)) {
    set_last_error("Loading failed: %s: %s", path, reason.c_str());
    return false;
  }
  // Construction leaves the modules' values unwritten; binding gives every
  // one of them its mapped values, or refuses the file.
  construct(model);
  // A file that fails to bind leaves the model's modules built, with only part of their values
  // mapped.
  if (!bind_all(file, model, &reason)) {
    set_last_error("Loading failed: %s does not fit this library's model: %s", path,
                   reason.c_str());
    return false;
  }
  // The vocoder's bf16 weights are converted copies; the mapped float32
  // ones stay as they are.
  if (precision != VCLONE_PRECISION_F32 && vocoder_bf16_supported())
    set_vocoder_bf16(*model.hifi_decoder, true);
  log_line(kLogInfo, "[vclone] Prepared model: %u tensors mapped, decoder in %s",
           file.header.tensor_count, precision_name(precision));
  return true;
}

// Opens without MAP_POPULATE, since only the header, the table and the shape tensor are read.
bool read_prepared_shape(const char *path, ModelShape &shape, std::string *error) {
  OpenedFile file;
  if (!open_prepared(path, &file, error, /*populate=*/false)) {
    *error = std::string(path) + ": " + *error;
    return false;
  }
  if (read_shape(file, shape, error)) return true;
  *error = std::string(path) + ": " + *error;
  return false;
}

// Populates because it reads every byte of the file, unlike a load, which checks only the header,
// table and vocabulary.
bool verify_prepared_model(const char *path, std::string *report) {
  OpenedFile file;
  std::string reason;
  if (!open_prepared(path, &file, &reason, /*populate=*/true)) {
    *report = std::string(path) + ": " + reason;
    return false;
  }
  const unsigned char *bytes = file.mapping->bytes();
  // Every byte between the vocabulary and the end is a tensor's or padding.
  std::vector<const TableEntry *> by_offset;
  for (const TableEntry &e : file.table) by_offset.push_back(&e);
  // Sorting by offset lets a single pass check overlaps and padding between neighbouring tensors.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const TableEntry *a, const TableEntry *b) { return a->offset < b->offset; });
  uint64_t position = file.header.vocabulary_offset + file.header.vocabulary_bytes;
  // Advances the shared position while it checks, so after each call position equals end.
  auto padding_is_zero = [&](uint64_t end) {
    for (; position < end; position++)
      if (bytes[position] != 0) return false;
    return true;
  };
  for (const TableEntry *e : by_offset) {
    // position is the previous tensor's end, so a lower offset means the two tensors share bytes.
    if (e->offset < position) {
      *report = std::string(path) + ": damaged: tensor " + e->name + " overlaps another";
      return false;
    }
    if (!padding_is_zero(e->offset)) {
      *report = std::string(path) + ": damaged: non-zero padding before tensor " + e->name;
      return false;
    }
    // This is the only place the tensors' own checksums are compared.
    if (fnv1a_words(bytes + e->offset, e->bytes) != e->checksum) {
      *report = std::string(path) + ": damaged: tensor " + e->name + " does not match its checksum";
      return false;
    }
    position = e->offset + e->bytes;
  }
  // Covers the bytes from the last tensor's end to file_bytes, or all the data bytes when the
  // table is empty.
  if (!padding_is_zero(file.header.file_bytes)) {
    *report = std::string(path) + ": damaged: non-zero padding after the last tensor";
    return false;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%s: sound: format version %u, %s, %u tensors, %llu bytes", path,
                file.header.format_version, precision_name(file.header.precision),
                file.header.tensor_count, static_cast<unsigned long long>(file.header.file_bytes));
  *report = line;
  return true;
}

// Opens without populate; only the vocabulary is copied out.
bool read_prepared_vocabulary(const char *path, std::string *text, std::string *error) {
  OpenedFile file;
  std::string reason;
  if (!open_prepared(path, &file, &reason, /*populate=*/false)) {
    *error = std::string(path) + ": " + reason;
    return false;
  }
  *text = file.vocabulary;
  return true;
}

// A prepared file supplies its embedded vocabulary; any other path is read as a vocabulary file.
int read_vocabulary(BpeTokenizer *tokenizer, const char *path, std::string *error) {
  if (!is_prepared_model(path)) return load_vocabulary(tokenizer, path, error);
  std::string text;
  if (!read_prepared_vocabulary(path, &text, error)) return -1;
  return load_vocabulary_text(tokenizer, text, path, error);
}
