// What a client of the live route (GET /v1/audio/speech/live) sends, read
// from a WebSocket text frame into a typed message, and the settings of its
// query string. Pure parsing: no model, no socket, so that the fuzz build and
// its replay test compile it alone.
#pragma once

#include "serve/api_error.h"
#include "serve/speech_request.h"

#include <map>
#include <string>

enum class LiveMessageType { kSessionUpdate, kAppend, kFlush, kFinish, kCancel };

struct LiveMessage {
  LiveMessageType type = LiveMessageType::kFlush;
  std::string text;          // input_text.append
  SpeechRequest settings;    // session.update: the settings given over the current ones
  bool voice_given = false;  // session.update named a voice
};

// The settings a live session may change: a speech request's (voice,
// language, response_format, the numeric options, seed, normalize, ssml).
// Only "pcm" can stream here; any other format is refused.
ApiError check_live_settings(const SpeechRequest &settings);

// One text frame. `current` holds the connection's settings, over which a
// session.update applies its fields (all of them or, on an error, none).
// An error's code (ApiError::code, or the one its status implies) says what
// was wrong: invalid_json, invalid_message, unknown_type, invalid_value,
// unsupported_response_format.
ApiError parse_live_message(const std::string &frame, const SpeechLimits &limits,
                            const SpeechRequest &current, LiveMessage &message);

// The settings of the upgrade's query string (voice=..&speed=1.2), as a
// session.update would give them. Other parameters (api_key) are ignored.
ApiError parse_live_query(const std::multimap<std::string, std::string> &params,
                          const SpeechLimits &limits, const SpeechRequest &current,
                          SpeechRequest &settings);

// The code a client reads in an error frame.
std::string error_code(const ApiError &error);
