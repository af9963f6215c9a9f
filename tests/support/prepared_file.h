// A prepared file's header as bytes: where it keeps its size and the
// checksum of its header, tensor table and vocabulary, and how to set them
// after changing the table, for the tests and fuzz targets that hand the
// readers damaged files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace prepared_file {

// Where the prepared file's header keeps what seal_prepared sets.
constexpr size_t kHeaderBytes = 80;
constexpr size_t kTableOffsetAt = 24, kTableBytesAt = 32, kVocabularyOffsetAt = 40,
                 kVocabularyBytesAt = 48, kFileBytesAt = 64, kChecksumAt = 72;

inline uint64_t word_at(const std::string &bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

inline uint64_t fnv1a(const char *data, size_t size, uint64_t hash) {
  for (size_t i = 0; i < size; i++)
    hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
  return hash;
}

// Gives the header the file's size and the checksum of its header, table
// and vocabulary as they are, so that a mutated table or vocabulary reaches
// the readers behind the checksum rather than stopping at it.
inline void seal_prepared(std::string &bytes) {
  if (bytes.size() < kHeaderBytes) return;
  const uint64_t size = bytes.size();
  std::memcpy(&bytes[kFileBytesAt], &size, sizeof size);
  const uint64_t table = word_at(bytes, kTableOffsetAt),
                 table_bytes = word_at(bytes, kTableBytesAt);
  const uint64_t vocabulary = word_at(bytes, kVocabularyOffsetAt),
                 vocabulary_bytes = word_at(bytes, kVocabularyBytesAt);
  if (table > size || table_bytes > size - table || vocabulary > size ||
      vocabulary_bytes > size - vocabulary)
    return;
  uint64_t checksum = fnv1a(bytes.data(), kChecksumAt, 0xcbf29ce484222325ULL);
  checksum = fnv1a(bytes.data() + table, table_bytes, checksum);
  checksum = fnv1a(bytes.data() + vocabulary, vocabulary_bytes, checksum);
  std::memcpy(&bytes[kChecksumAt], &checksum, sizeof checksum);
}

}  // namespace prepared_file
