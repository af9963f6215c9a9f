// Voices kept loaded between requests, shared by both servers. A voice is
// read from its file once, by whichever request asks for it first, and kept
// until it falls out (least recently used first) or its file changes on disk
// (by `vclone voice`, another replica, a delete and re-upload). The library
// matches the conditioning it keeps by a voice's content, so what this saves
// is reading and checking the file for every request. Mixes of voices are
// kept too, under their normalised name; a changed file of a part makes the
// mix again.
//
// A voice is read outside the cache's lock: while one request waits for a
// slow read, the others find their voices; requests that want the voice
// being read wait for that one read.
#pragma once

#include "common/voice_mix.h"
#include "common/voice_store.h"

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class VoiceCache {
 public:
  enum class Lookup { kHit, kLoaded, kReloaded };
  // Reads a voice of the store: VoiceStore::load, or what a test puts there.
  using Loader = std::function<VoicePtr(const std::string &id, std::string &error)>;
  // Makes a mix from its parts' voices and weights (in the order of the mix's parts).
  using Mixer = std::function<VoicePtr(const std::vector<VoicePtr> &voices,
                                       const std::vector<float> &weights, std::string &error)>;

  VoiceCache(const VoiceStore &store, size_t capacity);
  VoiceCache(const VoiceStore &store, size_t capacity, Loader load);

  // The voice, or null with a message (missing, or not a voice file).
  VoicePtr get(const std::string &id, Lookup &how, std::string &error);
  // The mix of voices of the store (their ids checked by the caller), made
  // by `make_mix` from the parts' cached voices (given in order of id);
  // null with a message.
  VoicePtr get_mix(const VoiceMix &mix, const Mixer &make_mix, Lookup &how, std::string &error);
  // Drops the voice and the mixes holding it (after its file was deleted).
  // Requests holding them finish with them.
  void forget(const std::string &id);
  size_t size() const;

 private:
  // What tells one version of a file from another.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp &other) const;
  };
  struct Made {
    VoicePtr voice;
    std::string error;
  };
  struct Entry {
    std::string key;
    std::vector<std::string> ids;  // the files it is made from
    std::vector<FileStamp> stamps;
    std::shared_future<Made> made;
    unsigned long long generation = 0;
  };

  // The entry under `key` while the stamps of `ids` are those it was made
  // with, else made by `make` (outside the lock) and kept.
  VoicePtr find_or_make(const std::string &key, const std::vector<std::string> &ids,
                        const std::function<VoicePtr(std::string &)> &make, Lookup &how,
                        std::string &error);

  const VoiceStore &store_;
  const size_t capacity_;
  const Loader load_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  unsigned long long generations_ = 0;
};

const char *lookup_label(VoiceCache::Lookup how);
