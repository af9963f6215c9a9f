// POST /v1/voices: a recording streamed to its file as it arrives, its
// header checked, then made into a voice.
#include "serve/serving.h"
#include "serve/speech_server.h"

#include "serve/api_error.h"
#include "serve/upload_check.h"
#include "serve/upload_file.h"
#include "serve/upload_form.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using nlohmann::json;

void SpeechServer::add_voice(const httplib::Request &request, httplib::Response &response,
                             const httplib::ContentReader &read_body) {
  // The recording goes to its temporary file as it arrives: a server taking
  // many uploads at once holds a piece of each, not each whole.
  const size_t limit = options_.max_upload_bytes;
  // The upload's destructor removes the temporary file on every return path below, including after
  // the voice is saved.
  UploadFile upload;
  // The name may come from the query string; a form field named name replaces it.
  std::string id = request.get_param_value("name");
  std::unique_ptr<FormReader> form;
  bool in_name = false, in_file = false;
  if (request.has_header(kFormTypeHeader)) {
    FormReader::Callbacks parts;
    parts.begin_part = [&](const FormPart &part) {
      // Only a plain field counts as the name; a part named name that has a filename does not.
      in_name = part.name == "name" && part.filename.empty();
      // The first file part with content is the recording.
      in_file = !in_name && upload.size() == 0 && (part.name == "file" || !part.filename.empty());
      if (in_name) id.clear();
    };
    parts.content = [&](std::string_view piece) {
      // One character past the longest id is enough to refuse a name.
      if (in_name) id.append(piece.substr(0, 65 - std::min<size_t>(65, id.size())));
      // Content of other parts is accepted and dropped; only a failed write to the file stops the
      // reading.
      return !in_file || upload.write(piece);
    };
    parts.end_part = [&] { in_name = in_file = false; };
    // A Content-Type with no usable boundary gives an empty one, and the reader then fails on its
    // first feed.
    form = std::make_unique<FormReader>(form_boundary(request.get_header_value(kFormTypeHeader)),
                                        std::move(parts));
  }
  size_t received = 0;
  // Without the form header, the body itself is the recording.
  const bool read = read_body([&](const char *data, size_t size) {
    received += size;
    // Counting before feeding stops the read at the piece that crosses the limit; with a limit of
    // 1000, pieces of 600 and 600 stop at the second.
    if (received > limit) return false;
    return form ? form->feed({data, size}) : upload.write({data, size});
  });
  if (!read) {
    // Causes are checked in order: size, then a file write failure, then a form error; otherwise
    // the body was cut short.
    if (received > limit || GuardedServer::body_over_limit())
      return refuse(response,
                    api_error(413, "request_too_large",
                              "the upload is larger than " + std::to_string(limit) + " bytes"));
    if (!upload.error().empty())
      return refuse(response, api_error(500, "server_error", upload.error()));
    if (form && !form->error().empty())
      return refuse(response, bad_field("file", "is not a usable form: " + form->error()));
    return refuse(response,
                  api_error(400, "invalid_request_error", "the upload ended before its length"));
  }
  // The body is read in full before the model is checked, so a 503 comes only after the upload is
  // consumed.
  if (!model_) return (void)admit(response);  // answers 503: still loading
  // finish is needed because feed accepts a body that stops mid-form.
  if (form && !form->finish())
    return send_error(response, bad_field("file", "is not a usable form: " + form->error()));
  // size counts only bytes of the chosen file part, so a form without one, or with an empty one,
  // ends here.
  if (upload.size() == 0)
    return send_error(response, bad_field("file", "is missing: send a WAV, FLAC or MP3 recording"));
  // close flushes any bytes still held so the file is whole before libsndfile reads it.
  if (!upload.close()) return send_error(response, api_error(500, "server_error", upload.error()));
  // Header claims are checked before the decode in vclone_voice_from_wav.
  if (ApiError e = check_upload_claims(upload.path(), UploadBounds{}))
    return send_error(response, e);
  if (id.empty()) id = random_voice_id();
  if (!VoiceStore::is_valid_id(id))
    return send_error(
        response,
        bad_field("name",
                  "must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"));
  // This check comes before waiting in the synthesis queue; save_new reports the same conflict as
  // 1 if the id is taken in the meantime.
  if (voices_.exists(id)) {
    ApiError e{409, "voice \"" + id + "\" exists; delete it first or pick another name",
               "conflict_error", "name"};
    return send_error(response, e);
  }
  std::string error;
  // Decoding waits for a turn in the synthesis queue, and the ticket is released right after it,
  // so saving does not hold the turn.
  std::unique_ptr<SynthesisQueue::Ticket> ticket = admit(response);
  if (!ticket) return;
  ticket->wait_turn();
  const auto start = Clock::now();
  VoicePtr voice(vclone_voice_from_wav(model_, upload.path().c_str()), VoiceDeleter());
  ticket.reset();
  metrics_.count_synthesis(voice ? Metrics::Outcome::kCompleted : Metrics::Outcome::kFailed,
                           seconds_since(start), 0);
  if (!voice)
    return send_error(response,
                      bad_field("file", "is not a usable recording: " + last_error("unreadable")));

  // 0 is success and 1 a taken id; any other value is a failure described in error.
  const int saved = voices_.save_new(id, voice.get(), error);
  if (saved == 1) {
    ApiError e{409, "voice \"" + id + "\" exists; delete it first or pick another name",
               "conflict_error", "name"};
    return send_error(response, e);
  }
  if (saved != 0) return send_error(response, api_error(500, "server_error", error));
  response.status = 201;
  response.set_content(json({{"id", id}, {"object", "voice"}}).dump(), "application/json");
}

