/*
 * Keeps voices and mixes loaded under a key, each with the stamps of the voice files it was made
 * from. find_or_make stats those files first, then under the lock either shares the entry's future
 * when the stamps match or installs a fresh future with a new generation. Only the request holding
 * that generation runs the loader, outside the lock, and every other request for the key waits on
 * the same future. get and get_mix both go through it, and a mix's loader calls get for each part,
 * so parts are kept under their own ids too.
 */
#include "common/voice_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

// All five must match for a hit; a change of device, inode, size or modification time to the
// nanosecond makes the next lookup read the file again.
bool VoiceCache::FileStamp::operator==(const FileStamp &other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

VoiceCache::VoiceCache(const VoiceStore &store, size_t capacity)
    : VoiceCache(store, capacity, [&store](const std::string &id, std::string &error) {
        return store.load(id, error);
      }) {}

// A capacity of 0 is raised to 1, so an entry just pushed to the front is never evicted by its own
// insertion.
VoiceCache::VoiceCache(const VoiceStore &store, size_t capacity, Loader load)
    : store_(store), capacity_(std::max<size_t>(1, capacity)), load_(std::move(load)) {}

VoicePtr VoiceCache::get(const std::string &id, Lookup &how, std::string &error) {
  return find_or_make(
      id, {id}, [&](std::string &why) { return load_(id, why); }, how, error);
}

VoicePtr VoiceCache::get_mix(const VoiceMix &mix, const Mixer &make_mix, Lookup &how,
                             std::string &error) {
  // The parts in the order of the mix's name, so that one mix written two
  // ways finds the stamps it was kept with.
  std::vector<VoiceMixPart> parts = mix.parts;
  std::sort(parts.begin(), parts.end(),
            [](const VoiceMixPart &a, const VoiceMixPart &b) { return a.id < b.id; });
  std::vector<std::string> ids;
  // The ids follow the sorted parts, so each stamp lines up with a part's file and a changed part
  // makes the mix again.
  for (const VoiceMixPart &part : parts) ids.push_back(part.id);
  return find_or_make(
      mix.name(), ids,
      [&](std::string &why) -> VoicePtr {
        std::vector<VoicePtr> voices;
        std::vector<float> weights;
        for (const VoiceMixPart &part : parts) {
          Lookup part_how = Lookup::kHit;
          // Goes through the cache, so a part already loaded is not read again; it runs outside
          // the lock, so the nested find_or_make can take it. The part's own Lookup is dropped.
          VoicePtr voice = get(part.id, part_how, why);
          if (!voice) return nullptr;
          voices.push_back(std::move(voice));
          weights.push_back(static_cast<float>(part.weight));
        }
        return make_mix(voices, weights, why);
      },
      how, error);
}

VoicePtr VoiceCache::find_or_make(const std::string &key, const std::vector<std::string> &ids,
                                  const std::function<VoicePtr(std::string &)> &make, Lookup &how,
                                  std::string &error) {
  std::vector<FileStamp> stamps;
  for (const std::string &id : ids) {
    struct stat info;
    const std::string path = store_.path_of(id);
    // stat is never called for an invalid id, so errno says nothing about it and ENOENT is
    // reported instead.
    if (!VoiceStore::is_valid_id(id) || stat(path.c_str(), &info) != 0) {
      error = path + ": " + std::strerror(VoiceStore::is_valid_id(id) ? errno : ENOENT);
      return nullptr;
    }
    stamps.push_back({info.st_dev, info.st_ino, info.st_size, info.st_mtim});
  }

  std::promise<Made> promise;
  std::shared_future<Made> made;
  unsigned long long generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      // Moved to the front on every lookup, hit or not, which keeps the list most recently used
      // first.
      entries_.splice(entries_.begin(), entries_, found->second);
      if (found->second->stamps == stamps) {
        // Kept, or being made by another request: that one read serves both.
        how = Lookup::kHit;
        made = found->second->made;
      }
    }
    // No entry, or its stamps are stale: this request makes the voice. Requests already waiting on
    // the old future keep their copy of it.
    if (!made.valid()) {
      made = promise.get_future().share();
      // Pre-incremented from 0, so a maker's generation is never 0, and 0 below means this request
      // only waits.
      generation = ++generations_;
      how = found != index_.end() ? Lookup::kReloaded : Lookup::kLoaded;
      if (found != index_.end()) {
        found->second->stamps = stamps;
        found->second->made = made;
        found->second->generation = generation;
      } else {
        entries_.push_front({key, ids, stamps, made, generation});
        index_[key] = entries_.begin();
        // Evicts from the back; requests waiting on an evicted entry still hold its future and get
        // its result.
        while (entries_.size() > capacity_) {
          index_.erase(entries_.back().key);
          entries_.pop_back();
        }
      }
    }
  }

  // Only the request that installed the future runs make, and it sets the promise even when make
  // throws, or every waiter would block in get().
  if (generation != 0) {
    Made result;
    try {
      result.voice = make(result.error);
    } catch (const std::exception &e) {
      result.voice = nullptr;
      result.error = e.what();
    }
    // A loader that returns null without saying why still leaves a message.
    if (!result.voice && result.error.empty()) result.error = "cannot read voice " + key;
    promise.set_value(result);
    if (!result.voice) {
      // Not kept: the next request tries again (the file may be fixed by then).
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = index_.find(key);
      // Removed only while the entry still carries this request's generation, so a newer reload
      // installed meanwhile is left alone.
      if (found != index_.end() && found->second->generation == generation) {
        entries_.erase(found->second);
        index_.erase(found);
      }
    }
  }
  const Made &result = made.get();
  if (!result.voice) error = result.error;
  return result.voice;
}

void VoiceCache::forget(const std::string &id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops every entry whose ids hold `id`: the voice's own entry and each mix with it as a part.
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (std::find(entry->ids.begin(), entry->ids.end(), id) == entry->ids.end()) {
      ++entry;
      continue;
    }
    index_.erase(entry->key);
    entry = entries_.erase(entry);
  }
}

size_t VoiceCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

const char *lookup_label(VoiceCache::Lookup how) {
  switch (how) {
    case VoiceCache::Lookup::kHit:
      return "hit";
    case VoiceCache::Lookup::kLoaded:
      return "loaded";
    case VoiceCache::Lookup::kReloaded:
      return "reloaded";
  }
  // For a value outside the enum's three.
  return "loaded";
}
