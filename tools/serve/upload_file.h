// An uploaded recording written to a temporary file as it arrives, so that
// what a server holds of an upload is a piece at a time, not the whole 50 MB,
// whatever the number of uploads at once. The file is named with the suffix
// libsndfile and the MP3 reader expect for its first bytes, and removed with
// this object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile &) = delete;
  UploadFile &operator=(const UploadFile &) = delete;
  ~UploadFile();

  // Appends bytes. False with error() when the file cannot be made or written.
  bool write(std::string_view bytes);
  // Writes what is still held back; the file is then whole at path().
  // False with error().
  bool close();

  size_t size() const { return size_; }
  const std::string &path() const { return path_; }
  const std::string &error() const { return error_; }

 private:
  bool open(std::string_view first_bytes);
  bool write_all(std::string_view bytes);

  int fd_ = -1;
  std::string head_;  // the first bytes, held until they tell the suffix
  std::string path_;
  size_t size_ = 0;
  std::string error_;
};

// The file suffix for an upload that begins with these bytes.
const char *audio_suffix(std::string_view first_bytes);
