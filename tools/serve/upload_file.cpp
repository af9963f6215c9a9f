/*
 * Streams an upload to a temporary file whose suffix follows from its first bytes. write holds
 * bytes back in head_ until at least four have arrived. Then open picks the suffix with
 * audio_suffix and creates the file with mkstemps, and write_all flushes the held bytes; later
 * writes go straight to the file. close flushes a shorter head if the file was never opened, and
 * the destructor closes and unlinks the file. Once error_ is set, write and close keep returning
 * false.
 */
#include "serve/upload_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The bytes audio_suffix looks at.
constexpr size_t kSignatureBytes = 4;

}  // namespace

const char *audio_suffix(std::string_view bytes) {
  if (bytes.compare(0, 4, "fLaC") == 0) return ".flac";
  if (bytes.compare(0, 4, "OggS") == 0) return ".ogg";
  // Either an ID3 tag, or a first byte 0xFF whose next byte has its top three bits set, the way an
  // MPEG audio frame starts.
  if (bytes.compare(0, 3, "ID3") == 0 ||
      (bytes.size() > 1 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
       (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xE0))
    return ".mp3";
  // Anything unrecognised is named .wav, including an upload shorter than the signatures.
  return ".wav";
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
  // The file is removed even after a successful close, so path() is usable only while this object
  // lives.
  if (!path_.empty()) unlink(path_.c_str());
}

bool UploadFile::open(std::string_view first_bytes) {
  const char *folder = std::getenv("TMPDIR");
  const std::string suffix = audio_suffix(first_bytes);
  std::string pattern =
      std::string(folder && *folder ? folder : "/tmp") + "/vclone-upload-XXXXXX" + suffix;
  // The last suffix.size() characters are kept, so the six X's before them are replaced in pattern
  // itself.
  fd_ = mkstemps(&pattern[0], static_cast<int>(suffix.size()));
  if (fd_ < 0) {
    error_ = "cannot create a temporary file for the upload: " + std::string(std::strerror(errno));
    return false;
  }
  path_ = pattern;
  return true;
}

bool UploadFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // Interrupted writes are retried; a write of zero bytes leaves errno unset, so ENOSPC is
    // reported in its place.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = path_ + ": cannot write the upload: " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool UploadFile::write(std::string_view bytes) {
  if (!error_.empty()) return false;
  // size_ counts every byte given, held back or written, so size() is nonzero as soon as any
  // content arrives.
  size_ += bytes.size();
  if (fd_ < 0) {
    head_.append(bytes.data(), bytes.size());
    // Fewer than four bytes cannot settle the suffix, so nothing is written yet.
    if (head_.size() < kSignatureBytes) return true;
    if (!open(head_) || !write_all(head_)) return false;
    head_.clear();
    return true;
  }
  return write_all(bytes);
}

bool UploadFile::close() {
  if (!error_.empty()) return false;
  // An upload shorter than four bytes, even an empty one, never opened the file; it is opened here
  // with the suffix those bytes give.
  if (fd_ < 0 && !(open(head_) && write_all(head_))) return false;
  head_.clear();
  const int status = ::close(fd_);
  fd_ = -1;
  if (status != 0) {
    error_ = path_ + ": cannot write the upload: " + std::strerror(errno);
    return false;
  }
  return true;
}
