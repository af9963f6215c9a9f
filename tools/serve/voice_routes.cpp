// The voices: GET /v1/voices, DELETE /v1/voices/ID, and the lookups every
// route that names a voice makes (a file, a mix, a built-in name).
#include "serve/serving.h"
#include "serve/speech_server.h"

#include "common/voice_mix.h"
#include "serve/api_error.h"
#include "serve/catalog.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;

// Builds a list object whose data holds each stored voice's id and created time.
void SpeechServer::list_voices(httplib::Response &response) const {
  json data = json::array();
  for (const VoiceEntry &voice : voices_.list())
    data.push_back({{"id", voice.id}, {"object", "voice"}, {"created", voice.created}});
  response.set_content(json({{"object", "list"}, {"data", data}}).dump(), "application/json");
}

void SpeechServer::delete_voice(const std::string &id, httplib::Response &response) {
  // Invalid ids are refused before they reach the cache or the store.
  if (!VoiceStore::is_valid_id(id))
    return send_error(response, bad_field("id", "must be 1-64 letters, digits, '-' or '_'"));
  // The cache entry is forgotten before removal, so it is dropped even when the voice is already
  // gone and the answer is 404.
  voice_cache_.forget(id);
  if (!voices_.remove(id)) {
    ApiError e{404, "no voice \"" + id + "\"", "not_found_error", "id"};
    return send_error(response, e);
  }
  response.set_content(json({{"id", id}, {"object", "voice"}, {"deleted", true}}).dump(),
                       "application/json");
}

ApiError SpeechServer::resolve_voice(const std::string &name, std::string &id) const {
  // id starts as the name itself and is replaced only for a built-in name that has no saved voice.
  id = name;
  // A voice saved under a built-in name is that voice; the others stand for
  // the default voice when there is one.
  if (is_builtin_voice_name(name) && !voices_.exists(name)) {
    if (options_.default_voice.empty())
      return ApiError(404,
                      "\"" + name +
                          "\" is one of the API's built-in voice names; this server speaks in the "
                          "voices of its folder (see GET /v1/voices). Start it with "
                          "--default-voice ID to answer "
                          "the built-in names with one of them.",
                      "not_found_error", "voice", "voice_not_found");
    // The default voice is then checked like any other id, so a default that does not exist gives
    // a 404 naming it.
    id = options_.default_voice;
  }
  if (!VoiceStore::is_valid_id(id) || !voices_.exists(id))
    return ApiError(404, "no voice \"" + id + "\" (see GET /v1/voices)", "not_found_error", "voice",
                    "voice_not_found");
  return {};
}

ApiError SpeechServer::find_voice(const std::string &name, VoicePtr &voice,
                                  VoiceCache::Lookup &how) {
  VoiceMix mix;
  std::string id, error;
  // A plain name becomes a one-part mix of weight 1.
  if (!is_voice_mix(name)) {
    if (ApiError e = resolve_voice(name, id)) return e;
    mix.parts.push_back({id, 1});
  } else {
    VoiceMix given;
    if (!parse_voice_mix(name, given, error))
      return bad_field("voice", "\"" + name + "\" is not a usable mix of voices: " + error);
    // Built-in names stand for the default voice here too; two of them are
    // then one part with both weights.
    for (const VoiceMixPart &part : given.parts) {
      if (ApiError e = resolve_voice(part.id, id)) return e;
      // Two built-in names mapped to default voice d, with weights 0.3 and 0.7, become one part d
      // of weight 1.0.
      auto same = std::find_if(mix.parts.begin(), mix.parts.end(),
                               [&](const VoiceMixPart &other) { return other.id == id; });
      if (same != mix.parts.end())
        same->weight += part.weight;
      else
        mix.parts.push_back({id, part.weight});
    }
  }
  // A mix that collapsed to one part is loaded as a single voice, and its weight is not used.
  if (mix.parts.size() == 1) {
    voice = voice_cache_.get(mix.parts[0].id, how, error);
  } else {
    // get_mix is given mix_voices to build the mixed voice from its loaded parts.
    voice = voice_cache_.get_mix(
        mix,
        [this](const std::vector<VoicePtr> &voices, const std::vector<float> &weights,
               std::string &why) { return mix_voices(model_, voices, weights, why); },
        how, error);
  }
  // error carries the cache's reason when a voice that resolved could not be loaded.
  if (!voice) return api_error(500, "server_error", error);
  return {};
}

long long SpeechServer::model_created() const {
  struct stat info;
  // The model file's modification time in seconds, or 0 when stat fails.
  return stat(options_.model_path.c_str(), &info) == 0 ? static_cast<long long>(info.st_mtime) : 0;
}
