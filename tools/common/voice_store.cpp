/*
 * Maps voice ids to <id>.vcv files in one folder and lists, reads, saves and deletes them. open
 * must come first, since it sets the folder every path is built on. exists and remove check an id
 * with is_valid_id before touching its path, while load, save_new and path_of take it as given.
 */
#include "common/voice_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

bool VoiceStore::open(const std::string &dir, std::string &error) {
  dir_ = dir;
  // Only the last level is made; an existing name is accepted here and checked to be a folder
  // below.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = dir + ": cannot create the voices folder: " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = dir + ": not a folder";
    return false;
  }
  return true;
}

bool VoiceStore::is_valid_id(const std::string &id) {
  // The first character must be a letter or digit, so no id starts with '.' or '-'; 64 bytes at
  // most.
  if (id.empty() || id.size() > 64 || !std::isalnum(static_cast<unsigned char>(id[0])))
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

std::string VoiceStore::path_of(const std::string &id) const { return dir_ + "/" + id + ".vcv"; }

std::vector<VoiceEntry> VoiceStore::list() const {
  std::vector<VoiceEntry> voices;
  DIR *folder = opendir(dir_.c_str());
  if (!folder) return voices;
  while (const dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // A name of four bytes or fewer holds no id before ".vcv"; the temporary files of save_new end
    // in ".tmp" and are skipped here.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".vcv") != 0) continue;
    const std::string id = name.substr(0, name.size() - 4);
    struct stat info;
    // Only valid ids that are regular files count, so a folder named x.vcv is left out.
    if (!is_valid_id(id) || stat(path_of(id).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    voices.push_back({id, static_cast<long long>(info.st_mtime)});
  }
  closedir(folder);
  // readdir gives no fixed order, so the list is sorted by id.
  std::sort(voices.begin(), voices.end(),
            [](const VoiceEntry &a, const VoiceEntry &b) { return a.id < b.id; });
  return voices;
}

bool VoiceStore::exists(const std::string &id) const {
  struct stat info;
  return is_valid_id(id) && stat(path_of(id).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

VoicePtr VoiceStore::load(const std::string &id, std::string &error) const {
  vclone_voice *voice = vclone_voice_load(path_of(id).c_str());
  if (!voice) {
    const char *message = vclone_get_last_error();
    error = message ? message : "cannot read voice " + id;
    return nullptr;
  }
  return VoicePtr(voice, VoiceDeleter());
}

int VoiceStore::save_new(const std::string &id, const vclone_voice *voice,
                         std::string &error) const {
  // Written beside its final name, then linked there: link() refuses an
  // existing name, so two replicas saving one id cannot overwrite each other.
  const std::string temporary = dir_ + "/." + id + "." + random_voice_id() + ".tmp";
  if (vclone_voice_save(voice, temporary.c_str()) != 0) {
    const char *message = vclone_get_last_error();
    error = message ? message : "cannot write " + temporary;
    unlink(temporary.c_str());
    return -1;
  }
  // A hard link to the final name; link fails with EEXIST when that name exists.
  const int linked = link(temporary.c_str(), path_of(id).c_str());
  // Kept before unlink can change errno.
  const int link_errno = errno;
  // The temporary name goes either way; on success the voice stays under its final name.
  unlink(temporary.c_str());
  if (linked == 0) return 0;
  if (link_errno == EEXIST) return 1;
  error = path_of(id) + ": " + std::strerror(link_errno);
  return -1;
}

bool VoiceStore::remove(const std::string &id) const {
  return is_valid_id(id) && unlink(path_of(id).c_str()) == 0;
}

VoicePtr mix_voices(vclone_model *model, const std::vector<VoicePtr> &voices,
                    const std::vector<float> &weights, std::string &error) {
  std::vector<const vclone_voice *> parts;
  // Borrowed pointers: `voices` keeps the voices alive for the call, and `weights` must hold one
  // entry per voice, as only the voices' count is passed.
  for (const VoicePtr &voice : voices) parts.push_back(voice.get());
  vclone_voice *mixed =
      vclone_voice_mix(model, parts.data(), weights.data(), static_cast<int32_t>(parts.size()));
  if (!mixed) {
    const char *message = vclone_get_last_error();
    error = message ? message : "cannot mix the voices";
    return nullptr;
  }
  return VoicePtr(mixed, VoiceDeleter());
}

std::string random_voice_id() {
  // One generator per thread, seeded once from random_device, so threads share no generator state.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char *digits = "0123456789abcdef";
  std::string id = "voice-";
  uint64_t bits = generator();
  // The low 48 bits of one draw, four at a time, lowest first.
  for (int i = 0; i < 12; i++, bits >>= 4) id.push_back(digits[bits & 15]);
  return id;
}
